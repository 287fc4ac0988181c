// The engine's black and white address lists: the map that mirrors what the
// scoring library holds, single changes, saving and loading from the
// configuration.
#include <string.h>

#include "aspam/engine/ProcessorMailShell.h"
#include "base/KivException.h"

namespace {

// The scoring library knows an address whatever the case of its ASCII
// letters: "A@x" and "a@x" are one entry there.
void LowerAscii(KivStringBase<char>& text)
{
    for (unsigned int i = 0; i < text.GetSizeInElements(); ++i) {
        const char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            text[i] = static_cast<char>(c - 'A' + 'a');
        }
    }
}

}  // namespace

bool ProcessorMailShell::ChangeAddress(const char* address, int score)
{
    int r = 0;
    if (score != 0) {
        Log(KIV_MP_LOG_DEBUG, "Adding address %s with score %d", address, score);
        r = engineAddAddress(m_engine, score, address);
        if (r != 0) {
            Log(KIV_MP_LOG_ERROR, "Adding address %s with score %d failed. [%d]", address, score, r);
        }
    } else {
        Log(KIV_MP_LOG_DEBUG, "Deleting address %s", address);
        r = engineDeleteAddress(m_engine, address);
        if (r != 0) {
            Log(KIV_MP_LOG_ERROR, "Deleting address %s failed. [%d]", address, r);
        }
    }
    return r == 0;
}

bool ProcessorMailShell::AddAddressToList(const char* address, bool black)
{
    if (address == nullptr || *address == '\0' || m_engine == nullptr) {
        return false;
    }
    try {
        KivAspamMutexHolder hold(m_listMutex);
        ChangeAddress(address, black ? KIV_SC_BLACK_SCORE : KIV_SC_WHITE_SCORE);
        m_addresses.Insert(KivStringBase<char>(address), black);
        m_listDirty = true;
        return true;
    } catch (const KivException& e) {
        m_lastError = static_cast<unsigned int>(e.GetCode());
        return false;
    }
}

bool ProcessorMailShell::RemoveAddressFromList(const char* address)
{
    if (address == nullptr || *address == '\0' || m_engine == nullptr) {
        return false;
    }
    try {
        KivAspamMutexHolder hold(m_listMutex);
        const KivStringBase<char> key(address);
        if (!m_addresses.Exists(key)) {
            return false;
        }
        ChangeAddress(address, 0);
        m_addresses.Remove(key);
        m_listDirty = true;
        return true;
    } catch (const KivException& e) {
        m_lastError = static_cast<unsigned int>(e.GetCode());
        return false;
    }
}

bool ProcessorMailShell::SaveAddressList()
{
    if (!m_listDirty || m_config == nullptr) {
        return false;
    }
    IKivConfig* section = nullptr;
    if (m_config->OpenRoot(KIV_CONFIG_ROOT_ADDRESS_LISTS, static_cast<unsigned int>(m_instance), section) < 0 ||
        section == nullptr) {
        return false;
    }
    bool saved = false;
    {
        KivAspamMutexHolder hold(m_listMutex);
        KivBasVector<KivBasStringBase<char>> black;
        KivBasVector<KivBasStringBase<char>> white;
        bool collected = true;
        for (auto it = m_addresses.Begin(); it != m_addresses.End(); ++it) {
            collected = collected && (it->Value ? black : white).PushBack(it->Key.GetInternalString()) >= 0;
        }
        if (collected) {
            section->SetStringList(KIV_CONFIG_BLACK_LIST, black);
            section->SetStringList(KIV_CONFIG_WHITE_LIST, white);
            saved = section->Save(0, 0, 0) >= 0;
        }
        // Cleared only once the lists are stored: a failed save keeps them to be saved again.
        if (saved) {
            m_listDirty = false;
        }
    }
    delete section;
    return saved;
}

bool ProcessorMailShell::LoadList(const KivBasVector<KivBasStringBase<char>>& addresses, bool black, bool old)
{
    Log(KIV_MP_LOG_DEBUG, "loading %s%slist", old ? "old " : "", black ? "black" : "white");
    // The old pass deletes from the library only what the map no longer holds
    // in any case: deleting "A@x" would also take away a listed "a@x".
    KivMap<KivStringBase<char>, bool> listed;
    if (old) {
        for (auto it = m_addresses.Begin(); it != m_addresses.End(); ++it) {
            KivStringBase<char> key(it->Key.GetInternalString());
            LowerAscii(key);
            listed.Insert(key, true);
        }
    }
    for (unsigned int i = 0; i < addresses.GetSize(); ++i) {
        const KivBasStringBase<char>& address = addresses[i];
        if (address.IsEmpty()) {
            continue;
        }
        KivStringBase<char> key(address);
        if (!old) {
            ChangeAddress(address.GetValue(), black ? KIV_SC_BLACK_SCORE : KIV_SC_WHITE_SCORE);
            m_addresses.Insert(key, black);
            continue;
        }
        LowerAscii(key);
        if (!listed.Exists(key)) {
            ChangeAddress(address.GetValue(), 0);
        }
    }
    return true;
}

bool ProcessorMailShell::LoadListsFromSection(IKivConfig* section, unsigned long long since, bool old)
{
    const struct {
        unsigned int id;
        bool black;
    } lists[] = {{KIV_CONFIG_BLACK_LIST, true}, {KIV_CONFIG_WHITE_LIST, false}};
    for (const auto& list : lists) {
        unsigned long long version = 0;
        if (section->GetValueVersion(list.id, version) >= 0 && version < since) {
            continue;
        }
        KivBasVector<KivBasStringBase<char>> addresses;
        if (section->GetStringList(list.id, addresses) < 0) {
            return false;
        }
        LoadList(addresses, list.black, old);
    }
    return true;
}

bool ProcessorMailShell::LoadListInstance(unsigned int instance, Versions& versions)
{
    unsigned long long previous = 0;
    if (IsUpToDate(KIV_CONFIG_ROOT_ADDRESS_LISTS, instance, versions.newest, previous)) {
        return true;
    }
    IKivConfig* section = nullptr;
    // Every list of the instance is read again: the map is emptied before a
    // reload, and a value unchanged since an older version must stay in it.
    if (m_config->OpenRoot(KIV_CONFIG_ROOT_ADDRESS_LISTS, instance, section) < 0 || section == nullptr ||
        !LoadListsFromSection(section, 0, false)) {
        delete section;
        return false;
    }
    versions.loaded = versions.newest;
    if (previous != 0) {
        IKivConfig* older = nullptr;
        if (m_config->OpenRootVersion(KIV_CONFIG_ROOT_ADDRESS_LISTS, instance, previous, older) >= 0 &&
            older != nullptr) {
            LoadListsFromSection(older, 0, true);
        }
        delete older;
    }
    delete section;
    return true;
}

bool ProcessorMailShell::LoadAddressLists()
{
    KivAspamMutexHolder hold(m_listMutex);
    m_addresses.Clear();
    // The map is rebuilt from every list of both instances, so their versions
    // are read anew.
    m_listVersions.newest = ~0ull;
    m_sharedListVersions.newest = ~0ull;
    const bool loaded = LoadListInstance(static_cast<unsigned int>(m_instance), m_listVersions);
    LoadListInstance(KIV_ASPAM_SHARED_LIST_INSTANCE, m_sharedListVersions);
    return loaded;
}
