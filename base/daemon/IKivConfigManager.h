// The configuration manager of the product's module libkivcfg.so as the
// engine uses it: versioned roots of values, each root held per instance.
// Objects of both interfaces are released by deleting them.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"

// The value kind GetValueType reports for a bool value; any other is text.
constexpr int KIV_CONFIG_VALUE_BOOL = 1;

// One version of one root instance.
class IKivConfig {
public:
    virtual ~IKivConfig() = default;
    virtual int GetValueType(unsigned int id, int& type) = 0;
    virtual int GetValueName(unsigned int id, KivBasStringBase<char>& name) = 0;
    // The version in which the value last changed.
    virtual int GetValueVersion(unsigned int id, unsigned long long& version) = 0;
    virtual int GetValueIds(KivBasVector<unsigned int>& ids) = 0;
    virtual int GetString(unsigned int id, KivBasStringBase<char>& value) = 0;
    virtual int GetBool(unsigned int id, bool& value) = 0;
    virtual int GetInt(unsigned int id, int& value) = 0;
    virtual int GetStringList(unsigned int id, KivBasVector<KivBasStringBase<char>>& values) = 0;
    virtual int SetStringList(unsigned int id, const KivBasVector<KivBasStringBase<char>>& values) = 0;
    // Stores the section as the instance's new version; the arguments are 0.
    virtual int Save(unsigned int reserved1, unsigned int reserved2, unsigned int reserved3) = 0;
};

class IKivConfigManager {
public:
    virtual ~IKivConfigManager() = default;
    // The stored versions of a root instance, oldest first.
    virtual int GetVersionList(unsigned int root, unsigned int instance, KivBasVector<unsigned long long>& versions) = 0;
    // The newest version of a root instance.
    virtual int OpenRoot(unsigned int root, unsigned int instance, IKivConfig*& section) = 0;
    virtual int OpenRootVersion(unsigned int root, unsigned int instance, unsigned long long version,
                                IKivConfig*& section) = 0;
    virtual int GetRootVersion(unsigned int root, unsigned long long& version) = 0;
};

// Roots and values the engine reads.
constexpr unsigned int KIV_CONFIG_ROOT_ANTISPAM_OPTIONS = 0x00EE89C1u;
constexpr unsigned int KIV_CONFIG_ROOT_ADDRESS_LISTS = 0xABEF2CC3u;
constexpr unsigned int KIV_CONFIG_ROOT_UPDATE = 0x98253578u;
constexpr unsigned int KIV_CONFIG_BLACK_LIST = 0x87116872u;
constexpr unsigned int KIV_CONFIG_WHITE_LIST = 0x7700A393u;
constexpr unsigned int KIV_CONFIG_PROXY_MODE = 0x643E0034u;
constexpr unsigned int KIV_CONFIG_PROXY_TYPE = 0x7F2A10B6u;
constexpr unsigned int KIV_CONFIG_PROXY_SERVER = 0x440C64E4u;
constexpr unsigned int KIV_CONFIG_PROXY_PORT = 0xB0651A53u;
constexpr unsigned int KIV_CONFIG_PROXY_USE_LOGIN = 0xAC93C567u;
constexpr unsigned int KIV_CONFIG_PROXY_LOGIN = 0xCA4BB182u;
constexpr unsigned int KIV_CONFIG_PROXY_PASSWORD = 0xF150AB7Du;
// The host name of the rules server, a string of the update root.
constexpr unsigned int KIV_CONFIG_RULES_HOST = 0x5C1E0A42u;
