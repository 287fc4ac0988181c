// What the stand-in modules share: the answer of a module's GetKivObject for
// the interfaces it serves.
#pragma once

#include "base/KivBasGuid.h"

namespace detail {

// Creates an IKivStandInObject when interfaceId is one of the count served
// interfaces and stores it in *object: 0, or KIV_E_OUT_OF_MEMORY with *object
// null. Any other interface gives KIV_E_INVALID_ARG and leaves *object
// untouched; a null object pointer gives KIV_E_INVALID_ARG.
int KivStandInGetObject(const char* moduleName, const KivBasGuid* const* served, unsigned int count,
                        const KivBasGuid& interfaceId, void** object);

// Counts an object the module made itself (not a stand-in object); returns
// its creation number.
unsigned int KivStandInCountCreation();

}  // namespace detail

// Every stand-in module exports its entry point, and nothing else, with this.
#define KIV_MODULE_ENTRY_POINT extern "C" __attribute__((visibility("default")))
