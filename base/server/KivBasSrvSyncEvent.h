// The wake-up event of the poll loops: a non-blocking pipe whose read end is
// readable while the event is set, so that a loop can watch it beside sockets
// and any thread can wake the loop with a one-byte write.
#pragma once

#include "base/KivBasSyncEvent.h"

class KivBasSrvSyncEvent {
public:
    // The byte every Set writes; the event is set while one is unread.
    static constexpr char SET_BYTE = 'S';
    // Reset drains the pipe in chunks of this size.
    static constexpr unsigned int DRAIN_CHUNK = 16;

    KivBasSrvSyncEvent() = default;
    KivBasSrvSyncEvent(const KivBasSrvSyncEvent&) = delete;
    KivBasSrvSyncEvent& operator=(const KivBasSrvSyncEvent&) = delete;
    ~KivBasSrvSyncEvent() { Destroy(); }

    // Makes the pipe (close-on-exec, both ends non-blocking) and sets it when
    // initiallySet. The reset type is only recorded: the event always behaves
    // as a manual-reset event, since Wait never consumes and only Reset clears.
    int Create(KivBasSyncEvent::ResetType resetType, bool initiallySet);
    static int SetToNonBlocking(int descriptor);
    bool Initialized() const { return m_writeDescriptor != -1; }

    // Any thread; a one-byte pipe write is atomic, so setters need no lock.
    // A full pipe (EAGAIN) is reported as its errno code.
    int Set();
    // Drains every byte: 0 once empty, KIV_E_WAKEUP_PIPE_CLOSED when the write
    // end is gone, else the errno code.
    int Reset();
    // Waits until set (negative: without limit) without consuming: 0, or
    // KIV_W_TIMEOUT, or the errno code of a failed poll. An interrupted wait
    // keeps its total limit.
    int Wait(int timeoutMs);
    // Closes both ends; 0 also when there was nothing to close.
    int Destroy();

    KivBasSyncEvent::ResetType GetResetType() const { return m_resetType; }
    int GetReadDescriptor() const { return m_readDescriptor; }
    int GetWriteDescriptor() const { return m_writeDescriptor; }

private:
    KivBasSyncEvent::ResetType m_resetType = KivBasSyncEvent::ManualReset;
    int m_readDescriptor = -1;
    int m_writeDescriptor = -1;
};
