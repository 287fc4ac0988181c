// Mail IDs rise by one and skip IDs still in use, so a released ID comes back
// only after the counter has gone round the whole 32-bit range.
#include "tcpd/KivBasIdAllocator.h"

#include "base/server/KivBasSrvLockGuard.h"

int KivBasIdAllocator::Initialize() { return mutex.Create(false); }

int KivBasIdAllocator::Allocate(unsigned int& id)
{
    using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
    const Guard guard(mutex, Guard::MayFail);
    if (!guard.Held())
        return guard.Result();
    unsigned int candidate = lastId + 1;
    while (candidate != lastId && usedIds.Exists(candidate))
        ++candidate;
    if (candidate == lastId)
        return KIV_E_ID_EXHAUSTED;
    const int result = usedIds.Insert(candidate);
    if (KIV_FAILED(result))
        return result;
    lastId = candidate;
    id = candidate;
    return KIV_OK;
}

void KivBasIdAllocator::Release(unsigned int id)
{
    using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
    const Guard guard(mutex, Guard::MustAcquire);
    usedIds.Remove(id);
}
