// What the engine needs of the associative memory: watching its option and
// list instances and the rules time, and publishing a new rules time. The
// engine calls this seam only; until a store client serves it, the engine
// runs as it does when the store is unreachable.
#pragma once

// The store client's answer while it is not connected.
constexpr int KIV_E_ASPAM_STORE_NOT_CONNECTED = static_cast<int>(0xE0018EF3u);

// Receives the notifications of the watches; runs on the store's notification thread.
class IKivAspamStoreEvents {
public:
    // The value of the watched instance of "aspam" (options) or "aspmlist" (lists) changed.
    virtual void OnInstanceChanged(bool lists) = 0;
    // The published rules time (a KivTime) changed or was first seen.
    virtual void OnRulesTime(unsigned long long time) = 0;

protected:
    ~IKivAspamStoreEvents() = default;
};

class IKivAspamStoreLink {
public:
    virtual ~IKivAspamStoreLink() = default;
    // Connects to the store root; result code.
    virtual int Connect() = 0;
    virtual bool IsConnected() const = 0;
    // Watches /Config/<name>/<instance> and its key; result code.
    virtual int WatchInstance(const char* name, unsigned int instance, IKivAspamStoreEvents* events) = 0;
    // Watches /Components/AntiSpam/LastRuleUpdateTime; result code.
    virtual int WatchRulesTime(IKivAspamStoreEvents* events) = 0;
    // Writes /Components/AntiSpam/LastRuleUpdateTime; result code.
    virtual int PublishRulesTime(unsigned long long time) = 0;
    // Ends every watch; later notifications do not arrive.
    virtual void UnwatchAll() = 0;
};

// The link of an engine that has no store client: every call answers
// KIV_E_ASPAM_STORE_NOT_CONNECTED.
class KivAspamNoStoreLink final : public IKivAspamStoreLink {
public:
    int Connect() override { return KIV_E_ASPAM_STORE_NOT_CONNECTED; }
    bool IsConnected() const override { return false; }
    int WatchInstance(const char*, unsigned int, IKivAspamStoreEvents*) override
    {
        return KIV_E_ASPAM_STORE_NOT_CONNECTED;
    }
    int WatchRulesTime(IKivAspamStoreEvents*) override { return KIV_E_ASPAM_STORE_NOT_CONNECTED; }
    int PublishRulesTime(unsigned long long) override { return KIV_E_ASPAM_STORE_NOT_CONNECTED; }
    void UnwatchAll() override {}
};
