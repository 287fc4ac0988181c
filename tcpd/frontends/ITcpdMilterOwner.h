// What the milter front end needs of the daemon core that owns it: the record
// logger, the milter's configuration, the check of a mail, and a way to stop
// the daemon.
#pragma once

#include <cstdint>

#include "base/KivBasStringBase.h"

class IMailContentChangeCB;
class KivBasLoggerBase;

class ITcpdMilterOwner {
public:
    // The change flag that says the body in the output file was rewritten.
    static constexpr uint32_t BODY_CHANGED = 0x20;

    // The daemon's record logger; may be null.
    virtual KivBasLoggerBase* GetTypedLogger() = 0;
    // The socket the MTA connects to, as libmilter takes it ("local:/path",
    // "inet:port@host", ...); "" when none is configured.
    virtual const char* GetMilterSocket() = 0;
    // libmilter's time-out for the MTA's replies, in seconds.
    virtual int GetMilterTimeout() = 0;
    // Checks the mail in inFile (header lines, blank line, body) and returns
    // when it is finished: header and recipient changes come through callback
    // meanwhile, a rewritten mail goes to outFile with BODY_CHANGED in changes.
    // KIV_I_TCPD_DROPPED: the mail is dropped; KIV_E_TCPD_INFECTED: it is
    // infected and was handled; any other failure leaves it unchecked.
    virtual int CheckMilterMail(const KivBasStringBase<char>& inFile, const KivBasStringBase<char>& outFile,
                                uint32_t& changes, IMailContentChangeCB* callback) = 0;
    // Asks the daemon to shut down; any thread.
    virtual void RequestStop() = 0;

protected:
    ~ITcpdMilterOwner() = default;
};
