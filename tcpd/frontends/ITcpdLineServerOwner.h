// What the two line servers (SMTP proxy and scan port) and their server
// managers need of the daemon core: loggers, settings, versions, mail
// submission and the scan-port services. The core implements it; tests put a
// recording owner in its place.
#pragma once

#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasTime.h"
#include <stdint.h>

class KivBasLoggerBase;
class KivBasSrvProtocolHandler;

class ITcpdLineServerOwner {
public:
    // How a submitted mail file came in (the core's record kinds).
    enum LineMailKind : int { SCAN_PORT_MAIL = 0, SMTP_MAIL = 3 };

    // The record logger and the text logger; either may be null.
    virtual KivBasLoggerBase* GetTypedLogger() = 0;
    virtual KivBasLoggerBase* GetTextLogger() = 0;
    // The size of every read of a connection.
    virtual int GetReceiveSize() = 0;
    // Whether spam checking is on (and the anti-spam component available).
    virtual bool IsSpamCheckingEnabled() = 0;

    virtual int GetProgramVersion(int& major, int& minor, int& build) = 0;
    virtual int GetUboVersion(KivBasStringBase<char>& version) = 0;
    virtual int GetUboDate(KivTimeStruct& date) = 0;

    // Submits a mail file and waits for its checks on the calling thread. An
    // SMTP session gets the final result later through
    // TcpdSmtpHandler::SignalMailFinished, a scan-port session through
    // TcpdKivHandler::SignalMailFinished before the call returns. Negative:
    // the mail was not submitted.
    virtual int CheckMailFile(const KivBasStringBase<char>& inFile, const KivBasStringBase<char>& outFile,
                              KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, LineMailKind kind) = 0;
    // No result reaches handler any more (its connection ends).
    virtual void RemoveHandlerMails(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler) = 0;
    // The handler stops waiting for its mail: as RemoveHandlerMails, unless
    // the next server already has the mail whole; then true, and its result
    // still comes.
    virtual bool WithdrawHandlerMails(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler)
    {
        RemoveHandlerMails(handler);
        return false;
    }

    // The scan port's services: scans report through the handler later.
    virtual int ScanPaths(const char* const* paths, int count, KivBasSmartPointer<KivBasSrvProtocolHandler>& handler) = 0;
    virtual int ScanFile(const char* path, const char* reportName,
                         KivBasSmartPointer<KivBasSrvProtocolHandler>& handler) = 0;
    virtual int GetSpamVersion(KivBasStringBase<char>& version, uint64_t& reloadTime) = 0;
    virtual int UpdateSpamDatabase() = 0;

protected:
    ~ITcpdLineServerOwner() = default;
};
