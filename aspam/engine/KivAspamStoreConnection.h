// Reaching the store root from the engine and from the configuration
// stand-in: connecting a store client and writing one value, each with a
// bounded wait, since the client connects in the background.
#pragma once

#include "base/KivBasResult.h"
#include "base/KivBasTime.h"
#include "base/comm/Kiv8CommRootConnectionParameters.h"
#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommAssociativeMemoryKey.h"
#include "base/comm/KivBasCommAssociativeMemoryValue.h"

// The store client's answer while it is not connected.
constexpr int KIV_E_ASPAM_STORE_NOT_CONNECTED = static_cast<int>(0xE0018EF3u);
// How long a process waits for the store root to answer before it goes on
// without it: a local pipe answers in milliseconds.
constexpr unsigned int KIV_ASPAM_STORE_CONNECT_TIMEOUT_MS = 2000;
// Steps in which that wait looks at the connection.
constexpr int KIV_ASPAM_STORE_CONNECT_STEP_MS = 5;

namespace detail {

// True once the element's server is reachable, false when the wait ran out.
template <class Element>
bool KivAspamAwaitConnected(Element& element)
{
    const unsigned int start = KivGetTimestamp();
    while (!element.IsConnected()) {
        if (KivGetTimestamp() - start >= KIV_ASPAM_STORE_CONNECT_TIMEOUT_MS) {
            return false;
        }
        KivSleep(KIV_ASPAM_STORE_CONNECT_STEP_MS);
    }
    return true;
}

}  // namespace detail

// Connects store to the store root unless it is connected. A root that does
// not answer in time leaves the client stopped: KIV_E_ASPAM_STORE_NOT_CONNECTED.
inline int KivAspamConnectStore(KivBasCommAssociativeMemory& store)
{
    if (store.Initialized()) {
        return KIV_OK;
    }
    const KivBasCommConnectionParameters* root = Kiv8CommRootConnectionParameters::GetConnectionParameters();
    if (root == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    int r = store.Initialize(*root);
    if (r < 0) {
        return r;
    }
    {
        // Every path the engine uses lies below the root's Config or Components keys.
        KivBasCommAssociativeMemoryKey probe(store);
        r = probe.Initialize("/Config");
        if (r >= 0 && detail::KivAspamAwaitConnected(probe)) {
            return KIV_OK;
        }
    }
    store.Destroy();
    return r < 0 ? r : KIV_E_ASPAM_STORE_NOT_CONNECTED;
}

// Opens the value at path on a connected client and hands it to write once
// it is reachable; the writer's result, or why the value could not be had.
template <class Write>
int KivAspamWriteStoreValue(KivBasCommAssociativeMemory& store, const char* path, const Write& write)
{
    KivBasCommAssociativeMemoryValue value(store);
    const int r = value.Initialize(path);
    if (r < 0) {
        return r;
    }
    if (!detail::KivAspamAwaitConnected(value)) {
        return KIV_E_NOT_CONNECTED;
    }
    return write(value);
}
