// What the clients of the scan daemon and of the anti-spam daemon report to
// the daemon core: connections, results per request ID and lost requests.
// Every call comes on the reporting channel's poll-loop thread with that
// handler's mutex held.
#pragma once

#include <stdint.h>

class ITcpdCheckerReceiver {
public:
    // The scan channel is up (every connection, the first one included).
    virtual void OnScanHandlerConnected() = 0;
    // A partial (105) or final (107) report of an infected object.
    virtual void ProcessScanInfection(uint32_t requestId, uint32_t value1, uint32_t value2, uint32_t value3,
                                      const char* objectPath, const char* detectionName, bool partial) = 0;
    // A final report (107) without an infected object: the scan's result.
    virtual void ProcessScanResult(uint32_t requestId, int result) = 0;
    // A scan request failed, or the scan channel's connection was reset.
    virtual void SetScanChannelConnected(bool connected) = 0;

    // The anti-spam channel is up.
    virtual void OnSpamHandlerConnected() = 0;
    // A scored mail (a 103 whose result is not negative).
    virtual int ProcessSpamResult(uint32_t requestId, uint8_t score, uint8_t phishing) = 0;
    // A 103 with a negative result: the mail's spam check failed, it has no
    // score (a failure is never taken for a score of 0).
    virtual void ProcessSpamFailure(uint32_t requestId, int result) = 0;
    // versionText is the rule version; rulesTime the rules' reload time.
    virtual void ProcessSpamVersion(uint32_t requestId, const char* versionText, uint64_t rulesTime) = 0;
    virtual void SetSpamChannelConnected(bool connected) = 0;
    // The request layer failed this spam request (its connection was lost).
    virtual void OnSpamRequestFailed(uint32_t requestId) = 0;

protected:
    ~ITcpdCheckerReceiver() = default;
};
