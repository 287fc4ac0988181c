// The records that describe store items: access-control lists, sub-item entries
// and maps, and the parameters of keys, values and channels. Their persistent
// forms are the payload of the store and notification protocols.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivBasPersistentMap.h"
#include "base/KivBasSecurityDescriptor.h"
#include "base/comm/KivBasCommConnectionParameters.h"

// Every Load below reads into a fresh record and takes it only when all fields
// were read, so a failed load leaves the record as it was.

// The rights on an item: a count, then each entry's entity and rights as their
// low 8 bits. Access flags do not travel; loaded entries have 0.
class KivBasCommAssociativeMemoryAccessControlListParameters : public KivBasPersistent {
public:
    // Most entries a load accepts: far beyond any list a server builds.
    static constexpr unsigned int MAX_ENTRIES = 0x10000u;
    // Bytes one entry takes on the stream.
    static constexpr unsigned int ENTRY_BYTES = 2u;

    ~KivBasCommAssociativeMemoryAccessControlListParameters() override;

    // Takes a descriptor built from the entries only when building succeeds.
    int Initialize(const KivBasSecurityDescriptor::EntryVector& entries);
    const KivBasSecurityDescriptor& GetSecurityDescriptor() const { return m_descriptor; }
    int Assign(const KivBasCommAssociativeMemoryAccessControlListParameters& other);
    void Swap(KivBasCommAssociativeMemoryAccessControlListParameters& other) { m_descriptor.Swap(other.m_descriptor); }

    int Store(KivBasStream& stream) const override;
    int Load(KivBasStream& stream) override;

private:
    KivBasSecurityDescriptor m_descriptor;
};

// One child of a key: its own name and the server that serves it.
class KivBasCommAssociativeMemorySubItemParameters : public KivBasPersistent {
public:
    ~KivBasCommAssociativeMemorySubItemParameters() override;

    const KivBasStringBase<char>& GetName() const { return m_name; }
    const KivBasCommConnectionParameters& GetConnectionParameters() const { return m_connection; }

    int Assign(const KivBasCommAssociativeMemorySubItemParameters& other);
    int Assign(const char* name, const KivBasCommConnectionParameters& connection);
    void Swap(KivBasCommAssociativeMemorySubItemParameters& other);

    int Store(KivBasStream& stream) const override;
    int Load(KivBasStream& stream) override;

private:
    KivBasStringBase<char> m_name;
    KivBasCommConnectionParameters m_connection;
};

// The children of one kind of a key, by name in unsigned byte order.
using KivBasCommAssociativeMemorySubItemMap = KivBasMap<KivBasPersistentString, KivBasCommConnectionParameters>;
class KivBasCommAssociativeMemorySubItemParametersMap
    : public KivBasPersistentMap<KivBasPersistentString, KivBasCommConnectionParameters,
                                 KivBasCommAssociativeMemorySubItemMap> {};

// Everything a client knows of a key. The locks flag is not stored: it selects
// whether the locks map is part of the stored form (protocol version 2 on), and
// whoever stores or loads the record sets it first.
class KivBasCommAssociativeMemoryKeyParameters : public KivBasPersistent {
public:
    ~KivBasCommAssociativeMemoryKeyParameters() override;

    const KivBasCommAssociativeMemoryAccessControlListParameters& GetAccessControlListParameters() const { return m_acl; }
    int SetAccessControlListParameters(const KivBasCommAssociativeMemoryAccessControlListParameters& acl);
    const KivBasCommAssociativeMemorySubItemParametersMap& GetSubKeys() const { return m_subKeys; }
    const KivBasCommAssociativeMemorySubItemParametersMap& GetValues() const { return m_values; }
    const KivBasCommAssociativeMemorySubItemParametersMap& GetChannels() const { return m_channels; }
    const KivBasCommAssociativeMemorySubItemParametersMap& GetLocks() const { return m_locks; }
    int SetSubKeys(const KivBasCommAssociativeMemorySubItemParametersMap& map) { return m_subKeys.Assign(map); }
    int SetValues(const KivBasCommAssociativeMemorySubItemParametersMap& map) { return m_values.Assign(map); }
    int SetChannels(const KivBasCommAssociativeMemorySubItemParametersMap& map) { return m_channels.Assign(map); }
    int SetLocks(const KivBasCommAssociativeMemorySubItemParametersMap& map) { return m_locks.Assign(map); }
    bool GetLocksIncluded() const { return m_locksIncluded; }
    void SetLocksIncluded(bool included) { m_locksIncluded = included; }

    int Assign(const KivBasCommAssociativeMemoryKeyParameters& other);
    void Swap(KivBasCommAssociativeMemoryKeyParameters& other);

    int Store(KivBasStream& stream) const override;
    int Load(KivBasStream& stream) override;

private:
    KivBasCommAssociativeMemoryAccessControlListParameters m_acl;
    KivBasCommAssociativeMemorySubItemParametersMap m_subKeys;
    KivBasCommAssociativeMemorySubItemParametersMap m_values;
    KivBasCommAssociativeMemorySubItemParametersMap m_channels;
    KivBasCommAssociativeMemorySubItemParametersMap m_locks;
    bool m_locksIncluded = false;
};

// Chosen by the server that creates the item and carried unchanged.
using KivBasCommAssociativeMemoryValueType = int;
using KivBasCommAssociativeMemoryChannelType = int;

// A value's rights and type; its content travels with the value-data commands.
class KivBasCommAssociativeMemoryValueParameters : public KivBasPersistent {
public:
    ~KivBasCommAssociativeMemoryValueParameters() override;

    const KivBasCommAssociativeMemoryAccessControlListParameters& GetAccessControlListParameters() const { return m_acl; }
    int SetAccessControlListParameters(const KivBasCommAssociativeMemoryAccessControlListParameters& acl);
    KivBasCommAssociativeMemoryValueType GetType() const { return m_type; }
    void SetType(KivBasCommAssociativeMemoryValueType type) { m_type = type; }

    int Assign(const KivBasCommAssociativeMemoryValueParameters& other);
    void Swap(KivBasCommAssociativeMemoryValueParameters& other);

    int Store(KivBasStream& stream) const override;
    int Load(KivBasStream& stream) override;

private:
    KivBasCommAssociativeMemoryAccessControlListParameters m_acl;
    KivBasCommAssociativeMemoryValueType m_type = 0;
};

// A channel's rights, type and the pipe on which its owner accepts connections.
class KivBasCommAssociativeMemoryChannelParameters : public KivBasPersistent {
public:
    ~KivBasCommAssociativeMemoryChannelParameters() override;

    const KivBasCommAssociativeMemoryAccessControlListParameters& GetAccessControlListParameters() const { return m_acl; }
    int SetAccessControlListParameters(const KivBasCommAssociativeMemoryAccessControlListParameters& acl);
    KivBasCommAssociativeMemoryChannelType GetType() const { return m_type; }
    void SetType(KivBasCommAssociativeMemoryChannelType type) { m_type = type; }
    const KivBasStringBase<char>& GetPipeName() const { return m_pipeName; }
    int SetPipeName(const char* name) { return m_pipeName.Assign(name); }

    int Assign(const KivBasCommAssociativeMemoryChannelParameters& other);
    void Swap(KivBasCommAssociativeMemoryChannelParameters& other);

    int Store(KivBasStream& stream) const override;
    int Load(KivBasStream& stream) override;

private:
    KivBasCommAssociativeMemoryAccessControlListParameters m_acl;
    KivBasCommAssociativeMemoryChannelType m_type = 0;
    KivBasStringBase<char> m_pipeName;
};
