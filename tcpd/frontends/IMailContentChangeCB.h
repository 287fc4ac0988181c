// How the daemon core changes the MTA's copy of a milter mail: one milter
// session implements it, the core only calls it while that session waits.
#pragma once

class IMailContentChangeCB {
public:
    virtual ~IMailContentChangeCB() = default;
    // Changes the first header field of that name.
    virtual int ChangeHeader(const char* name, const char* value) = 0;
    // Replaces every recipient of the session by the one address.
    virtual int ChangeRecipients(const char* address) = 0;
};
