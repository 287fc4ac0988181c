// Keeps one creator registered with a store server for as long as the
// registration lives: it remembers the server and the name, and undoes the
// registration when asked or when it is destroyed.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/comm/server/KivBasCommAssociativeMemoryServer.h"

namespace detail {
// The pair of server operations that registers and unregisters one kind of creator.
template <class Creator>
struct KivBasCommCreatorRegistry;

template <>
struct KivBasCommCreatorRegistry<KivBasCommAssociativeMemoryKeyCreatorBase> {
    static constexpr auto Register = &KivBasCommAssociativeMemoryServer::RegisterKeyCreator;
    static constexpr auto Unregister = &KivBasCommAssociativeMemoryServer::UnregisterKeyCreator;
};
template <>
struct KivBasCommCreatorRegistry<KivBasCommAssociativeMemoryValueCreatorBase> {
    static constexpr auto Register = &KivBasCommAssociativeMemoryServer::RegisterValueCreator;
    static constexpr auto Unregister = &KivBasCommAssociativeMemoryServer::UnregisterValueCreator;
};
template <>
struct KivBasCommCreatorRegistry<KivBasCommAssociativeMemoryChannelCreatorBase> {
    static constexpr auto Register = &KivBasCommAssociativeMemoryServer::RegisterChannelCreator;
    static constexpr auto Unregister = &KivBasCommAssociativeMemoryServer::UnregisterChannelCreator;
};
template <>
struct KivBasCommCreatorRegistry<KivBasCommAssociativeMemoryLockCreatorBase> {
    static constexpr auto Register = &KivBasCommAssociativeMemoryServer::RegisterLockCreator;
    static constexpr auto Unregister = &KivBasCommAssociativeMemoryServer::UnregisterLockCreator;
};
}  // namespace detail

template <class Creator>
class KivBasCommAssociativeMemoryCreatorRegistration {
public:
    KivBasCommAssociativeMemoryCreatorRegistration() = default;
    KivBasCommAssociativeMemoryCreatorRegistration(const KivBasCommAssociativeMemoryCreatorRegistration&) = delete;
    KivBasCommAssociativeMemoryCreatorRegistration& operator=(const KivBasCommAssociativeMemoryCreatorRegistration&) =
        delete;
    ~KivBasCommAssociativeMemoryCreatorRegistration()
    {
        if (IsRegistered())
            Unregister();
    }

    // Called once, after the creator is initialised; a refused registration
    // leaves nothing remembered.
    int Register(KivBasCommAssociativeMemoryServer* server, const KivBasStringBase<char>& name, Creator* creator)
    {
        KivBasStringBase<char> copy;
        int result = copy.Assign(name);
        if (KIV_FAILED(result))
            return result;
        result = (server->*detail::KivBasCommCreatorRegistry<Creator>::Register)(copy.GetValue(), creator);
        if (KIV_FAILED(result))
            return result;
        m_server = server;
        m_name.Swap(copy);
        return result;
    }

    // Only while registered.
    int Unregister()
    {
        const int result = (m_server->*detail::KivBasCommCreatorRegistry<Creator>::Unregister)(m_name.GetValue());
        m_server = nullptr;
        m_name.Clear();
        return result;
    }

    bool IsRegistered() const { return m_server != nullptr; }

private:
    KivBasCommAssociativeMemoryServer* m_server = nullptr;
    KivBasStringBase<char> m_name;
};
