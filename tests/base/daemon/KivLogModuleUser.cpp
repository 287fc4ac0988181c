// A daemon-like program for the log-module tests: takes its trace and message
// loggers from libkivlogd through the process's loader, logs an entry record,
// typed values and a multi-line text, then logs through libkivlog's logger of
// its component, and prints which loggers it got. With a thread count as
// third argument, that many threads first ask for the component logger at
// once, each logging one line.
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/daemon/KivBasLogLevel.h"
#include "base/daemon/KivBasLoggerBase.h"
#include "base/daemon/KivLogLibraryLoaders.h"

namespace {

const char* State(const KivBasLoggerBase* logger)
{
    return logger != nullptr ? "set" : "null";
}

}  // namespace

int main(int argc, char** argv)
{
    const char* name = argc > 1 ? argv[1] : "KIV8.TCPD";
    const char* component = argc > 2 ? argv[2] : "/Components/TcpDaemon";
    KivBasLoggerBase* trace = nullptr;
    KivBasLoggerBase* message = nullptr;
    KivGetDaemonLoggers(name, trace, message);
    KivBasLoggerBase* traceAgain = nullptr;
    KivBasLoggerBase* messageAgain = nullptr;
    KivGetDaemonLoggers(name, traceAgain, messageAgain);

    if (trace != nullptr && trace->IsEnabled(KIV_LOG_LEVEL_DEBUG)) {
        // An entry record carries no text: an empty typed-value list.
        detail::KivBasPrivateLogFormat{"TcpDaemon.cpp", 10, KIV_LOG_LEVEL_DEBUG, false}(nullptr, trace,
                                                                                       KIV_LOG_TAG_END);
    }
    if (message != nullptr && message->IsEnabled(KIV_LOG_LEVEL_INFO)) {
        detail::KivBasPrivateLogFormat{"TcpDaemon.cpp", 20, KIV_LOG_LEVEL_INFO, false}(
            nullptr, message, KIV_LOG_TAG_STR, "it's", KIV_LOG_TAG_DWORD, 255u, KIV_LOG_TAG_BOOL, 1,
            KIV_LOG_TAG_QWORD, 4294967296ull, KIV_LOG_TAG_END);
    }
    if (message != nullptr && message->IsEnabled(KIV_LOG_LEVEL_WARN)) {
        detail::KivBasPrivateLogFormat{"TcpDaemon.cpp", 30, KIV_LOG_LEVEL_WARN, false}(
            "first line\nsecond line %d\r\nthird", message, 2);
    }

    const int threads = argc > 3 ? std::atoi(argv[3]) : 0;
    std::latch start(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&start, component, t] {
            start.arrive_and_wait();
            KivBasSharedLibraryLoader_KivLogSingleton::Pointer loader =
                KivBasSharedLibraryLoader_KivLogSingleton::GetInstanceSmPtr();
            KivBasLoggerBase* logger = nullptr;
            if (!loader.IsEmpty() && loader->GetLogger(logger, component) >= 0 && logger != nullptr) {
                detail::KivBasPrivateLogFormat{"Worker.cpp", t, KIV_LOG_LEVEL_INFO, false}("worker %d", logger, t);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }

    KivBasLoggerBase* componentLogger = nullptr;
    {
        KivBasSharedLibraryLoader_KivLogSingleton::Pointer loader =
            KivBasSharedLibraryLoader_KivLogSingleton::GetInstanceSmPtr();
        if (!loader.IsEmpty()) {
            loader->GetLogger(componentLogger, component);
            if (componentLogger != nullptr && componentLogger->IsEnabled(KIV_LOG_LEVEL_ERROR)) {
                detail::KivBasPrivateLogFormat{"Component.cpp", 40, KIV_LOG_LEVEL_ERROR, false}(
                    "component %s stopped", componentLogger, "TcpDaemon");
            }
        }
    }
    std::printf("trace=%s message=%s same=%s component=%s\n", State(trace), State(message),
                trace == traceAgain && message == messageAgain ? "yes" : "no", State(componentLogger));
    return 0;
}
