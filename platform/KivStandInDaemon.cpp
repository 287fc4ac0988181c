// The shared life of a stand-in daemon: its signals, its installation folder
// and control file, its failures on stderr, and its channel's registration.
#include "platform/KivStandInDaemon.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

// BlockSignals fills m_signals and WaitForSignal waits on that same set, so the first must have
// run before the second. Threads started afterwards inherit the blocked mask, and a signal that
// arrives early stays pending until it is waited for. FindInstallation likewise has to succeed
// before GetPath gives a useful path. Register works apart from this state: it takes one store
// server through a chain of steps and stops at the first failure.
bool KivStandInDaemon::BlockSignals(int extraSignal)
{
    sigemptyset(&m_signals);
    sigaddset(&m_signals, SIGTERM);
    sigaddset(&m_signals, SIGINT);
    if (extraSignal != 0)
        sigaddset(&m_signals, extraSignal);
    return pthread_sigmask(SIG_BLOCK, &m_signals, nullptr) == 0;
}

int KivStandInDaemon::WaitForSignal() const
{
    int received = 0;
    return sigwait(&m_signals, &received) == 0 ? received : 0;
}

bool KivStandInDaemon::FindInstallation()
{
    const char* installation = std::getenv("KIV8INSTDIR");
    // An empty value counts as unset; GetPath would otherwise build paths directly under the root
    // folder.
    if (installation == nullptr || *installation == '\0') {
        std::fprintf(stderr, "%s: KIV8INSTDIR is not set\n", m_name);
        return false;
    }
    m_installation = installation;
    return true;
}

int KivStandInDaemon::Fail(int status, const std::string& message) const
{
    std::fprintf(stderr, "%s: %s\n", m_name, message.c_str());
    return status;
}

int KivStandInDaemon::Fail(int status, const char* what, int result) const
{
    std::fprintf(stderr, "%s: %s: 0x%x\n", m_name, what, static_cast<unsigned int>(result));
    return status;
}

bool KivStandInDaemon::ReadControlFile(const std::string& path,
                                       const std::function<bool(const std::string&)>& parseLine, std::string& error)
{
    std::ifstream file(path);
    if (!file)
        return true;
    std::string line;
    for (unsigned int number = 1; std::getline(file, line); ++number) {
        if (!parseLine(line)) {
            error = path + ":" + std::to_string(number) + ": cannot use \"" + line + "\"";
            return false;
        }
    }
    return true;
}

std::string KivStandInDaemon::RestOfLine(std::istringstream& words)
{
    std::string rest;
    // If the last word ended the line, nothing is read and rest stays empty, which lets callers
    // test for surplus words. Spaces at the line's end are kept.
    std::getline(words >> std::ws, rest);
    return rest;
}

int KivStandInRegistration::Register(const Place& place, KivBasCommAssociativeMemoryChannelCreatorBase& channel,
                                     const std::function<int(const std::string& channelPath)>& initialize,
                                     std::string& channelPath)
{
    channelPath = place.key + "/" + place.channelName;
    // The order matters: the channel is initialized before it is published, and announced last, so
    // a client following the announcement finds a channel that is ready.
    int result = m_server.Serve(place.key);
    if (KIV_SUCCEEDED(result))
        result = initialize(channelPath);
    if (KIV_SUCCEEDED(result))
        result = m_server.Publish(channelPath, place.channelName, channel);
    if (KIV_SUCCEEDED(result))
        result = m_server.Announce(place.watchdogKey, place.entry, place.entryIsChannel);
    return result;
}
