// The registry interface of a store server: which creator object serves each
// full path of the keys, values, channels and locks it holds.
#pragma once

class KivBasCommAssociativeMemoryKeyCreatorBase;
class KivBasCommAssociativeMemoryValueCreatorBase;
class KivBasCommAssociativeMemoryChannelCreatorBase;
class KivBasCommAssociativeMemoryLockCreatorBase;

// Names match whole paths, byte for byte. Creators are not owned: whoever
// registers one unregisters it before destroying it.
class KivBasCommAssociativeMemoryServer {
public:
    // 0 for a new name, KIV_I_KEY_REPLACED when the name now names this creator
    // instead of another, KIV_E_OUT_OF_MEMORY.
    virtual int RegisterKeyCreator(const char* name, KivBasCommAssociativeMemoryKeyCreatorBase* creator) = 0;
    virtual int RegisterValueCreator(const char* name, KivBasCommAssociativeMemoryValueCreatorBase* creator) = 0;
    virtual int RegisterChannelCreator(const char* name, KivBasCommAssociativeMemoryChannelCreatorBase* creator) = 0;
    virtual int RegisterLockCreator(const char* name, KivBasCommAssociativeMemoryLockCreatorBase* creator) = 0;
    // 0 also for a name that is not registered.
    virtual int UnregisterKeyCreator(const char* name) = 0;
    virtual int UnregisterValueCreator(const char* name) = 0;
    virtual int UnregisterChannelCreator(const char* name) = 0;
    virtual int UnregisterLockCreator(const char* name) = 0;
    // The creator registered under the name, or null.
    virtual KivBasCommAssociativeMemoryKeyCreatorBase* GetKeyCreator(const char* name) = 0;
    virtual KivBasCommAssociativeMemoryValueCreatorBase* GetValueCreator(const char* name) = 0;
    virtual KivBasCommAssociativeMemoryChannelCreatorBase* GetChannelCreator(const char* name) = 0;
    virtual KivBasCommAssociativeMemoryLockCreatorBase* GetLockCreator(const char* name) = 0;

protected:
    ~KivBasCommAssociativeMemoryServer() = default;
};
