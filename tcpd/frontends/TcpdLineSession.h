// The session plumbing that the SMTP proxy and the scan port share: one
// buffer for each read and each reply, reads of the receive size (with an
// optional idle limit), command lines gathered across reads, replies written
// with a given request, event waits, closing, and the logging of failures.
#pragma once

#include "base/KivBasVector.h"
#include "base/server/KivBasSrvConnectionInterfaces.h"
#include "base/server/KivBasSrvRequest.h"
#include "base/server/KivBasSrvSyncEvent.h"
#include "tcpd/frontends/TcpdLineAssembler.h"
#include "tcpd/frontends/TcpdTextLog.h"

class TcpdLineSession : public KivBasSrvProtocolHandler {
public:
    // The wait or idle time that means no limit.
    static constexpr int WAIT_FOREVER = -1;

    // A session that is closing closes; the connection's start goes to
    // OnConnected; a request that failed to OnRequestFailed, then the
    // session closes; any other to OnRequestDone.
    int Schedule(KivBasSrvRequest* request) override;
    // Loop thread only: whether the client closed its connection or shut
    // its sending side (end of file or reset on the socket). Nothing is
    // read: bytes the session has still to read are no end, and those it
    // holds already tell nothing. False when it cannot be told.
    bool ClientHasLeft();

protected:
    // Request statuses of this severity are failures of the connection;
    // warnings such as a timed-out wait go on to OnRequestDone.
    static constexpr unsigned int ERROR_SEVERITY = 0xC0000000u;

    // maxLineLength: the longest command line, its LF included.
    explicit TcpdLineSession(unsigned int maxLineLength) : m_lines(maxLineLength) {}

    virtual void OnConnected() = 0;
    // Logs the failure; the session closes after it.
    virtual void OnRequestFailed(int status) = 0;
    virtual void OnRequestDone(KivBasSrvRequest* request) = 0;

    // Reads up to m_receiveSize bytes into the buffer with m_readRequest, and
    // starts m_idleTimer unless the idle time is WAIT_FOREVER. Closes on
    // failure.
    void ScheduleRead();
    // The idle timer of a read that came in stops.
    void StopIdleTimer();
    // Keeps the bytes that m_readRequest read behind the pending lines;
    // false (closed) without memory.
    bool TakeRead();
    // The next pending line into line: KIV_OK, KIV_I_NO_MORE_ITEMS, or a
    // failure (closed then).
    int NextLine(KivBasStringBase<char>& line, bool& tooLong);
    // Writes the text with request; the text is copied into the buffer unless
    // it is the buffer's content already. Closes on failure.
    void SendText(const char* text, unsigned int length, KivBasSrvRequest& request);
    // Writes the fixed reply with request.
    void SendReply(int replyId, KivBasSrvRequest& request);
    // Waits on event with request for at most milliseconds (WAIT_FOREVER:
    // no limit). Closes on failure.
    void ScheduleWait(KivBasSrvRequest& request, KivBasSrvSyncEvent& event, int milliseconds);
    // Logs a failed operation on the session's buffers and closes.
    void FailBuffer(int result);
    void Close();
    void Log(int level, unsigned int line, const char* format, ...) __attribute__((format(printf, 4, 5)));

    // The next request the loop hands over closes the session.
    bool m_closing = false;
    KivBasSrvRequest m_readRequest;
    KivBasSrvRequest m_writeRequest;
    KivBasSrvRequest m_idleTimer;
    // The greeting, then each read, then each reply.
    KivBasVector<char> m_buffer;
    int m_receiveSize = 0;
    int m_readIdleTime = WAIT_FOREVER;
    TcpdLineAssembler m_lines;
    TcpdTextLog m_log;
};
