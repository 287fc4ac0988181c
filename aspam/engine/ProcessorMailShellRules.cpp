// The engine's rules: fetching them with download progress, the time of the
// last update, reloading them into the running library and the rename list
// applied to the rules folder before the library starts.
#include <stdio.h>
#include <string.h>

#include "aspam/engine/ProcessorMailShell.h"
#include "base/KivBasFsFileSystem.h"
#include "base/KivBasPath.h"
#include "base/KivBasTime.h"
#include "base/KivException.h"

namespace {

// Pieces in which the rename list is read: a longer line counts as several.
constexpr int kRenameLinePiece = 100;
// The progress file names: "sc%d.bin" with the library's file number.
constexpr unsigned int kProgressNameSize = 32;

// Owns the open rename list.
struct ListFile {
    FILE* file;
    ~ListFile()
    {
        if (file != nullptr) {
            fclose(file);
        }
    }
};

// A name that stays in the rules folder: not empty, no "/" and not "." or "..".
bool IsPlainName(const char* name)
{
    return *name != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Turns a failed join into an exception, so callers can use path without testing a result.
void Combine(KivBasStringBase<char>& path, const char* folder, const char* name)
{
    KivThrowOnFailure(KivBasFsPath::Combine(path, folder, name));
}

}  // namespace

// Applies the rename list: each line holds a name and a suffix parted by a blank. For "abc 21" it
// deletes what matches "abc.2*" in the folder and then moves "abc" to "abc.21". A failing string
// operation throws and leaves the list on disk, so the next call starts again from its first line.
void ProcessorMailShell::InitRulesNames(const char* folder)
{
    KivBasStringBase<char> listPath;
    Combine(listPath, folder, KIV_ASPAM_RENAME_LIST);
    // The "e" keeps the descriptor from being inherited across exec. Without a list there is
    // nothing to rename.
    ListFile list{fopen(listPath.GetValue(), "re")};
    if (list.file == nullptr) {
        return;
    }
    char line[kRenameLinePiece];
    while (fgets(line, sizeof(line), list.file) != nullptr) {
        KivBasStringBase<char> text;
        KivThrowOnFailure(text.Assign(line));
        // fgets keeps the line end, which would otherwise become part of the suffix.
        KivThrowOnFailure(text.TrimRight());
        // The first blank divides the line: in "abc 21" it is at 3, so the name is characters 0 to
        // 2 and the suffix starts at 4.
        const unsigned int blank = text.Find(' ');
        if (blank == KIV_STRING_NPOS) {
            continue;
        }
        KivBasStringBase<char> name;
        KivBasStringBase<char> suffix;
        KivThrowOnFailure(text.GetSubString(name, 0, blank));
        KivThrowOnFailure(text.GetSubStringToEnd(suffix, blank + 1));
        if (!IsPlainName(name.GetValue()) || !IsPlainName(suffix.GetValue())) {
            continue;
        }
        KivBasStringBase<char> mask;
        KivThrowOnFailure(mask.Assign(name));
        KivThrowOnFailure(mask.Append(".2*"));
        KivBasFsFileSystem::DirectoryEnumerator items;
        // A result of 0 means an item is at hand, here and from MoveNext. The deletion comes
        // before the move because FailIfExists would refuse a target that is still there.
        if (items.Initialize(folder, mask.GetValue(), KivBasFsFileSystem::EnumerateAll) == 0) {
            do {
                KivBasFsFileSystem::ItemPointer item;
                KivBasStringBase<char> itemPath;
                if (items.GetValue(item) >= 0 && item->GetFullName(itemPath) >= 0) {
                    KivBasFsFileSystem::Delete(itemPath.GetValue());
                }
            } while (items.MoveNext() == 0);
        }
        KivBasStringBase<char> target;
        KivThrowOnFailure(target.Assign(name));
        KivThrowOnFailure(target.Append("."));
        KivThrowOnFailure(target.Append(suffix));
        KivBasStringBase<char> from;
        KivBasStringBase<char> to;
        Combine(from, folder, name.GetValue());
        Combine(to, folder, target.GetValue());
        // The result is not examined: a missing source or an existing target just leads on to the
        // next line.
        KivBasFsFileSystem::Move(from.GetValue(), to.GetValue(), KivBasFsFileSystem::FailIfExists);
    }
    fclose(list.file);
    // Keeps the destructor of ListFile from closing the file a second time.
    list.file = nullptr;
    KivBasFsFileSystem::Delete(listPath.GetValue());
}

// Writes seconds only on success. A reported time of 0 also gives false, with m_lastError then 0.
bool ProcessorMailShell::GetLastRuleUpdateTime(int& seconds)
{
    if (!HasEngine()) {
        return false;
    }
    int reported = 0;
    const int r = engineGetLastRuleUpdateTime(m_engine, &reported);
    m_lastError = static_cast<unsigned int>(r);
    if (r != 0 || reported == 0) {
        return false;
    }
    seconds = reported;
    return true;
}

bool ProcessorMailShell::ReloadRules()
{
    if (!HasEngine()) {
        return false;
    }
    const int r = engineReloadRules(m_engine, m_rulesFolder.GetValue());
    m_lastError = static_cast<unsigned int>(r);
    if (r == 0) {
        Log(KIV_MP_LOG_INFO, "reloading rules succeeded");
    } else {
        Log(KIV_MP_LOG_ERROR, "reloading rules failed with result [%d]", r);
    }
    return r == 0;
}

// Fetches rules but does not load them: a new time goes to the store, whose watcher raises the
// flag that makes CheckWDFlags call ReloadRules. A successful fetch without a usable or changed
// time still returns true.
bool ProcessorMailShell::UpdateRules()
{
    if (!HasEngine()) {
        return false;
    }
    const int r = engineRetrieveRules(m_engine, m_rulesFolder.GetValue());
    m_lastError = static_cast<unsigned int>(r);
    if (r != 0) {
        return false;
    }
    int seconds = 0;
    unsigned long long time = 0;
    if (!GetLastRuleUpdateTime(seconds) || KivConvertTimeTToKivTime(time, seconds) < 0) {
        return true;
    }
    // Compared but not stored here: OnRulesTime raises the reload flag only when it changes this
    // value itself.
    if (time == m_lastRulesTime.load()) {
        return true;
    }
    return PublishRulesTime(time);
}

// Static so that the library can call it as a plain function; context is the object passed by
// SetDownloadCallback. File number 3 is reported as "sc3.bin". Returns 1 when the callback answers
// false, otherwise 0.
int ProcessorMailShell::OnProgress(void* context, int fileNumber, int done, int total)
{
    ProcessorMailShell* shell = static_cast<ProcessorMailShell*>(context);
    if (done == 0 || shell == nullptr || shell->m_downloadCallback == nullptr) {
        return 0;
    }
    char name[kProgressNameSize];
    snprintf(name, sizeof(name), "sc%d.bin", fileNumber);
    return shell->m_downloadCallback->OnDownloadProgress(name, done, total) ? 0 : 1;
}

bool ProcessorMailShell::SetDownloadCallback(MPDownloadCallback* callback)
{
    if (!HasEngine()) {
        return false;
    }
    // The library's function is looked up on first use and kept for later calls.
    if (engineSetUpdateCallback == nullptr) {
        void* volatile symbol = nullptr;
        if (m_library.AttachTo("Mailshell_setRetrieveRuleProgressCallback", &symbol) < 0) {
            return false;
        }
        engineSetUpdateCallback = reinterpret_cast<KivScEngineSetUpdateCallback>(symbol);
    }
    // Stored before registration, so that OnProgress finds it from the first report on.
    m_downloadCallback = callback;
    const int r = engineSetUpdateCallback(m_engine, &ProcessorMailShell::OnProgress, this);
    m_lastError = static_cast<unsigned int>(r);
    return r == 0;
}
