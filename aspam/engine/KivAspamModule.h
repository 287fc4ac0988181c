// The functions of the engine module. Only GetKivObject is exported: its
// callers look nothing else up.
#pragma once

#include "aspam/engine/MailProcessor.h"
#include "base/KivBasGuid.h"

// For the engine interface: a new engine in *object and 0, or
// KIV_E_OUT_OF_MEMORY when none was made. Any other interface, or no place
// for the object, gives KIV_E_INVALID_ARG and leaves *object untouched.
extern "C" __attribute__((visibility("default"))) int GetKivObject(KivBasGuid interfaceId, void** object);

// A new engine in its initial state; the caller ends it with Release.
MailProcessor2* CreateMailProcessor();

// The module lock count, changed atomically; each gives the new count.
int LockModule();
int UnlockModule();
extern "C" int GetLockCount();
