// The record that names how a store item (or the store root) is served: the
// connection type and, for the pipe connections that alone travel, the pipe on
// which the serving store server listens.
#pragma once

#include "base/KivBasElement.h"
#include "base/KivBasPersistent.h"
#include "base/KivBasStringBase.h"

// Stored as the type byte, then for a pipe its name as a string value. Loads
// are all or nothing. Two records order and compare by their pipe names alone,
// so records that differ only in type or key name are one key of a map.
class KivBasCommConnectionParameters : public KivBasPersistent {
public:
    enum ConnectionType : int {
        ConnectionTypeNone = 0,
        ConnectionTypePipe = 1,
        ConnectionTypeSocket = 2,
        ConnectionTypeRegistry = 3,
    };

    KivBasCommConnectionParameters() = default;
    ~KivBasCommConnectionParameters() override;
    KivBasCommConnectionParameters(const KivBasCommConnectionParameters&) = delete;
    KivBasCommConnectionParameters& operator=(const KivBasCommConnectionParameters&) = delete;

    // Type none, both names emptied.
    void Clear();
    // Clears, then a pipe connection with this name; the name copy's result.
    int SetPipeConnection(const char* name);
    // Clears, then a socket connection.
    int SetSocketConnection();
    // Clears, then a registry connection with this key name; the copy's result.
    int SetRegistryConnection(const char* keyName);

    ConnectionType GetConnectionType() const { return m_type; }
    bool IsPipeConnection() const { return m_type == ConnectionTypePipe; }
    bool IsSocketConnection() const { return m_type == ConnectionTypeSocket; }
    bool IsRegistryConnection() const { return m_type == ConnectionTypeRegistry; }
    const KivBasStringBase<char>& GetPipeConnectionPipeName() const { return m_pipeName; }
    const KivBasStringBase<char>& GetRegistryConnectionRegistryKeyName() const { return m_registryKeyName; }

    // Copies all fields; on failure (KIV_E_OUT_OF_MEMORY) the record is unchanged.
    int Assign(const KivBasCommConnectionParameters& other);
    void Swap(KivBasCommConnectionParameters& other);

    // Any type but pipe fails with KIV_E_NOT_SUPPORTED after its type byte.
    int Store(KivBasStream& stream) const override;
    // Types 2 and 3 fail with KIV_E_NOT_SUPPORTED, any other but 1 with
    // KIV_E_UNKNOWN_CONNECTION_KIND.
    int Load(KivBasStream& stream) override;

    bool operator<(const KivBasCommConnectionParameters& other) const { return m_pipeName < other.m_pipeName; }
    bool operator==(const KivBasCommConnectionParameters& other) const { return m_pipeName == other.m_pipeName; }

private:
    ConnectionType m_type = ConnectionTypeNone;
    KivBasStringBase<char> m_pipeName;
    KivBasStringBase<char> m_registryKeyName;
};

// Copied through Assign, moved by Swap; construction cannot fail.
template <>
struct KivBasElementTraits<KivBasCommConnectionParameters>
    : KivBasElementTags<KivBasAssignMethodCopyTypeTag, KivBasCopyCanFailTag, KivBasCopyableOneByOneValueTag,
                        KivBasMoveableBySwapValueTag, KivBasConstructionDoesNotFailTag> {};
