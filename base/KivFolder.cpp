// The product's folder table and the two process-wide caches (installation root
// and user's folder) it is built on.
#include "base/KivFolder.h"

#include <pthread.h>

#include "base/KivBasFsFileSystem.h"
#include "base/KivBasPath.h"
#include "base/KivBasResult.h"

namespace {

// The highest folder number.
constexpr int LAST_FOLDER_TYPE = 27;
// Where the temporary folders go when TMPDIR names no directory.
constexpr const char* DEFAULT_TEMPORARY_FOLDER = "/tmp";

// DataRoot and Temporary first look for a directory in the environment; Installation and User
// always come from a cache. None makes BuildBase refuse the type.
enum class Base { None, DataRoot, User, Installation, Temporary };

// The subfolder may be null only for Temporary and None, which never use it. The other bases pass
// it to Append, so they use "" when nothing follows the root.
struct FolderRow {
    Base base;
    const char* subfolder;
};

// The folder number is the index, so rows must stay in this order. A row left out at the end would
// be zero-filled, which is Base::None, and its type would give KIV_E_NO_SUCH_FOLDER.
constexpr FolderRow FOLDER_TABLE[LAST_FOLDER_TYPE + 1] = {
    {Base::DataRoot, ""},              // 0
    {Base::DataRoot, ""},              // 1
    {Base::User, ".kiv9"},             // 2
    {Base::User, ""},                  // 3
    {Base::Temporary, nullptr},        // 4
    {Base::DataRoot, "var/data"},      // 5
    {Base::Installation, "doc"},       // 6
    {Base::Temporary, nullptr},        // 7
    {Base::None, nullptr},             // 8
    {Base::None, nullptr},             // 9
    {Base::Installation, "bin"},       // 10
    {Base::Installation, "etc"},       // 11
    {Base::Installation, "etc/init.d"},// 12
    {Base::Installation, "lib"},       // 13
    {Base::Installation, "doc"},       // 14
    {Base::Installation, "man"},       // 15
    {Base::Installation, "src"},       // 16
    {Base::Installation, "var/run"},   // 17
    {Base::Installation, "var/update"},// 18
    {Base::Installation, "var/data"},  // 19
    {Base::Installation, "log"},       // 20
    {Base::User, ".kiv9/log"},         // 21
    {Base::Installation, "cfg"},       // 22
    {Base::User, ".kiv9/cfg"},         // 23
    {Base::User, ".kiv9/vault"},       // 24
    {Base::User, ".kiv9/results"},     // 25
    {Base::Installation, "var/antispam"}, // 26
    {Base::Installation, "advert"},    // 27
};

// One cached environment folder, filled on first successful use. The mutex
// serialises the first filling, so concurrent first calls store one value.
struct FolderCache {
    pthread_mutex_t mutex;
    KivBasStringBase<char> value;
};

// The cache is built on the first call, so it does not depend on the initialisation order of other
// files' globals.
FolderCache& InstallationCache()
{
    static FolderCache cache{PTHREAD_MUTEX_INITIALIZER, {}};
    return cache;
}

FolderCache& UserCache()
{
    static FolderCache cache{PTHREAD_MUTEX_INITIALIZER, {}};
    return cache;
}

// Appends the cached folder (filling the cache first when it is empty), "/" and
// the subfolder to work.
int AppendCached(FolderCache& cache, KivBasPlatform::FolderType type, const char* subfolder,
                 KivBasStringBase<char>& work)
{
    // The lock covers the append below as well as the filling, so no thread reads the value while
    // another one swaps it in.
    pthread_mutex_lock(&cache.mutex);
    int result = KIV_OK;
    // Empty doubles as "not filled yet". That works because Initialize never succeeds with an
    // empty path, and it means a failed filling is tried again by the next call.
    if (cache.value.IsEmpty()) {
        // Filling a local string keeps the cache empty when Initialize fails.
        KivBasStringBase<char> filled;
        result = KivFolder::Initialize(type, filled);
        if (KIV_SUCCEEDED(result)) {
            cache.value.Swap(filled);
        }
    }
    if (KIV_SUCCEEDED(result)) {
        result = work.Append(cache.value);
    }
    pthread_mutex_unlock(&cache.mutex);
    if (KIV_SUCCEEDED(result)) {
        // The separator is added even before an empty subfolder: with HOME=/home/u, type 3 becomes
        // "/home/u/" and type 2 becomes "/home/u/.kiv9".
        result = work.Append('/');
    }
    if (KIV_SUCCEEDED(result)) {
        result = work.Append(subfolder);
    }
    return result;
}

// The value of an environment variable when it names an existing directory.
bool DirectoryFromEnvironment(const char* variable, KivBasStringBase<char>& work)
{
    KivBasStringBase<char> value;
    const int result = KivBasPlatform::GetEnvironmentVar(variable, value);
    // Stricter than KIV_SUCCEEDED: a positive information code also counts as no usable value. On
    // every false return work is untouched, so the caller can go on to its fallback.
    if (result != KIV_OK || value.IsEmpty()) {
        return false;
    }
    if (KIV_FAILED(KivBasFsFileSystem::DirectoryExists(value.GetValue()))) {
        return false;
    }
    work.Swap(value);
    return true;
}

// Builds the folder without the caller's file name. KIVVDBDIR and TMPDIR are read again on each
// call, so changes to them are seen, unlike changes to the two cached roots.
int BuildBase(const FolderRow& row, KivBasStringBase<char>& work)
{
    switch (row.base) {
    case Base::DataRoot:
        // The variable replaces the root and the subfolder together. For type 5, KIVVDBDIR=/data
        // gives "/data"; without it, an installation root of /opt/k gives "/opt/k/var/data".
        if (DirectoryFromEnvironment("KIVVDBDIR", work)) {
            return KIV_OK;
        }
        return AppendCached(InstallationCache(), KivBasPlatform::FOLDER_INSTALLATION, row.subfolder, work);
    case Base::Installation:
        return AppendCached(InstallationCache(), KivBasPlatform::FOLDER_INSTALLATION, row.subfolder, work);
    case Base::User:
        return AppendCached(UserCache(), KivBasPlatform::FOLDER_HOME, row.subfolder, work);
    case Base::Temporary:
        if (DirectoryFromEnvironment("TMPDIR", work)) {
            return KIV_OK;
        }
        // The fallback is checked as well, so a system without it gets an error instead of a path
        // that does not exist.
        if (KIV_FAILED(KivBasFsFileSystem::DirectoryExists(DEFAULT_TEMPORARY_FOLDER))) {
            return KIV_E_FILE_NOT_FOUND;
        }
        return work.Assign(DEFAULT_TEMPORARY_FOLDER);
    case Base::None:
        break;
    }
    return KIV_E_NO_SUCH_FOLDER;
}

}  // namespace

int KivFolder::Initialize(const KivBasPlatform::FolderType& type, KivBasStringBase<char>& path)
{
    const int result = KivBasPlatform::GetSpecialFolder(type, path);
    if (KIV_FAILED(result)) {
        return result;
    }
    // Without this test an unset variable would turn "bin" into "/bin", a folder of the system.
    // Other success codes pass through unchanged.
    return path.IsEmpty() ? KIV_E_FOLDER_VARIABLE_EMPTY : result;
}

// Assembles the path in work and writes it to path only in the last step. name must not point into
// path's own text, because path is cleared before name is appended.
int KivFolder::GetKivFolder(KivFolderType type, KivBasStringBase<char>& path, const char* name)
{
    unsigned int maxLength = 0;
    int result = KivBasPlatform::GetMaxPathLength(maxLength, nullptr);
    if (KIV_FAILED(result)) {
        return result;
    }
    KivBasStringBase<char> work;
    result = work.Reserve(maxLength);
    if (KIV_FAILED(result)) {
        return result;
    }
    path.Clear();
    const int number = static_cast<int>(type);
    // The number indexes the table directly, and a cast can produce any value, so both ends are
    // checked first.
    if (number < 0 || number > LAST_FOLDER_TYPE) {
        return KIV_E_NO_SUCH_FOLDER;
    }
    result = BuildBase(FOLDER_TABLE[number], work);
    // With an installation root of /opt/k, type 13 and the name "libkivinet.so", work grows from
    // "/opt/k/lib" to "/opt/k/lib/libkivinet.so".
    if (KIV_SUCCEEDED(result) && name != nullptr) {
        result = work.Append('/');
        if (KIV_SUCCEEDED(result)) {
            result = work.Append(name);
        }
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    return KivBasFsPath::GetFullPath(path, work);
}
