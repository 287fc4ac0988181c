// A daemon core stand-in for the checker clients' tests: it records every
// call the clients make on it as one line, in order, and a python3 checker
// daemon that the tests drive line by line.
#pragma once

#include <string>

#include "server/KivBasSrvConnectionTestSupport.h"
#include "support/KivTestChild.h"
#include "support/KivTestEvents.h"
#include "tcpd/frontends/ITcpdCheckerReceiver.h"

namespace kivtest {

class RecordingReceiver : public ITcpdCheckerReceiver {
public:
    void OnScanHandlerConnected() override { calls.Add("scan connected"); }
    void ProcessScanInfection(uint32_t id, uint32_t value1, uint32_t value2, uint32_t value3, const char* object,
                              const char* detection, bool partial) override
    {
        calls.Add("infection " + std::to_string(id) + " " + std::to_string(value1) + " " + std::to_string(value2) +
                  " " + std::to_string(value3) + " " + object + " " + detection + (partial ? " partial" : " final"));
    }
    void ProcessScanResult(uint32_t id, int result) override
    {
        calls.Add("result " + std::to_string(id) + " " + CodeText(result));
    }
    void SetScanChannelConnected(bool connected) override { calls.Add(connected ? "scan up" : "scan down"); }

    void OnSpamHandlerConnected() override { calls.Add("spam connected"); }
    int ProcessSpamResult(uint32_t id, uint8_t score, uint8_t phishing) override
    {
        calls.Add("spam result " + std::to_string(id) + " " + std::to_string(score) + " " + std::to_string(phishing));
        return 0;
    }
    void ProcessSpamFailure(uint32_t id, int result) override
    {
        calls.Add("spam failure " + std::to_string(id) + " " + CodeText(result));
    }
    void ProcessSpamVersion(uint32_t id, const char* version, uint64_t time) override
    {
        calls.Add("spam version " + std::to_string(id) + " " + version + " " + std::to_string(time));
    }
    void SetSpamChannelConnected(bool connected) override { calls.Add(connected ? "spam up" : "spam down"); }
    void OnSpamRequestFailed(uint32_t id) override { calls.Add("spam failed " + std::to_string(id)); }

    Events calls;
};

// kiv_checker_peer.py on the pipe of the given name; READY is read.
class CheckerPeer {
public:
    CheckerPeer(const char* pipe, const char* protocol, int highest)
        : program({KIV_PYTHON3, KIV_CHECKER_PEER, PipePath(pipe), protocol, std::to_string(highest)})
    {
        ready = program.ReadLine() == "READY";
    }
    // Sends a command and returns the first line of its answer.
    std::string Run(const std::string& command)
    {
        program.WriteLine(command);
        return program.ReadLine();
    }

    Program program;
    bool ready = false;
};

}  // namespace kivtest
