// The life cycle that keys, values and locks share: the element's path and
// stream connection, its registration with the root under its element type,
// and the way back.
#pragma once

#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommStreamConnection.h"

namespace detail {

// What every such element holds besides its own members; the callback is the
// element itself, or for a value its stream connection.
class KivBasCommElementLifeCycle {
public:
    KivBasCommElementLifeCycle(KivBasCommAssociativeMemory& root, KivBasCommElementType::Type type)
        : m_root(root), m_type(type)
    {
    }
    KivBasCommElementLifeCycle(const KivBasCommElementLifeCycle&) = delete;
    KivBasCommElementLifeCycle& operator=(const KivBasCommElementLifeCycle&) = delete;

    // Copies the path, initialises the stream connection and registers the
    // callback: 0 when the path is connected now, KIV_I_INITIALIZED_OFFLINE
    // when its server is not reachable yet. A failure leaves the element
    // uninitialised.
    int Initialize(const char* path, KivBasCommAssociativeMemoryConnectionUpdateCallback& callback);
    // Unregisters; only when that succeeded does withdraw run (the stream
    // connection still holds its connection) and the stream connection go.
    // 0 when not initialised.
    template <class Withdraw>
    int Destroy(KivBasCommAssociativeMemoryConnectionUpdateCallback& callback, Withdraw withdraw)
    {
        if (m_initialized == 0) {
            return KIV_OK;
        }
        const int result = m_root.UnregisterElement(m_stream.GetPath(), callback, m_type);
        if (KIV_FAILED(result)) {
            return result;
        }
        withdraw();
        m_stream.Destroy();
        m_initialized = 0;
        return KIV_OK;
    }
    int Destroy(KivBasCommAssociativeMemoryConnectionUpdateCallback& callback)
    {
        return Destroy(callback, [] {});
    }

    bool IsInitialized() const { return m_initialized != 0; }
    KivBasCommStreamConnection& Stream() { return m_stream; }
    const KivBasStringBase<char>& Path() const { return m_path; }

private:
    KivBasCommAssociativeMemory& m_root;
    KivBasCommElementType::Type m_type;
    KivBasCommStreamConnection m_stream;
    KivBasStringBase<char> m_path;
    unsigned char m_initialized = 0;
};

}  // namespace detail
