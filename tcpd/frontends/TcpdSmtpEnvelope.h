// The current transaction of an SMTP session: the sender and recipient lines
// as received (the relay replays them) and the spool file that takes the mail
// data chunk by chunk.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"
#include "base/daemon/KivBasVirtualFile.h"
#include "tcpd/frontends/TcpdSmtpDataFilter.h"

class TcpdSmtpEnvelope {
public:
    // Recipients of one mail.
    static constexpr unsigned int MAX_RECIPIENTS = 100;

    TcpdSmtpEnvelope() = default;
    TcpdSmtpEnvelope(const TcpdSmtpEnvelope&) = delete;
    TcpdSmtpEnvelope& operator=(const TcpdSmtpEnvelope&) = delete;

    // Checks a whole MAIL FROM line and keeps it when it passes; the reply id.
    int SetSender(const char* line, unsigned int length);
    // The reply id: TCPD_REPLY_TOO_MANY_RECIPIENTS past the limit, the
    // address check's refusal, TCPD_REPLY_LOCAL_ERROR when the line cannot be
    // kept, else TCPD_REPLY_OK.
    int AddRecipient(const char* line, unsigned int length);

    bool HasSender() const { return !m_sender.IsEmpty(); }
    unsigned int GetRecipientCount() const { return m_recipients.GetSize(); }
    // Copies of the lines; a copy that fails leaves that part shorter.
    void CopyLines(KivBasStringBase<char>& sender, KivBasVector<KivBasStringBase<char>>& recipients) const;

    // Starts a mail's data.
    void BeginData() { m_filter.Reset(); }
    // Spools one received chunk. consumed: the bytes that belonged to the data
    // (fewer than length when it ended inside; the rest are commands). After
    // a spool failure the rest of the data is still read to its end but no
    // longer written: that mail cannot go on. Any other failure (no memory to
    // filter the chunk) leaves the end of the data unknown.
    int AppendData(const char* data, unsigned int length, unsigned int& consumed);
    bool IsDataComplete() const { return m_dataComplete; }
    bool HasDataFailed() const { return m_dataFailed; }

    // Makes the spool permanent under its temporary path and closes it: the
    // mail's input file.
    int CloseSpool(KivBasStringBase<char>& path);

    // Drops the transaction; an open spool goes with its file.
    void Clear();

private:
    int WriteSpool(const char* data, unsigned int length);

    KivBasStringBase<char> m_sender;
    KivBasVector<KivBasStringBase<char>> m_recipients;
    KivBasVirtualFile m_spool;
    bool m_spoolOpen = false;
    unsigned long long m_writtenSize = 0;
    unsigned long long m_allocatedSize = 0;
    bool m_dataComplete = false;
    bool m_dataFailed = false;
    TcpdSmtpDataFilter m_filter;
    // Filtered bytes of one chunk.
    KivBasVector<char> m_filtered;
};
