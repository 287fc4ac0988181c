// The small interfaces through which the parts of the store client and its users
// meet: connection updates of a path, key and value watchers, holders of value
// bytes, and the loss of a path's watch registration.
#pragma once

#include "base/KivBasSeekableStream.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/comm/IKivBasCommAssociativeMemoryValue.h"
#include "base/comm/KivBasCommAssociativeMemoryParameters.h"

namespace detail {
class KivBasCommPhysicalConnectionBase;

// Told when the connection that serves a registered path comes up or goes. The
// client calls it with its client mutex held; an implementation must not
// unregister callbacks of the same path from inside the call.
class KivBasCommAssociativeMemoryConnectionUpdateCallback {
public:
    virtual void ConnectionClosed() = 0;
    virtual void ConnectionEstablished(const KivBasSmartPointer<KivBasCommPhysicalConnectionBase>& connection) = 0;

protected:
    ~KivBasCommAssociativeMemoryConnectionUpdateCallback() = default;
};

// Held by the watch server for each watched path; told when the watch
// registration of the path was lost.
class KivBasCommPathConnectionCallback {
public:
    virtual void WatcherConnectionUp() = 0;
    virtual void WatcherConnectionDown() = 0;

protected:
    ~KivBasCommPathConnectionCallback() = default;
};
}  // namespace detail

// Derived from by whoever watches keys; every callback does nothing unless
// overridden. The root counts the object's successful registrations.
class KivBasCommAssociativeMemoryKeyWatcherBase {
public:
    KivBasCommAssociativeMemoryKeyWatcherBase() = default;
    virtual ~KivBasCommAssociativeMemoryKeyWatcherBase() = default;

    virtual void OnKeyConnected(const KivBasStringBase<char>&, const KivBasCommAssociativeMemoryKeyParameters&) {}
    virtual void OnKeyDisconnected(const KivBasStringBase<char>&) {}
    virtual void OnKeyChanged(const KivBasStringBase<char>&, const KivBasCommAssociativeMemoryKeyParameters&) {}

    // Moved by 1 for each successful registration and -1 for each unregistration.
    void ChangeRegistrationCount(int delta) { m_registrationCount += delta; }
    int GetRegistrationCount() const { return m_registrationCount; }

private:
    int m_registrationCount = 0;
};

// The same for values; the value object is valid only inside the callback.
class KivBasCommAssociativeMemoryValueWatcherBase {
public:
    KivBasCommAssociativeMemoryValueWatcherBase() = default;
    virtual ~KivBasCommAssociativeMemoryValueWatcherBase() = default;

    virtual void OnValueConnected(const KivBasStringBase<char>&, const KivBasCommAssociativeMemoryValueParameters&,
                                  IKivBasCommAssociativeMemoryValue&)
    {
    }
    virtual void OnValueDisconnected(const KivBasStringBase<char>&) {}
    virtual void OnValueChanged(const KivBasStringBase<char>&, const KivBasCommAssociativeMemoryValueParameters&,
                                IKivBasCommAssociativeMemoryValue&)
    {
    }

    void ChangeRegistrationCount(int delta) { m_registrationCount += delta; }
    int GetRegistrationCount() const { return m_registrationCount; }

private:
    int m_registrationCount = 0;
};
