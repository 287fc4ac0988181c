// The store root for the engine's tests, as the watchdog serves it: on the
// root pipe of the installation in KIV8INSTDIR it serves the configuration
// instance values /Config/aspam/<n> and /Config/aspmlist/<n> (n = 0, 1, 2) and
// /Components/AntiSpam/LastRuleUpdateTime. Prints "READY" once it listens.
// Reads commands on its input, one a line, answering "OK" or "FAILED":
//   drop <key> <name>   the key no longer lists the value
//   list <key> <name>   the key lists it again
// and ends when its input ends.
#include <cstdio>
#include <cstring>

#include "base/server/KivBasSrvLockGuard.h"
#include "tests/aspam/engine/KivAspamStoreRoot.h"

namespace {

using kivtest::aspam::Root;

// Longest command line read.
constexpr int kLineSize = 256;

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

// The store's mutex keeps a command apart from the clients' requests.
bool Command(Root& root, const char* line)
{
    Guard lock(root.server.GetMutex(), Guard::MustAcquire);
    char verb[kLineSize];
    char key[kLineSize];
    char name[kLineSize];
    if (std::sscanf(line, "%255s %255s %255s", verb, key, name) != 3) {
        return false;
    }
    if (std::strcmp(verb, "drop") == 0) {
        return root.Drop(key, name);
    }
    return std::strcmp(verb, "list") == 0 && root.List(key, name);
}

}  // namespace

int main()
{
    Root root;
    if (!kivtest::aspam::Build(root) ||
        KIV_FAILED(root.server.Start(Kiv8CommRootConnectionParametersInitializer::ROOT_PIPE_NAME))) {
        std::printf("FAILED\n");
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    char line[kLineSize];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        std::printf("%s\n", Command(root, line) ? "OK" : "FAILED");
        std::fflush(stdout);
    }
    root.server.Stop();
    return 0;
}
