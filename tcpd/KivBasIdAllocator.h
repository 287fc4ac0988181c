// The source of mail IDs: 32-bit numbers handed out in rising order, each
// unique while it is in use, so that a checker's reply names its mail.
#pragma once

#include "base/KivBasResult.h"
#include "base/KivBasSet.h"
#include "base/KivBasSyncMutex.h"

// Every ID but the last one handed out is in use.
constexpr int KIV_E_ID_EXHAUSTED = KIV_E_END_OF_STREAM;

class KivBasIdAllocator {
public:
    KivBasIdAllocator() = default;
    KivBasIdAllocator(const KivBasIdAllocator&) = delete;
    KivBasIdAllocator& operator=(const KivBasIdAllocator&) = delete;

    // Once, before the first Allocate.
    int Initialize();
    // The ID after the last one handed out that is not in use (after
    // 0xFFFFFFFF comes 0); KIV_E_ID_EXHAUSTED when none is free.
    int Allocate(unsigned int& id);
    // Frees the ID; an ID not in use changes nothing.
    void Release(unsigned int id);

protected:
    KivBasSet<unsigned int> usedIds;
    unsigned int lastId = 0;
    KivBasSyncMutex mutex;
};
