// The object that every stand-in module of this folder hands out through its
// GetKivObject: it tells which interface and which module created it, and is
// released through Release like every object the factory's modules create.
#pragma once

#include "base/KivBasGuid.h"

class IKivStandInObject {
public:
    // Deletes the object; returns 0.
    virtual int Release() = 0;
    // The interface the object was asked for.
    virtual const KivBasGuid& GetInterfaceId() const = 0;
    // The module file name of the factory's table ("libkivcfg.so"); valid while
    // the module stays loaded.
    virtual const char* GetModuleName() const = 0;
    // The objects this load of the module has created so far, this one
    // included: a module loaded anew starts again at 1.
    virtual unsigned int GetCreationNumber() const = 0;

protected:
    ~IKivStandInObject() = default;
};
