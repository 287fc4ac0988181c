// Questions about the machine and the process: identities, priorities, user, host
// and domain names, the executable's path, environment variables, special folders
// and machine numbers. Members that only mean something on Windows answer fixed values.
#pragma once

#include <pthread.h>

#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"

class KivBasPlatform {
public:
    // A process priority as a nice value.
    enum Priority : int {
        PRIORITY_HIGHEST = -20,
        PRIORITY_HIGH = -10,
        PRIORITY_NORMAL = 0,
        PRIORITY_LOW = 10,
        PRIORITY_LOWEST = 19,
    };

    // Special folders known here; any other number is refused.
    enum FolderType : int {
        FOLDER_HOME = 0,
        FOLDER_INSTALLATION = 7,
        FOLDER_RUNTIME_FILES = 17,
    };

    static pthread_t GetCurrentThreadId();
    static unsigned int GetCurrentProcessId();

    // 0 stays 0; 1..10 give 10, above 10 gives 19; -1..-10 give -10, below gives -20.
    static int UnixToPlatPriority(int nice, Priority& priority);
    static int GetProcessPriority(unsigned int pid, Priority& priority);
    static int SetProcessPriority(unsigned int pid, Priority priority);

    // setenv with overwriting; KIV_E_FAILED on failure. Start-up only: it changes the
    // process environment without a lock, and getenv in any other thread may read
    // it at the same time; call it before the process starts its threads.
    static int SetEnvironmentVar(const char* name, const char* value);
    // KIV_I_ENV_NOT_SET with value empty when the variable is not set; 0 with value empty
    // when it is set but empty.
    static int GetEnvironmentVar(const char* name, KivBasStringBase<char>& value);

    static int GetUser(KivBasStringBase<char>& value);
    static int GetUserId(unsigned int& uid);
    // True when the real or the effective user id is 0.
    static int CheckUserAdminRights(bool& isAdmin);
    static int GetSessionIdForProcess(unsigned int& sid, unsigned int pid);
    // The own session id, or 0xFFFFFFFE when it cannot be had.
    static unsigned int GetCurrentSessionId();

    // pathconf's maximum path length for the file system of path; 1024 for a null
    // path or when there is no limit.
    static int GetMaxPathLength(unsigned int& length, const char* path);
    // Seconds since boot (CLOCK_BOOTTIME: suspended time counts).
    static int GetSystemUpTime(unsigned int& seconds);
    // The executable of the process, read from /proc; the string holds exactly the
    // path on success and is unchanged on failure.
    static int GetProcessPath(unsigned int pid, KivBasStringBase<char>& path);
    static int GetProcessName(unsigned int pid, KivBasStringBase<char>& name);

    static int GetHostDnsDomain(KivBasStringBase<char>& name);
    static int GetHost(KivBasStringBase<char>& name);
    static int GetComputer(KivBasStringBase<char>& name);
    static int GetDnsDomain(KivBasStringBase<char>& name);
    static int GetDomain(KivBasStringBase<char>& name);
    // The kernel's version text (uname).
    static int GetSystemVersionStr(KivBasStringBase<char>& text);
    // A new random GUID in text form.
    static int GenerateStringId(KivBasStringBase<char>& text);

    // 0: HOME; 7: KIV8INSTDIR; 17: KIV8INSTDIR + "/var/run", or the temporary
    // folder when KIV8INSTDIR is not set. Other types: KIV_E_INVALID_ARG, path empty.
    static int GetSpecialFolder(FolderType type, KivBasStringBase<char>& path);

    // Numbers fetched once per process.
    static unsigned int GetNumberOfProcessors();
    static unsigned int GetPageSize();
    static unsigned int GetAllocationGranularity();
    static unsigned int GetMajorOsVersionNumber();
    static unsigned int GetMinorOsVersionNumber();
    static unsigned int GetOsBuildNumber();
    static unsigned short GetMajorServicePackVersionNumber();
    static unsigned short GetMinorServicePackVersionNumber();
    static unsigned int GetSystemPlatformArchitecture();
    static unsigned int GetApplicationPlatformArchitecture();

    // Windows-only members: fixed answers, out-parameters untouched.
    static int GetProcessIntegrityLevel(unsigned int pid, unsigned int& level);
    static bool IsWindowsNTPlatform();
    static bool IsWindows9xPlatform();
    static bool IsWorkstationOs();
    static bool IsWin32SuiteBitSet(unsigned int suite);
    static bool IsWindowsInSafeMode();
    static bool IsWindowsUACEnabled();
    static bool IsSystemProcess(unsigned int pid);
    static unsigned int GetWin32ProductType();
    static void* GetCurrentModuleHandle();
    static int KivWinTrimWorkingSet();
    static int GetCurrentProcessCmdLineParameters(KivBasStringBase<char>& parameters);
    static int GetThreadPriority(pthread_t thread, Priority& priority);
    static int SetThreadPriority(pthread_t thread, Priority priority);
    static int GetUserByProcessId(unsigned int pid, KivBasStringBase<char>& user);
    static int GetModulePath(KivBasStringBase<char>& path);
    static int GetModuleDirectory(KivBasStringBase<char>& path);
    static int GetMemoryStatus(unsigned long long& total, unsigned long long& available);
    static int GetMemoryUsageByProcessId(unsigned int pid, unsigned long long& usage);
    static int IsProcess64bit(unsigned int pid, bool& is64bit);
    static int KillProcess(unsigned int pid);
    static int IsProcessVirtualizationEnabled(unsigned int pid, bool& enabled);
};

// The numbers KivBasPlatform fetches once, held by a module singleton created on
// first use; they never change after construction.
class KivBasPlatform_Values {
public:
    KivBasPlatform_Values();

    unsigned int numberOfProcessors;
    unsigned int pageSize;
    unsigned int allocationGranularity;
    unsigned int majorOsVersion;
    unsigned int minorOsVersion;
    unsigned int osBuildNumber;
    unsigned short majorServicePackVersion;
    unsigned short minorServicePackVersion;
    unsigned int systemPlatformArchitecture;
    unsigned int applicationPlatformArchitecture;
    KivBasSyncMutex mutex;
};

namespace detail {
// The temporary folder: TMPDIR when it is set and names an existing directory,
// else "/tmp". The environment's layer owns the rule, so that the path and
// folder classes above it ask here and nothing here asks them.
int KivBasGetTempFolder(KivBasStringBase<char>& result);
}  // namespace detail
