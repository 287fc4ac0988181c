// The client element of one key of the store: lists the key's sub-items and
// announces sub-items that its owner serves itself. Such creation registrations
// outlive the store connection: they are sent again at every reconnection.
#pragma once

#include "base/KivBasEnumerator.h"
#include "base/KivBasMap.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasSyncMutex.h"
#include "base/comm/KivBasCommElementLifeCycle.h"
#include "base/comm/KivBasCommKeySubItemCreationResultHandler.h"

// Registrations and cancels take the key's mutex and send their command while
// holding it; the connection callbacks come with the client mutex held and
// take the key's mutex after it. Result handlers run with the key's mutex
// held and must not register or cancel on the same key. Registrations made
// before Initialize wait offline and must come from one thread.
class KivBasCommAssociativeMemoryKey : public detail::KivBasCommAssociativeMemoryConnectionUpdateCallback {
public:
    using NamesEnumerator = KivBasSmartPointer<KivBasEnumerator<KivBasStringBase<char>>>;

    // One creation registration; its result is KIV_E_NOT_CONNECTED while the
    // item is not created on the server.
    struct OfflineElement {
        KivBasCommAssociativeMemorySubItemParameters subItem;
        detail::KivBasCommElementType::Type type = detail::KivBasCommElementType::Key;
        KivBasCommKeySubItemCreationResultHandler* handler = nullptr;
        int result = KIV_E_NOT_CONNECTED;
        KivBasStringBase<char> fullPath;
    };

    explicit KivBasCommAssociativeMemoryKey(KivBasCommAssociativeMemory& root);
    KivBasCommAssociativeMemoryKey(const KivBasCommAssociativeMemoryKey&) = delete;
    KivBasCommAssociativeMemoryKey& operator=(const KivBasCommAssociativeMemoryKey&) = delete;
    virtual ~KivBasCommAssociativeMemoryKey();

    // 0 when connected now, KIV_I_INITIALIZED_OFFLINE when the key's server is
    // not reachable yet.
    int Initialize(const char* path);
    bool IsInitialized() const { return m_element.IsInitialized(); }
    bool IsConnected() { return m_element.Stream().IsOnline(); }
    // Withdraws the created items when connected and drops every registration.
    int Destroy();

    // What the server holds now (registrations still offline are not listed).
    int GetKeyNamesEnumerator(NamesEnumerator& names);
    int GetValueNamesEnumerator(NamesEnumerator& names);
    int GetChannelNamesEnumerator(NamesEnumerator& names);
    int GetLockNamesEnumerator(NamesEnumerator& names);

    // 0, or KIV_I_KEY_REPLACED when the name was registered already (the new
    // registration replaces the old one, whose item is removed from the server
    // first when it was created there). While connected the creation is sent
    // at once: a refusal (KIV_E_ITEM_EXISTS) is returned and drops the
    // registration; any other outcome goes to the handler only.
    int RegisterSubkeyCreation(const KivBasCommAssociativeMemorySubItemParameters& subItem,
                               KivBasCommKeySubItemCreationResultHandler* handler);
    int RegisterValueCreation(const KivBasCommAssociativeMemorySubItemParameters& subItem,
                              KivBasCommKeySubItemCreationResultHandler* handler);
    int RegisterChannelCreation(const KivBasCommAssociativeMemorySubItemParameters& subItem,
                                KivBasCommKeySubItemCreationResultHandler* handler);
    int RegisterLockCreation(const KivBasCommAssociativeMemorySubItemParameters& subItem,
                             KivBasCommKeySubItemCreationResultHandler* handler);

    // Removes the registration; an item created on the server is removed there
    // too (that command's result is returned). KIV_E_NOT_REGISTERED for a name
    // that has no registration of this kind.
    int CancelSubkeyCreationRegistration(const char* name);
    int CancelValueCreationRegistration(const char* name);
    int CancelChannelCreationRegistration(const char* name);
    int CancelLockCreationRegistration(const char* name);

    // Replays every registration in name order.
    void ConnectionEstablished(const KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>& connection) override;
    // Withdraws the created items; the registrations stay for the next connection.
    void ConnectionClosed() override;

private:
    using ElementPointer = KivBasSmartPointer<OfflineElement>;

    int GetNamesEnumerator(NamesEnumerator& names, detail::KivBasCommElementType::Type type);
    int Register(const KivBasCommAssociativeMemorySubItemParameters& subItem,
                 KivBasCommKeySubItemCreationResultHandler* handler, detail::KivBasCommElementType::Type type);
    int CreateAndAddElement(ElementPointer& element, const KivBasCommAssociativeMemorySubItemParameters& subItem,
                            KivBasCommKeySubItemCreationResultHandler* handler,
                            detail::KivBasCommElementType::Type type);
    // Removes from the server the item of a registration about to be replaced.
    void WithdrawReplaced(const KivBasStringBase<char>& name);
    // Sends the element's creation and tells its handler.
    void CreateOnServer(OfflineElement& element);
    void RegisterAllSubElements();
    void UnregisterAllSubElements();
    int DisconnectAndRemoveElement(const char* name, detail::KivBasCommElementType::Type type);

    detail::KivBasCommElementLifeCycle m_element;
    KivBasMap<KivBasStringBase<char>, ElementPointer> m_offlineElements;
    KivBasSyncMutex m_mutex;
};
