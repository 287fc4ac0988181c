// Stand-in for the product's configuration-manager module libkivcfg.so. The
// first configuration interface gives a manager of versioned roots kept as
// files in $KIV8INSTDIR/cfg; the second gives the minimal stand-in object.
//
// One file per version of a root instance: "<root as 8 hex digits>-<instance>-
// <version>.cfg", one value a line, tab-separated:
//   id (hex)  version of its last change  kind  name  value...
// Kinds: "bool" ("yes" or "no"), "string", "int" (a signed 32-bit decimal)
// and "list" (every further field is one element). A value that is absent, of
// another kind or not readable as its kind gives a negative result. Files come
// from the loader kivcfgload.py or from Save, which writes the next version
// of the root (one counter over its instances) by rename; it fails while
// "cfg/save.fail" exists.
// A saved version of the anti-spam options or lists is announced in the store
// by writing it to /Config/aspam/<instance> or /Config/aspmlist/<instance>.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "base/daemon/IKivConfigManager.h"
#include "aspam/engine/KivAspamStoreConnection.h"
#include "base/KivBasResult.h"
#include "base/KivFolder.h"
#include "base/KivObjectFactory.h"
#include "platform/KivStandInModule.h"

namespace {

// Keeps configuration roots as versioned text files: a manager finds and opens versions, and a
// section holds the values of one version in memory. Opening goes from Versions through FileName
// to ReadValues; after that the getters use the section's own map, so a section does not notice
// versions saved later. Edits stay in the section until Save writes all its values as the next
// version and then calls Announce. The configuration folder is the state that sections and
// managers share. GetKivObject creates the manager, and passes other requests to the common helper
// with the list below.
const KivBasGuid* const kServed[] = {
    &KIV_IID_CONFIGURATION_2,
};

constexpr const char* kSaveFailureFile = "save.fail";

// One line of a file. The version is that of the value's last change, so it can be lower than the
// version of the file that holds it.
struct Value {
    unsigned long long version = 0;
    std::string kind;
    std::string name;
    std::vector<std::string> items;
};
using Values = std::map<unsigned int, Value>;

// The store names of the roots whose versions the running engines follow.
struct AnnouncedRoot {
    unsigned int root;
    const char* name;
};
constexpr AnnouncedRoot kAnnounced[] = {
    {KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, "aspam"},
    {KIV_CONFIG_ROOT_ADDRESS_LISTS, "aspmlist"},
};
// Room for "/Config/<name>/<instance>".
constexpr unsigned int kAnnouncePathSize = 64;

// Gives an empty string when the folder cannot be determined; Save turns that into an error.
std::string Folder()
{
    KivBasStringBase<char> path;
    return KivFolder::GetKivFolder(KivFolder::FolderConfiguration, path) >= 0 ? path.GetValue() : std::string();
}

// Root 0x12 and instance 3 give "00000012-3-". The closing dash keeps instance 1 from also
// matching the files of instance 10.
std::string Prefix(unsigned int root, unsigned int instance)
{
    char text[32];
    snprintf(text, sizeof(text), "%08x-%u-", root, instance);
    return text;
}

// The version is not padded, so names do not sort by age: "00000012-3-10.cfg" comes before
// "00000012-3-9.cfg" as text. Versions therefore sorts the numbers.
std::string FileName(unsigned int root, unsigned int instance, unsigned long long version)
{
    return Folder() + "/" + Prefix(root, instance) + std::to_string(version) + ".cfg";
}

// The versions of the files whose names start with prefix (a root and
// instance, or a root and "-" for all its instances), oldest first.
std::vector<unsigned long long> Versions(unsigned int root, int instance)
{
    std::vector<unsigned long long> versions;
    char rootText[16];
    snprintf(rootText, sizeof(rootText), "%08x-", root);
    // A negative instance selects the whole root.
    const std::string prefix = instance < 0 ? rootText : Prefix(root, static_cast<unsigned int>(instance));
    DIR* folder = opendir(Folder().c_str());
    // A folder that cannot be opened looks the same as one without versions: OpenRoot then opens
    // an empty section and GetRootVersion gives 0.
    if (folder == nullptr) {
        return versions;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        // The check of the ending also leaves out the ".cfg.part" files that Save writes before
        // its rename.
        if (name.compare(0, prefix.size(), prefix) != 0 || name.size() < 4 ||
            name.compare(name.size() - 4, 4, ".cfg") != 0) {
            continue;
        }
        // The version follows the last dash, and strtoull stops at the dot: "00000012-3-10.cfg"
        // gives 10.
        const std::string::size_type dash = name.rfind('-');
        versions.push_back(std::strtoull(name.c_str() + dash + 1, nullptr, 10));
    }
    closedir(folder);
    // readdir promises no order, and callers take back() as the newest version.
    std::sort(versions.begin(), versions.end());
    return versions;
}

// Writes a new version of a followed root to its instance value; the version
// is stored whether or not the store hears of it.
void Announce(unsigned int root, unsigned int instance, unsigned long long version)
{
    // A root that is not in the table is not announced, and the loop ends without touching the
    // store.
    for (const AnnouncedRoot& announced : kAnnounced) {
        if (announced.root != root) {
            continue;
        }
        char path[kAnnouncePathSize];
        // The longest result fits: "/Config/aspmlist/" is 17 characters, an instance at most 10
        // digits, and the end byte makes 28 of 64.
        snprintf(path, sizeof(path), "/Config/%s/%u", announced.name, instance);
        KivBasCommAssociativeMemory store;
        // A failed connection is passed over without a result, because the caller has already
        // stored the version.
        if (KivAspamConnectStore(store) >= 0) {
            KivAspamWriteStoreValue(store, path, [version](KivBasCommAssociativeMemoryValue& value) {
                return value.SetQWordValue(version);
            });
            store.Destroy();
        }
    }
}

// Returns false when the file cannot be opened. Lines with too few fields are skipped and do not
// make the read fail.
bool ReadValues(const std::string& path, Values& values)
{
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        // Every tab starts a field, so an empty last element stays.
        std::vector<std::string> fields;
        std::string::size_type start = 0;
        for (std::string::size_type tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            fields.push_back(line.substr(start, tab - start));
        }
        // Adds what follows the last tab. A line ending in "names", tab, "a", tab thus gives the
        // items "a" and "", and an empty line gives a single empty field.
        fields.push_back(line.substr(start));
        // Four fields are enough: such a value has no items, which GetString reads as empty text
        // and GetBool and GetInt reject.
        if (fields.size() < 4) {
            continue;
        }
        Value value;
        value.version = std::strtoull(fields[1].c_str(), nullptr, 10);
        value.kind = fields[2];
        value.name = fields[3];
        value.items.assign(fields.begin() + 4, fields.end());
        // The id is hexadecimal, as Save writes it. When an id occurs twice, the later line
        // replaces the earlier one.
        values[static_cast<unsigned int>(std::strtoul(fields[0].c_str(), nullptr, 16))] = value;
    }
    return true;
}

// The values of one opened version, with the root and instance that Save writes to. A section
// opened from an older version can be saved too; its values then become the newest version.
class KivStandInSection final : public IKivConfig {
public:
    KivStandInSection(unsigned int root, unsigned int instance, Values values)
        : m_root(root), m_instance(instance), m_values(std::move(values))
    {
    }

    int GetValueType(unsigned int id, int& type) override
    {
        const Value* value = Find(id);
        if (value == nullptr) {
            return KIV_E_FILE_NOT_FOUND;
        }
        // A kind other than "bool", "list" and "int" gives 2, so an unknown kind is reported like
        // "string".
        type = value->kind == "bool" ? KIV_CONFIG_VALUE_BOOL : value->kind == "list" ? 4 : value->kind == "int" ? 3 : 2;
        return KIV_OK;
    }
    int GetValueName(unsigned int id, KivBasStringBase<char>& name) override
    {
        const Value* value = Find(id);
        return value == nullptr ? KIV_E_FILE_NOT_FOUND : name.Assign(value->name.c_str());
    }
    int GetValueVersion(unsigned int id, unsigned long long& version) override
    {
        const Value* value = Find(id);
        if (value == nullptr) {
            return KIV_E_FILE_NOT_FOUND;
        }
        // A value changed by SetStringList keeps its former version until Save; a newly added one
        // shows 0 until then.
        version = value->version;
        return KIV_OK;
    }
    int GetValueIds(KivBasVector<unsigned int>& ids) override
    {
        ids.Clear();
        // The map gives the ids in ascending order. If PushBack fails, the ids added so far stay
        // in the list.
        for (const auto& entry : m_values) {
            const int r = ids.PushBack(entry.first);
            if (r < 0) {
                return r;
            }
        }
        return KIV_OK;
    }
    int GetString(unsigned int id, KivBasStringBase<char>& text) override
    {
        const Value* value = Find(id, "string");
        // Further items are ignored, and a string value without any item gives empty text, not an
        // error.
        return value == nullptr ? KIV_E_INVALID_DATA : text.Assign(value->items.empty() ? "" : value->items[0].c_str());
    }
    int GetBool(unsigned int id, bool& on) override
    {
        const Value* value = Find(id, "bool");
        // The spelling must match exactly, so "Yes" or "1" is invalid; on is then left as it was.
        if (value == nullptr || value->items.size() != 1 || (value->items[0] != "yes" && value->items[0] != "no")) {
            return KIV_E_INVALID_DATA;
        }
        on = value->items[0] == "yes";
        return KIV_OK;
    }
    int GetInt(unsigned int id, int& number) override
    {
        const Value* value = Find(id, "int");
        if (value == nullptr || value->items.size() != 1) {
            return KIV_E_INVALID_DATA;
        }
        const char* text = value->items[0].c_str();
        char* end = nullptr;
        // strtoll sets errno on overflow but does not clear it on success, so an old error would
        // otherwise reject a good number.
        errno = 0;
        const long long parsed = std::strtoll(text, &end, 10);
        // Each test catches a different case: empty text, trailing characters as in "12x", a
        // number too large for long long, and one too large for int, such as 2147483648. number is
        // written after all of them pass.
        if (*text == '\0' || *end != '\0' || errno != 0 || parsed < INT32_MIN || parsed > INT32_MAX) {
            return KIV_E_INVALID_DATA;
        }
        number = static_cast<int>(parsed);
        return KIV_OK;
    }
    int GetStringList(unsigned int id, KivBasVector<KivBasStringBase<char>>& list) override
    {
        const Value* value = Find(id, "list");
        if (value == nullptr) {
            return KIV_E_INVALID_DATA;
        }
        // The list is emptied once the value is known to be a list; a later failure leaves it
        // partly filled.
        list.Clear();
        for (const std::string& item : value->items) {
            KivBasStringBase<char> text;
            int r = text.Assign(item.c_str());
            if (r >= 0) {
                r = list.PushBack(text);
            }
            if (r < 0) {
                return r;
            }
        }
        return KIV_OK;
    }
    int SetStringList(unsigned int id, const KivBasVector<KivBasStringBase<char>>& list) override
    {
        try {
            std::vector<std::string> items;
            // The new items are copied before the map is touched, so running out of memory in this
            // loop leaves the section unchanged.
            for (unsigned int i = 0; i < list.GetSize(); ++i) {
                items.emplace_back(list[i].GetValue());
            }
            // An unknown id is added here with an empty name and version 0. An existing value of
            // another kind becomes a list and keeps its name.
            Value& value = m_values[id];
            // Setting an equal list is not a change, so the value keeps its version at the next
            // Save.
            if (value.kind != "list" || value.items != items) {
                value.kind = "list";
                value.items = std::move(items);
                m_changed.push_back(id);
            }
            return KIV_OK;
        } catch (const std::bad_alloc&) {
            return KIV_E_OUT_OF_MEMORY;
        }
    }
    // The three arguments are not used. A new version is written even when no value has changed.
    int Save(unsigned int, unsigned int, unsigned int) override
    {
        const std::string folder = Folder();
        if (folder.empty()) {
            return KIV_E_FOLDER_VARIABLE_EMPTY;
        }
        if (access((folder + "/" + kSaveFailureFile).c_str(), F_OK) == 0) {
            return KIV_E_ACCESS_DENIED;
        }
        try {
            const std::vector<unsigned long long> all = Versions(m_root, -1);
            // If instance 0 is at version 7 and instance 1 at 4, saving instance 1 writes version
            // 8, not 5.
            const unsigned long long version = all.empty() ? 1 : all.back() + 1;
            // Changed values take the new version before the file is written, since their lines
            // contain it; the others keep their older one.
            for (const unsigned int id : m_changed) {
                m_values[id].version = version;
            }
            const std::string path = FileName(m_root, m_instance, version);
            const std::string temporary = path + ".part";
            {
                // The inner scope closes the stream, and so flushes its buffer, before the rename.
                std::ofstream out(temporary, std::ios::trunc);
                for (const auto& entry : m_values) {
                    char id[16];
                    snprintf(id, sizeof(id), "%x", entry.first);
                    out << id << '\t' << entry.second.version << '\t' << entry.second.kind << '\t'
                        << entry.second.name;
                    for (const std::string& item : entry.second.items) {
                        out << '\t' << item;
                    }
                    out << '\n';
                }
                if (!out) {
                    return KIV_E_FAILED;
                }
            }
            // The rename stays within one folder, so the ".cfg" name appears in a single step. If
            // it fails, m_changed is kept and a later Save stamps the same values again.
            if (rename(temporary.c_str(), path.c_str()) != 0) {
                return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
            }
            m_changed.clear();
            // Comes after the rename, so that an engine which learns of the version can already
            // open its file.
            Announce(m_root, m_instance, version);
            return KIV_OK;
        } catch (const std::bad_alloc&) {
            return KIV_E_OUT_OF_MEMORY;
        }
    }

private:
    // A value of the wrong kind gives null just like an absent one; without a kind any value
    // matches. The pointer leads into m_values, whose entries are not erased while the section
    // lives.
    const Value* Find(unsigned int id, const char* kind = nullptr) const
    {
        const auto it = m_values.find(id);
        return it == m_values.end() || (kind != nullptr && it->second.kind != kind) ? nullptr : &it->second;
    }

    unsigned int m_root;
    unsigned int m_instance;
    Values m_values;
    // Ids changed since the last successful Save. An id may occur twice, which does no harm
    // because both entries get the same version.
    std::vector<unsigned int> m_changed;
};

// Holds no state: calls that look for versions list the folder again and so see files added since.
class KivStandInConfigManager final : public IKivConfigManager {
public:
    int GetVersionList(unsigned int root, unsigned int instance, KivBasVector<unsigned long long>& list) override
    {
        try {
            list.Clear();
            // Covers the one instance, oldest version first, so gaps are normal where other
            // instances took the numbers between.
            for (const unsigned long long version : Versions(root, static_cast<int>(instance))) {
                const int r = list.PushBack(version);
                if (r < 0) {
                    return r;
                }
            }
            return KIV_OK;
        } catch (const std::bad_alloc&) {
            return KIV_E_OUT_OF_MEMORY;
        }
    }
    // A root instance without a stored version opens empty, so it can be saved.
    int OpenRoot(unsigned int root, unsigned int instance, IKivConfig*& section) override
    {
        try {
            const std::vector<unsigned long long> versions = Versions(root, static_cast<int>(instance));
            if (versions.empty()) {
                // The empty path tells Open to read no file.
                return Open(root, instance, std::string(), section);
            }
            return Open(root, instance, FileName(root, instance, versions.back()), section);
        } catch (const std::bad_alloc&) {
            return KIV_E_OUT_OF_MEMORY;
        }
    }
    int OpenRootVersion(unsigned int root, unsigned int instance, unsigned long long version,
                        IKivConfig*& section) override
    {
        try {
            // Unlike OpenRoot, this needs the version to exist; otherwise the result is
            // KIV_E_FILE_NOT_FOUND.
            return Open(root, instance, FileName(root, instance, version), section);
        } catch (const std::bad_alloc&) {
            return KIV_E_OUT_OF_MEMORY;
        }
    }
    int GetRootVersion(unsigned int root, unsigned long long& version) override
    {
        try {
            const std::vector<unsigned long long> versions = Versions(root, -1);
            // The highest version over all instances. 0 can stand for "none" because Save starts
            // at 1.
            version = versions.empty() ? 0 : versions.back();
            return KIV_OK;
        } catch (const std::bad_alloc&) {
            return KIV_E_OUT_OF_MEMORY;
        }
    }

private:
    static int Open(unsigned int root, unsigned int instance, const std::string& path, IKivConfig*& section)
    {
        Values values;
        if (!path.empty() && !ReadValues(path, values)) {
            return KIV_E_FILE_NOT_FOUND;
        }
        // Every call creates a new section for the caller. section is left alone when the file
        // cannot be opened, but becomes null when this allocation fails.
        section = new (std::nothrow) KivStandInSection(root, instance, std::move(values));
        return section != nullptr ? KIV_OK : KIV_E_OUT_OF_MEMORY;
    }
};

}  // namespace

KIV_MODULE_ENTRY_POINT int GetKivObject(KivBasGuid interfaceId, void** object)
{
    // Each request creates another manager. The pointer is held as IKivConfigManager before it
    // becomes void*, so the caller must convert it back to that same type. A null object is passed
    // on to the helper.
    if (object != nullptr && interfaceId.Equal(KIV_IID_CONFIGURATION_1)) {
        IKivConfigManager* manager = new (std::nothrow) KivStandInConfigManager;
        *object = manager;
        return manager != nullptr ? KIV_OK : KIV_E_OUT_OF_MEMORY;
    }
    return detail::KivStandInGetObject("libkivcfg.so", kServed, sizeof(kServed) / sizeof(kServed[0]),
                                       interfaceId, object);
}
