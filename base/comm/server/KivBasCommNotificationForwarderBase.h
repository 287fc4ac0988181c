// The receiver of a creator's change notifications: one forwarder per client
// notification pipe, which queues each message for that pipe.
#pragma once

#include "base/KivBasSmartPointer.h"
#include "base/comm/KivBasCommNotPipeProtMessages.h"

// A change message, shared by every forwarder that queues it.
using KivBasCommNotificationMessagePointer = KivBasSmartPointer<KivBasCommNotPipeProtMessage>;

namespace detail {

class KivBasCommInternalNotificationMessageForwarderBase {
public:
    // Any thread, under the notifying creator's lock: only queue the message,
    // never call back into the creator.
    virtual void ForwardMessage(const KivBasCommNotificationMessagePointer& message) = 0;
    virtual ~KivBasCommInternalNotificationMessageForwarderBase() = default;
};

}  // namespace detail
