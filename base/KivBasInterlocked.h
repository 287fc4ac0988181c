// Interlocked operations: the atomic read-modify-write steps under every
// reference count and singleton state word. All are full barriers. The
// compare-exchange argument order is destination, new value, expected value.
#pragma once

// *p += 1; returns the new value (0x7FFFFFFF wraps to the minimum).
inline int KivBasSyncInterlockedIncrement(int volatile* p)
{
    return static_cast<int>(__atomic_add_fetch(reinterpret_cast<unsigned int volatile*>(p), 1u, __ATOMIC_SEQ_CST));
}

// *p -= 1; returns the new value.
inline int KivBasSyncInterlockedDecrement(int volatile* p)
{
    return static_cast<int>(__atomic_sub_fetch(reinterpret_cast<unsigned int volatile*>(p), 1u, __ATOMIC_SEQ_CST));
}

// If *p equals comparand, *p = exchange; returns the value found in *p either way.
inline int KivBasSyncInterlockedCompareExchange(int volatile* p, int exchange, int comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// The value of *p, read atomically: the read that may meet other threads'
// interlocked writes of the same word.
inline int KivBasSyncInterlockedRead(int const volatile* p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

// *p = value; returns the old value.
inline int KivBasSyncInterlockedExchange(int volatile* p, int value)
{
    int seen = __atomic_load_n(p, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(p, &seen, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return seen;
}

inline void* KivBasSyncInterlockedVoidPointerCompareExchange(void* volatile* p, void* exchange, void* comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

inline void* KivBasSyncInterlockedVoidPointerExchange(void* volatile* p, void* value)
{
    void* seen = __atomic_load_n(p, __ATOMIC_SEQ_CST);
    while (!__atomic_compare_exchange_n(p, &seen, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return seen;
}
