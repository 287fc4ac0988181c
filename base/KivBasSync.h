// The synchronisation objects in one include: the waitable base, events,
// recursive mutexes, critical sections and wait sets.
#pragma once

#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMultipleWaitHandler.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasSyncWaitable.h"
