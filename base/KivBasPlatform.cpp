// Platform queries answered from Linux sources: /proc for executable paths,
// sysconf for processors, CLOCK_BOOTTIME for the up-time, the environment for
// the user and the special folders.
#include "base/KivBasPlatform.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/KivBasGuid.h"
#include "base/KivBasModuleSingleton.h"

namespace {

using String = KivBasStringBase<char>;

// Answer when no path is given or the file system states no limit.
constexpr unsigned int kDefaultMaxPathLength = 1024;
constexpr unsigned int kFirstProcessPathRoom = 128;
// Bounds the doubling in GetProcessPath. Starting at 128, the rooms are 128, 256 and so on up to
// 32768; the next, 65536, is above this bound, so the longest path that can be returned has 32767
// bytes.
constexpr unsigned int kMaxProcessPathRoom = 65535;
constexpr unsigned int kHostNameBufferSize = 256;
constexpr unsigned int kNoSessionId = 0xFFFFFFFEu;
constexpr const char* kRunFolderSuffix = "/var/run";
constexpr const char* kDefaultTempDir = "/tmp";

// Reads errno, so it must run straight after the failing call; another library call in between may
// overwrite the cause.
int ErrnoCode() { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR); }

using ValuesSingleton = KivBasModuleSingleton<KivBasPlatform_Values, 0>::Impl;

// Takes the singleton, reads one value and lets the singleton go; the fallback
// answers when not even a private instance could be made.
template <class Read, class Value>
Value ReadValue(Read read, Value fallback)
{
    // The pointer is held until read has returned its copy of the field. Value is deduced from the
    // fallback alone, so the fallback's type decides the return type, and the lambda's result is
    // converted to it.
    ValuesSingleton::Pointer values = ValuesSingleton::GetInstanceSmPtr();
    if (values.IsEmpty()) {
        return fallback;
    }
    return read(*values.Get());
}

// Copies a NUL-terminated system buffer into a string.
int CopyText(String& target, const char* text)
{
    // Building in a local string and swapping at the end leaves target as it was when the
    // assignment fails.
    String built;
    const int r = built.Assign(text);
    if (r < 0) {
        return r;
    }
    target.Swap(built);
    return KIV_OK;
}

}  // namespace

namespace detail {

int KivBasGetTempFolder(String& result)
{
    String built;
    // Only KIV_OK with non-empty text reaches stat, and info is read only after stat succeeded, so
    // the order of the tests matters. A TMPDIR that names a regular file fails S_ISDIR and gives
    // "/tmp", as does a failed read of the variable. "/tmp" itself is not checked.
    const int r = KivBasPlatform::GetEnvironmentVar("TMPDIR", built);
    struct stat info;
    // An unset, empty or dangling TMPDIR must not send temporary files elsewhere.
    const bool usable = r == KIV_OK && !built.IsEmpty() && stat(built.GetValue(), &info) == 0 && S_ISDIR(info.st_mode);
    if (!usable) {
        const int assigned = built.Assign(kDefaultTempDir);
        if (assigned < 0) {
            return assigned;
        }
    }
    result.Swap(built);
    return KIV_OK;
}

}  // namespace detail

// Members are initialised in declaration order, so pageSize has to stay declared before
// allocationGranularity, which copies it. The version, build, service pack and architecture
// numbers are set to 0 here and get no other value from this constructor.
KivBasPlatform_Values::KivBasPlatform_Values()
    : numberOfProcessors(1),
      pageSize(static_cast<unsigned int>(getpagesize())),
      allocationGranularity(pageSize),
      majorOsVersion(0),
      minorOsVersion(0),
      osBuildNumber(0),
      majorServicePackVersion(0),
      minorServicePackVersion(0),
      systemPlatformArchitecture(0),
      applicationPlatformArchitecture(0),
      mutex(false)
{
    // sysconf gives -1 on failure; the count then keeps its initial 1, so it is never 0.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) {
        numberOfProcessors = static_cast<unsigned int>(online);
    }
    // The mutex is only a member of the values; nothing here can report its failure.
    (void)mutex.Create(false);
}

pthread_t KivBasPlatform::GetCurrentThreadId() { return pthread_self(); }

unsigned int KivBasPlatform::GetCurrentProcessId() { return static_cast<unsigned int>(getpid()); }

// Each band maps to its end farthest from 0, so the result is a class and not the exact nice
// value. A nice of 5 becomes PRIORITY_LOW, which is 10; writing that back with SetProcessPriority
// would change the process from 5 to 10.
int KivBasPlatform::UnixToPlatPriority(int nice, Priority& priority)
{
    if (nice == 0) {
        priority = PRIORITY_NORMAL;
    } else if (nice > 10) {
        priority = PRIORITY_LOWEST;
    } else if (nice > 0) {
        priority = PRIORITY_LOW;
    } else if (nice >= -10) {
        priority = PRIORITY_HIGH;
    } else {
        priority = PRIORITY_HIGHEST;
    }
    return KIV_OK;
}

int KivBasPlatform::GetProcessPriority(unsigned int pid, Priority& priority)
{
    // -1 is both a legal nice value and getpriority's error result. Clearing errno first tells
    // them apart: -1 with errno still 0 is a real priority and maps to PRIORITY_HIGH.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (nice == -1 && errno != 0) {
        return ErrnoCode();
    }
    return UnixToPlatPriority(nice, priority);
}

int KivBasPlatform::SetProcessPriority(unsigned int pid, Priority priority)
{
    // The enumerators are nice values themselves, so a cast is the whole conversion. Moving to a
    // lower nice value normally needs privilege, and a refusal comes back as the errno code.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), static_cast<int>(priority)) != 0) {
        return ErrnoCode();
    }
    return KIV_OK;
}

int KivBasPlatform::SetEnvironmentVar(const char* name, const char* value)
{
    // The null tests come first because setenv must not be given null. It copies both strings, so
    // the caller keeps ownership of its own. An empty name or one containing '=' is refused by
    // setenv and ends in KIV_E_FAILED as well.
    if (name == nullptr || value == nullptr || setenv(name, value, 1) != 0) {
        return KIV_E_FAILED;
    }
    return KIV_OK;
}

int KivBasPlatform::GetEnvironmentVar(const char* name, String& value)
{
    // Clearing first means that a null name or an unset variable leaves no old text behind. The
    // text from getenv belongs to the environment, so it is copied into value and not kept as a
    // pointer.
    value.Clear();
    const char* text = name != nullptr ? getenv(name) : nullptr;
    if (text == nullptr) {
        return KIV_I_ENV_NOT_SET;
    }
    return value.Assign(text);
}

// Taken from the environment and not from the user id, so it can be unset or differ from what
// GetUserId reports.
int KivBasPlatform::GetUser(String& value) { return GetEnvironmentVar("USER", value); }

int KivBasPlatform::GetUserId(unsigned int& uid)
{
    uid = static_cast<unsigned int>(getuid());
    return KIV_OK;
}

int KivBasPlatform::CheckUserAdminRights(bool& isAdmin)
{
    // A program running setuid root counts as admin even when an ordinary user started it. Only
    // the ids are looked at, not capabilities.
    isAdmin = getuid() == 0 || geteuid() == 0;
    return KIV_OK;
}

int KivBasPlatform::GetSessionIdForProcess(unsigned int& sid, unsigned int pid)
{
    // sid is written only on success. A pid of 0 means the calling process to getsid.
    const pid_t session = getsid(static_cast<pid_t>(pid));
    if (session < 0) {
        return ErrnoCode();
    }
    sid = static_cast<unsigned int>(session);
    return KIV_OK;
}

unsigned int KivBasPlatform::GetCurrentSessionId()
{
    unsigned int sid = 0;
    return GetSessionIdForProcess(sid, GetCurrentProcessId()) < 0 ? kNoSessionId : sid;
}

int KivBasPlatform::GetMaxPathLength(unsigned int& length, const char* path)
{
    if (path == nullptr) {
        length = kDefaultMaxPathLength;
        return KIV_OK;
    }
    // pathconf returns -1 both for an error and for "no limit", and only the latter leaves errno
    // alone. Without the reset, an old errno value would turn "no limit" into a failure.
    errno = 0;
    const long limit = pathconf(path, _PC_PATH_MAX);
    if (limit >= 0) {
        length = static_cast<unsigned int>(limit);
        return KIV_OK;
    }
    if (errno != 0) {
        return ErrnoCode();
    }
    length = kDefaultMaxPathLength;
    return KIV_OK;
}

int KivBasPlatform::GetSystemUpTime(unsigned int& seconds)
{
    timespec since{};
    if (clock_gettime(CLOCK_BOOTTIME, &since) != 0) {
        return ErrnoCode();
    }
    // The fraction is dropped: 59.9 seconds after boot gives 59.
    seconds = static_cast<unsigned int>(since.tv_sec);
    return KIV_OK;
}

// Resolves the /proc link of the process with readlink. Reading another user's process may be
// refused, which comes back as the errno code.
int KivBasPlatform::GetProcessPath(unsigned int pid, String& path)
{
    char link[64];
    if (pid == GetCurrentProcessId()) {
        snprintf(link, sizeof link, "/proc/self/exe");
    } else {
        snprintf(link, sizeof link, "/proc/%u/exe", pid);
    }
    String built;
    // readlink does not say how long the target is: a result that fills the whole
    // room may be cut, so the room doubles until the path fits with room to spare.
    for (unsigned int room = kFirstProcessPathRoom;; room *= 2) {
        if (room > kMaxProcessPathRoom) {
            return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENAMETOOLONG);
        }
        char* buffer = built.GetBuffer(room);
        if (buffer == nullptr) {
            return KIV_E_OUT_OF_MEMORY;
        }
        const ssize_t n = readlink(link, buffer, room);
        if (n < 0) {
            return ErrnoCode();
        }
        // readlink adds no terminator, so n is the only source of the length. For a 200-byte path
        // the first call fills all 128 bytes and is discarded; the second, with 256, returns 200
        // and the string is cut to 200. A path of exactly 128 bytes also takes the second round,
        // since it looks the same as a cut one.
        if (static_cast<unsigned int>(n) < room) {
            const int r = built.ResizeElements(static_cast<unsigned int>(n));
            if (r < 0) {
                return r;
            }
            break;
        }
    }
    path.Swap(built);
    return KIV_OK;
}

// Gives the full path of the executable, not just its last component.
int KivBasPlatform::GetProcessName(unsigned int pid, String& name) { return GetProcessPath(pid, name); }

int KivBasPlatform::GetHostDnsDomain(String& name)
{
    // The buffer starts zeroed and the call is told one byte less, so the last byte stays 0 and
    // CopyText finds an end even if the system leaves the name unterminated.
    char buffer[kHostNameBufferSize] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) {
        return ErrnoCode();
    }
    return CopyText(name, buffer);
}

int KivBasPlatform::GetHost(String& name) { return GetHostDnsDomain(name); }

int KivBasPlatform::GetComputer(String& name) { return GetHostDnsDomain(name); }

int KivBasPlatform::GetDnsDomain(String& name)
{
    // Same zeroed buffer and spare byte as in GetHostDnsDomain. The text is what getdomainname
    // reports, passed on unchanged.
    char buffer[kHostNameBufferSize] = {};
    if (getdomainname(buffer, sizeof buffer - 1) != 0) {
        return ErrnoCode();
    }
    return CopyText(name, buffer);
}

int KivBasPlatform::GetDomain(String& name) { return GetDnsDomain(name); }

int KivBasPlatform::GetSystemVersionStr(String& text)
{
    utsname names{};
    if (uname(&names) != 0) {
        return ErrnoCode();
    }
    // This is uname's version field, the kernel's build text, and not the release field that holds
    // the version number.
    return CopyText(text, names.version);
}

int KivBasPlatform::GenerateStringId(String& text)
{
    KivBasGuid guid;
    const int r = KivBasGuid::Create(guid);
    if (r < 0) {
        return r;
    }
    return guid.GetString(text);
}

int KivBasPlatform::GetSpecialFolder(FolderType type, String& path)
{
    // path is emptied before the type is looked at, so the failures below leave it empty. The
    // folders made from HOME and KIV8INSTDIR are not checked for existence.
    path.Clear();
    switch (type) {
    case FOLDER_HOME:
        return GetEnvironmentVar("HOME", path);
    case FOLDER_INSTALLATION:
        return GetEnvironmentVar("KIV8INSTDIR", path);
    case FOLDER_RUNTIME_FILES: {
        String built;
        const int r = GetEnvironmentVar("KIV8INSTDIR", built);
        // Only an unset variable leads to the temporary folder. With KIV8INSTDIR set to "/opt/x"
        // the result is "/opt/x/var/run"; the suffix brings its own slash, so a value ending in
        // one gives a double slash.
        if (r == KIV_I_ENV_NOT_SET) {
            return detail::KivBasGetTempFolder(path);
        }
        if (r < 0) {
            return r;
        }
        const int appended = built.Append(kRunFolderSuffix);
        if (appended < 0) {
            return appended;
        }
        path.Swap(built);
        return KIV_OK;
    }
    }
    return KIV_E_INVALID_ARG;
}

// The fallback is 1, so callers may divide by the result or size a pool with it.
unsigned int KivBasPlatform::GetNumberOfProcessors()
{
    return ReadValue([](const KivBasPlatform_Values& v) { return v.numberOfProcessors; }, 1u);
}

// The fallback here is 0, so a caller that divides or rounds by the page size must check for it
// first.
unsigned int KivBasPlatform::GetPageSize()
{
    return ReadValue([](const KivBasPlatform_Values& v) { return v.pageSize; }, 0u);
}

unsigned int KivBasPlatform::GetAllocationGranularity()
{
    return ReadValue([](const KivBasPlatform_Values& v) { return v.allocationGranularity; }, 0u);
}

// The constructor sets this to 0, so 0 is the answer with or without an instance; the same holds
// for the version, service pack and architecture getters that follow.
unsigned int KivBasPlatform::GetMajorOsVersionNumber()
{
    return ReadValue([](const KivBasPlatform_Values& v) { return v.majorOsVersion; }, 0u);
}

unsigned int KivBasPlatform::GetMinorOsVersionNumber()
{
    return ReadValue([](const KivBasPlatform_Values& v) { return v.minorOsVersion; }, 0u);
}

unsigned int KivBasPlatform::GetOsBuildNumber()
{
    return ReadValue([](const KivBasPlatform_Values& v) { return v.osBuildNumber; }, 0u);
}

unsigned short KivBasPlatform::GetMajorServicePackVersionNumber()
{
    // The cast keeps the deduced return type at unsigned short; a plain 0 would make it int.
    return ReadValue([](const KivBasPlatform_Values& v) { return v.majorServicePackVersion; }, static_cast<unsigned short>(0));
}

unsigned short KivBasPlatform::GetMinorServicePackVersionNumber()
{
    return ReadValue([](const KivBasPlatform_Values& v) { return v.minorServicePackVersion; }, static_cast<unsigned short>(0));
}

unsigned int KivBasPlatform::GetSystemPlatformArchitecture()
{
    return ReadValue([](const KivBasPlatform_Values& v) { return v.systemPlatformArchitecture; }, 0u);
}

unsigned int KivBasPlatform::GetApplicationPlatformArchitecture()
{
    return ReadValue([](const KivBasPlatform_Values& v) { return v.applicationPlatformArchitecture; }, 0u);
}

int KivBasPlatform::GetProcessIntegrityLevel(unsigned int, unsigned int&) { return KIV_E_NOT_AVAILABLE; }
bool KivBasPlatform::IsWindowsNTPlatform() { return false; }
bool KivBasPlatform::IsWindows9xPlatform() { return false; }
bool KivBasPlatform::IsWorkstationOs() { return false; }
bool KivBasPlatform::IsWin32SuiteBitSet(unsigned int) { return false; }
bool KivBasPlatform::IsWindowsInSafeMode() { return false; }
bool KivBasPlatform::IsWindowsUACEnabled() { return false; }
bool KivBasPlatform::IsSystemProcess(unsigned int) { return false; }
unsigned int KivBasPlatform::GetWin32ProductType() { return 0; }
void* KivBasPlatform::GetCurrentModuleHandle() { return nullptr; }
// Reports success without doing anything, so callers need no special case for this platform.
int KivBasPlatform::KivWinTrimWorkingSet() { return KIV_OK; }
// From here on the members fail with KIV_E_NOT_SUPPORTED and write nothing, so a caller must test
// the result before it reads an out-parameter.
int KivBasPlatform::GetCurrentProcessCmdLineParameters(String&) { return KIV_E_NOT_SUPPORTED; }
int KivBasPlatform::GetThreadPriority(pthread_t, Priority&) { return KIV_E_NOT_SUPPORTED; }
int KivBasPlatform::SetThreadPriority(pthread_t, Priority) { return KIV_E_NOT_SUPPORTED; }
int KivBasPlatform::GetUserByProcessId(unsigned int, String&) { return KIV_E_NOT_SUPPORTED; }
int KivBasPlatform::GetModulePath(String&) { return KIV_E_NOT_SUPPORTED; }
int KivBasPlatform::GetModuleDirectory(String&) { return KIV_E_NOT_SUPPORTED; }
int KivBasPlatform::GetMemoryStatus(unsigned long long&, unsigned long long&) { return KIV_E_NOT_SUPPORTED; }
int KivBasPlatform::GetMemoryUsageByProcessId(unsigned int, unsigned long long&) { return KIV_E_NOT_SUPPORTED; }
int KivBasPlatform::IsProcess64bit(unsigned int, bool&) { return KIV_E_NOT_SUPPORTED; }
int KivBasPlatform::KillProcess(unsigned int) { return KIV_E_NOT_SUPPORTED; }
int KivBasPlatform::IsProcessVirtualizationEnabled(unsigned int, bool&) { return KIV_E_NOT_SUPPORTED; }
