// One relay connection's SMTP dialogue: HELO once, then per queued mail MAIL
// FROM, every RCPT TO, DATA, the edited file with its dots doubled, the end
// of data and RSET. A reply is judged by its last line.
#pragma once

#include "base/KivBasFile.h"
#include "base/server/KivBasSrvRequest.h"
#include "base/server/KivBasSrvSyncEvent.h"
#include "tcpd/KivTcpDaemonMailSender.h"

#include <cstdint>

namespace detail {

// The last line of a whole reply at the start of text: its offset and
// length without its line end. False while the reply's last line has not
// come in full.
bool KivTcpdFindReplyEnd(const unsigned char* text, unsigned int length, unsigned int& lastLine,
                         unsigned int& lastLength);

// Copies mail bytes into target, doubling each "." at a line start (atLineStart
// says whether the bytes before ended a line, and is kept up to date), until
// the source is used up or the next byte would not fit. Returns the number of
// source bytes taken; written receives the bytes written.
unsigned int KivTcpdStuffDots(const unsigned char* source, unsigned int sourceLength, unsigned char* target,
                              unsigned int room, bool& atLineStart, unsigned int& written);

}  // namespace detail

class KivTcpDaemon::SmtpClientHandler : public KivBasSrvProtocolHandler, public KivTcpDaemon::TcpdMailSenderHandler {
public:
    // Replies and commands share one buffer of this size; a reply that does
    // not end within it closes the connection.
    static constexpr unsigned int BUFFER_CAPACITY = 4096;
    // The end of the data, sent after the file's last chunk.
    static constexpr const char* END_OF_DATA = "\r\n.\r\n";
    static constexpr unsigned int END_OF_DATA_LENGTH = 5;
    // A body chunk leaves room for the end of the data.
    static constexpr unsigned int CHUNK_CAPACITY = BUFFER_CAPACITY - END_OF_DATA_LENGTH;

    enum State : int {
        WAIT_GREETING = 1,
        HELO_SENT = 2,
        MAIL_SENT = 3,
        RCPT_SENT = 4,
        DATA_SENT = 5,
        BODY = 6,
        DOT_SENT = 7,
        RSET_SENT = 8,
    };

    // reconnectDelayMs: the wait before connecting, 0 for at once.
    SmtpClientHandler(TcpdMailSender* sender, int reconnectDelayMs);
    SmtpClientHandler(const SmtpClientHandler&) = delete;
    SmtpClientHandler& operator=(const SmtpClientHandler&) = delete;
    ~SmtpClientHandler() override = default;

    // The wake-up event, not set.
    int Create();

    int Schedule(KivBasSrvRequest* request) override;
    void BeforeDestruction(int code) override;
    void WakeUp() override;

private:
    // A failed request: the first one of a connection logs its end, at
    // ERROR unless the relay's stop closed it.
    void LogRequestFailure(int result);
    // Whether the next server ended the connection while it was idle.
    bool IdleConnectionEnded();
    void StartConnect();
    void HandleConnectRequest();
    void HandleNewMail();
    void ReadReply();
    // A reply read in part: more is read until its last line is in.
    void ReadMore();
    void ContinueReply();
    void HandleReply(const char* line, unsigned int length);
    // A reply other than expected: the mail in hand is reported refused
    // (unless the server closes with 421) and the connection closes.
    void Refuse(const char* line, unsigned int length);
    // The queue's first mail, or a wait for one. afterRset chooses the
    // failure texts.
    void TakeNextMail(bool afterRset);
    void SendNextRecipient();
    void SendNextChunk();
    int ReadNextChunk(bool& done);
    // The mail in hand is over: its outcome goes to the queue.
    void ReportMail(int result);
    // The connection ends with a mail in hand: one the server accepted is
    // reported now; one whose end of data went out without a reply fails if
    // its session gave up or the wait ran out; any other stays first in the
    // queue for the next connection.
    void EndMailInHand();
    // The end of the data may go out unless the mail was withdrawn.
    bool MayEndData();

    int PutLine(const KivBasStringBase<char>& line);
    void Send(const char* command, State next);
    void Write();
    // Logs the code with format (one %x) and closes.
    void Fail(const char* format, int code);
    void Close() { GetConnection()->Close(KIV_OK); }

    TcpdMailSender* m_sender;
    KivTcpDaemon* m_owner;
    KivBasFile m_file;
    MailPointer m_mail;
    // A mail was taken from the queue and not yet reported.
    bool m_mailInHand = false;
    // The server accepted the mail in hand: it is reported once RSET is
    // written, off the way of the next mail's dialogue.
    bool m_acceptedUnreported = false;
    // The wait for the reply to the end of the data ran out.
    bool m_finalReplyExpired = false;
    // The connection's end was logged.
    bool m_endLogged = false;
    unsigned int m_nextRecipient = 0;
    uint64_t m_offset = 0;
    bool m_atLineStart = true;
    unsigned char m_buffer[BUFFER_CAPACITY];
    unsigned int m_length = 0;
    State m_state = WAIT_GREETING;
    KivBasSrvRequest m_readRequest;
    KivBasSrvRequest m_writeRequest;
    KivBasSrvRequest m_eventRequest;
    KivBasSrvRequest m_connectRequest;
    // Bounds the wait for the reply to the end of the data.
    KivBasSrvRequest m_finalReplyTimer;
    KivBasSrvSyncEvent m_wakeUp;
    int m_reconnectDelayMs;
};
