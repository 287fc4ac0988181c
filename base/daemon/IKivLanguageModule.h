// The product's language module libkivlng.so as the daemons use it: loaded
// from a folder of language data, it turns detection names into the texts
// the product shows.
#pragma once

#include "base/KivBasStringBase.h"

class IKivLanguageModule {
public:
    // Reads the language data of folder. The two numbers select the data set;
    // the daemons pass 0 and 1.
    virtual int InitializeFromFolder(const char* folder, int reserved, int flags) = 0;
    // The shown text of a detection name; a negative result leaves text unset.
    virtual int TranslateDetectionName(const char* detection, KivBasStringBase<char>& text) = 0;
    // Deletes the object; returns 0.
    virtual int Release() = 0;

protected:
    ~IKivLanguageModule() = default;
};
