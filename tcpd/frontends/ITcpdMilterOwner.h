// What the milter front end needs of the daemon core that owns it: the record
// logger, the milter's configuration, and a way to stop the daemon.
#pragma once

class KivBasLoggerBase;

class ITcpdMilterOwner {
public:
    // The daemon's record logger; may be null.
    virtual KivBasLoggerBase* GetTypedLogger() = 0;
    // The socket the MTA connects to, as libmilter takes it ("local:/path",
    // "inet:port@host", ...); "" when none is configured.
    virtual const char* GetMilterSocket() = 0;
    // libmilter's time-out for the MTA's replies, in seconds.
    virtual int GetMilterTimeout() = 0;
    // Asks the daemon to shut down; any thread.
    virtual void RequestStop() = 0;

protected:
    ~ITcpdMilterOwner() = default;
};
