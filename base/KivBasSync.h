// The synchronisation objects in one include: the waitable base, events,
// recursive mutexes and critical sections.
#pragma once

#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"
#include "base/KivBasSyncWaitable.h"
