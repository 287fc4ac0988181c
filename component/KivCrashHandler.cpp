// The crash handler. Everything it needs is prepared at installation in
// static storage that has no destructor; the handler itself formats into
// fixed buffers with its own digits and calls only async-signal-safe
// functions (_Fork, close_range, execve, waitpid, sigaction, kill, _exit).
#include "component/KivCrashHandler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "base/KivBasStringBase.h"
#include "base/KivFolder.h"

extern char** environ;

namespace {

// Room for a path, with its terminating zero (the system's longest path).
constexpr unsigned int PATH_CAPACITY = PATH_MAX;
// Room for a decimal process id, and for the signal text.
constexpr unsigned int PID_TEXT_SIZE = 32;
constexpr unsigned int SIGNAL_TEXT_SIZE = 128;
constexpr unsigned int WIDTH_TEXT_SIZE = 8;
constexpr int FATAL_SIGNALS[] = {SIGBUS, SIGABRT, SIGILL, SIGFPE, SIGSEGV};
// The first descriptor the tool does not inherit.
constexpr int FIRST_CLOSED_DESCRIPTOR = 3;
// Descriptors closed one by one when close_range is missing and the limit is
// unlimited.
constexpr rlim_t UNLIMITED_DESCRIPTORS = 65535;

enum Argument : unsigned int {
    ARG_TOOL, ARG_PID_FLAG, ARG_PID, ARG_EXE_FLAG, ARG_EXE, ARG_WIDTH_FLAG, ARG_WIDTH, ARG_SIGNAL_FLAG, ARG_SIGNAL,
    ARG_END, ARG_COUNT
};

// Zero-initialised, no constructor or destructor: valid from load to exit.
struct DumpCommand {
    char toolPath[PATH_CAPACITY];
    char executablePath[PATH_CAPACITY];
    char widthText[WIDTH_TEXT_SIZE];
    char pidText[PID_TEXT_SIZE];
    char signalText[SIGNAL_TEXT_SIZE];
    char* argv[ARG_COUNT];
};
DumpCommand g_command;
// Set by the first crashing thread; a second one waits for the end.
std::atomic<bool> g_dumping{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");

char PID_FLAG[] = "-p";
char EXE_FLAG[] = "-e";
char WIDTH_FLAG[] = "-a";
char SIGNAL_FLAG[] = "-s";

// Appends to a fixed buffer, always terminated; what does not fit is cut.
class FixedText {
public:
    FixedText(char* buffer, unsigned int size) : m_buffer(buffer), m_size(size) { m_buffer[0] = '\0'; }

    FixedText& Add(const char* text)
    {
        while (*text != '\0' && m_length + 1 < m_size)
            m_buffer[m_length++] = *text++;
        m_buffer[m_length] = '\0';
        return *this;
    }
    FixedText& AddDecimal(long long value)
    {
        char digits[24];
        unsigned int count = 0;
        unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value) : value;
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0)
            digits[count++] = '-';
        return AddReversed(digits, count);
    }
    // As printf's %p: "(nil)", or 0x and lower-case digits.
    FixedText& AddPointer(const void* pointer)
    {
        unsigned long long value = reinterpret_cast<unsigned long long>(pointer);
        if (value == 0)
            return Add("(nil)");
        char digits[20];
        unsigned int count = 0;
        for (; value != 0; value >>= 4)
            digits[count++] = "0123456789abcdef"[value & 15];
        Add("0x");
        return AddReversed(digits, count);
    }

private:
    FixedText& AddReversed(const char* digits, unsigned int count)
    {
        char text[24];
        for (unsigned int i = 0; i < count; ++i)
            text[i] = digits[count - 1 - i];
        text[count] = '\0';
        return Add(text);
    }

    char* m_buffer;
    unsigned int m_size;
    unsigned int m_length = 0;
};

int CopyPath(char* target, const KivBasStringBase<char>& path)
{
    if (path.GetSizeInElements() + 1 > PATH_CAPACITY)
        return KIV_E_BUFFER_TOO_SMALL;
    std::memcpy(target, path.GetValue(), path.GetSizeInElements() + 1);
    return KIV_OK;
}

// In the tool's child: the descriptors above 2 closed, then the tool.
[[noreturn]] void StartTool()
{
    if (close_range(FIRST_CLOSED_DESCRIPTOR, ~0u, 0) != 0) {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(KIV_CRASH_EXIT_STATUS);
        const rlim_t end = limit.rlim_cur == RLIM_INFINITY ? UNLIMITED_DESCRIPTORS : limit.rlim_cur;
        for (rlim_t fd = FIRST_CLOSED_DESCRIPTOR; fd < end; ++fd)
            close(static_cast<int>(fd));
    }
    execve(g_command.toolPath, g_command.argv, environ);
    _exit(KIV_CRASH_TOOL_NOT_STARTED);
}

// True when the tool ran and exited with 0.
bool RunCrashDumpTool(const siginfo_t* info)
{
    FixedText(g_command.pidText, PID_TEXT_SIZE).AddDecimal(getpid());
    FixedText(g_command.signalText, SIGNAL_TEXT_SIZE)
        .Add("si_signo=").AddDecimal(info->si_signo)
        .Add(",si_errno=").AddDecimal(info->si_errno)
        .Add(",si_code=").AddDecimal(info->si_code)
        .Add(",si_addr=").AddPointer(info->si_addr);
    const pid_t child = _Fork();
    if (child < 0)
        return false;
    if (child == 0)
        StartTool();
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void KivCrashSignalHandler(int signalNumber, siginfo_t* info, void*)
{
    if (g_dumping.exchange(true)) {
        // Another thread is dumping; its end ends the process.
        for (;;)
            pause();
    }
    const bool dumped = RunCrashDumpTool(info);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signalNumber, &defaultAction, nullptr);
    if (!dumped) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signalNumber);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        kill(getpid(), signalNumber);
    }
    _exit(KIV_CRASH_EXIT_STATUS);
}

}  // namespace

int KivInstallCrashHandler(const char* programName)
{
    if (programName == nullptr)
        return KIV_E_INVALID_ARG;
    KivBasStringBase<char> executable;
    KivBasStringBase<char> tool;
    int result = KivFolder::GetKivFolder(KivFolder::FolderBin, executable, programName);
    if (KIV_SUCCEEDED(result))
        result = KivFolder::GetKivFolder(KivFolder::FolderBin, tool, "kivdump");
    if (KIV_SUCCEEDED(result))
        result = CopyPath(g_command.toolPath, tool);
    if (KIV_SUCCEEDED(result))
        result = CopyPath(g_command.executablePath, executable);
    if (KIV_FAILED(result))
        return result;
    FixedText(g_command.widthText, WIDTH_TEXT_SIZE).AddDecimal(static_cast<long long>(sizeof(void*) * CHAR_BIT));
    g_command.argv[ARG_TOOL] = g_command.toolPath;
    g_command.argv[ARG_PID_FLAG] = PID_FLAG;
    g_command.argv[ARG_PID] = g_command.pidText;
    g_command.argv[ARG_EXE_FLAG] = EXE_FLAG;
    g_command.argv[ARG_EXE] = g_command.executablePath;
    g_command.argv[ARG_WIDTH_FLAG] = WIDTH_FLAG;
    g_command.argv[ARG_WIDTH] = g_command.widthText;
    g_command.argv[ARG_SIGNAL_FLAG] = SIGNAL_FLAG;
    g_command.argv[ARG_SIGNAL] = g_command.signalText;
    g_command.argv[ARG_END] = nullptr;

    struct sigaction action {};
    action.sa_sigaction = KivCrashSignalHandler;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : FATAL_SIGNALS) {
        if (sigaction(signalNumber, &action, nullptr) != 0)
            return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    }
    return KIV_OK;
}
