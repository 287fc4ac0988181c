// The SMTP transaction's envelope lines and its spool file.
#include "tcpd/frontends/TcpdSmtpEnvelope.h"

#include "tcpd/frontends/TcpdReplies.h"
#include "tcpd/frontends/TcpdRequestParser.h"

int TcpdSmtpEnvelope::SetSender(const char* line, unsigned int length)
{
    const int reply = TcpdCheckAddressLine(line, length, true);
    if (reply != TCPD_REPLY_OK)
        return reply;
    // The line is kept whole, keyword and CR LF included, so even the null path "<>" makes
    // HasSender true.
    return KIV_SUCCEEDED(m_sender.Assign(line, length)) ? TCPD_REPLY_OK : TCPD_REPLY_LOCAL_ERROR;
}

int TcpdSmtpEnvelope::AddRecipient(const char* line, unsigned int length)
{
    // The limit comes before the address check: with 100 recipients kept, the next line is refused
    // as one too many even if its address is bad too.
    if (m_recipients.GetSize() >= MAX_RECIPIENTS)
        return TCPD_REPLY_TOO_MANY_RECIPIENTS;
    const int reply = TcpdCheckAddressLine(line, length);
    if (reply != TCPD_REPLY_OK)
        return reply;
    KivBasStringBase<char> copy;
    if (KIV_FAILED(copy.Assign(line, length)) || KIV_FAILED(m_recipients.PushBack(copy)))
        return TCPD_REPLY_LOCAL_ERROR;
    return TCPD_REPLY_OK;
}

void TcpdSmtpEnvelope::CopyLines(KivBasStringBase<char>& sender,
                                 KivBasVector<KivBasStringBase<char>>& recipients) const
{
    if (KIV_FAILED(sender.Assign(m_sender)))
        sender.Clear();
    for (const KivBasStringBase<char>* line = m_recipients.Begin(); line != m_recipients.End(); ++line) {
        if (KIV_FAILED(recipients.PushBack(*line)))
            return;
    }
}

int TcpdSmtpEnvelope::AppendData(const char* data, unsigned int length, unsigned int& consumed)
{
    consumed = 0;
    // A byte held back from the last chunk may come out with this one: after a chunk that ends in
    // a bare CR and ".", the chunk "a" gives ".a", two bytes for one.
    int result = m_filtered.Resize(length + TcpdSmtpDataFilter::MAX_HELD_BYTES);
    if (KIV_FAILED(result))
        return result;
    unsigned int filteredLength = 0;
    // The filter runs even after a spool failure, since only it can find the end of the data. From
    // then on the caller gets KIV_OK and must ask HasDataFailed.
    m_dataComplete = m_filter.Filter(data, length, m_filtered.Begin(), consumed, filteredLength);
    if (m_dataFailed)
        return KIV_OK;
    result = WriteSpool(m_filtered.Begin(), filteredLength);
    if (KIV_FAILED(result))
        m_dataFailed = true;
    return result;
}

int TcpdSmtpEnvelope::WriteSpool(const char* data, unsigned int length)
{
    int result = KIV_OK;
    if (!m_spoolOpen) {
        result = m_spool.Create(static_cast<long long>(length));
        if (KIV_FAILED(result))
            return result;
        m_spoolOpen = true;
        m_allocatedSize = length;
    }
    if (length == 0)
        return KIV_OK;
    // Room is made before the write: a first chunk of 1000 bytes creates the file with 1000, a
    // second of 500 grows it to 1500 and goes to offset 1000.
    if (m_writtenSize + length > m_allocatedSize) {
        result = m_spool.Resize(static_cast<long long>(m_allocatedSize + length));
        if (KIV_FAILED(result))
            return result;
        m_allocatedSize += length;
    }
    unsigned int transferred = 0;
    result = m_spool.Write(static_cast<long long>(m_writtenSize), reinterpret_cast<const unsigned char*>(data),
                           length, &transferred);
    if (KIV_FAILED(result))
        return result;
    // A short write is a failure too, and the offset does not move.
    if (transferred != length)
        return KIV_E_NO_PROGRESS;
    m_writtenSize += length;
    return KIV_OK;
}

int TcpdSmtpEnvelope::CloseSpool(KivBasStringBase<char>& path)
{
    // A mail without data still gets its (empty) file.
    int result = m_spoolOpen ? KIV_OK : WriteSpool(nullptr, 0);
    if (KIV_SUCCEEDED(result))
        result = m_spool.GetFilePath(path);
    if (KIV_SUCCEEDED(result))
        result = m_spool.MoveTo(path.GetValue(), true);
    if (KIV_FAILED(result))
        return result;
    m_spoolOpen = false;
    return m_spool.Close();
}

void TcpdSmtpEnvelope::Clear()
{
    static_cast<void>(m_spool.Close());
    m_spoolOpen = false;
    m_sender.Clear();
    m_recipients.Clear();
    // Nothing else sets this offset back; left as it was, the next mail's first chunk would land
    // behind the old mail's length.
    m_writtenSize = 0;
    m_allocatedSize = 0;
    m_dataComplete = false;
    m_dataFailed = false;
    m_filter.Reset();
}
