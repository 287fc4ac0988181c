// Told the outcome of every creation that a key sends to its server for a
// sub-item its owner serves: at registration while connected, and again at
// every reconnection.
#pragma once

// Each operation gets the sub-item's full path (the key's path, "/", the name)
// and the server's result. Called with the key's mutex held, on the registering
// thread or on a store client thread; the key neither owns nor deletes it.
class KivBasCommKeySubItemCreationResultHandler {
public:
    virtual void OnSubKeyCreationResult(const char*, int) {}
    virtual void OnValueCreationResult(const char*, int) {}
    virtual void OnChannelCreationResult(const char*, int) {}
    virtual void OnLockCreationResult(const char*, int) {}

protected:
    ~KivBasCommKeySubItemCreationResultHandler() = default;
};
