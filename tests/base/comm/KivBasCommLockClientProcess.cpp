// A second store client for the lock tests: it connects to the store root on
// the pipe of its first argument and takes /Components/Test/Lock. "hold"
// prints "ACQUIRED" and keeps the lock until it is killed; "after" prints
// "WAITING", then, once it holds the lock, "VALUE <n>" with the Int32 record
// of /Components/Test/Value, releases the lock and prints "RELEASED".
#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommAssociativeMemoryLock.h"
#include "base/comm/KivBasCommAssociativeMemoryValue.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// Bound of the wait for the store; never a measurement.
constexpr int kConnectPolls = 6000;
constexpr useconds_t kPollMicroseconds = 10000;

void Say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

template <class Element>
bool Connected(Element& element)
{
    for (int i = 0; i < kConnectPolls && !element.IsConnected(); ++i)
        usleep(kPollMicroseconds);
    return element.IsConnected();
}

int Run(const char* pipe, const char* mode)
{
    KivBasCommAssociativeMemory root;
    KivBasCommConnectionParameters parameters;
    if (parameters.SetPipeConnection(pipe) < 0 || root.Initialize(parameters) < 0)
        return 1;
    KivBasCommAssociativeMemoryLock lock(root);
    KivBasCommAssociativeMemoryValue value(root);
    if (lock.Initialize("/Components/Test/Lock") < 0 || value.Initialize("/Components/Test/Value") < 0 ||
        !Connected(lock) || !Connected(value))
        return 1;
    if (std::strcmp(mode, "hold") == 0) {
        if (lock.Acquire() < 0)
            return 1;
        Say("ACQUIRED");
        for (;;)
            pause();
    }
    Say("WAITING");
    int number = 0;
    if (lock.Acquire() < 0 || value.GetInt32Value(number) < 0)
        return 1;
    std::printf("VALUE %d\n", number);
    std::fflush(stdout);
    if (lock.Release() < 0)
        return 1;
    Say("RELEASED");
    lock.Destroy();
    value.Destroy();
    root.Destroy();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return argc < 3 ? 2 : Run(argv[1], argv[2]);
}
