// The per-connection record of the milter: each message gets new temporary
// files, written strictly at their own positions.
#include "tcpd/frontends/TcpdMilterConnection.h"

#include <cstring>

#include "tcpd/frontends/TcpdResult.h"

namespace {

// The most one file write takes; longer pieces are written in turns.
constexpr size_t WRITE_PIECE = 1u << 30;

}  // namespace

int TcpdMilterConnection::Renew()
{
    m_recipients.Clear();
    m_mailPosition = 0;
    m_envelopePosition = 0;
    int result = m_mail.Create(INITIAL_FILE_SIZE);
    if (KIV_SUCCEEDED(result))
        result = m_envelope.Create(INITIAL_FILE_SIZE);
    if (KIV_FAILED(result)) {
        m_mail.Close();
        m_envelope.Close();
    }
    return result;
}

int TcpdMilterConnection::Write(KivBasVirtualFile& file, uint64_t& position, const void* data, size_t length)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        const unsigned int piece = static_cast<unsigned int>(length < WRITE_PIECE ? length : WRITE_PIECE);
        unsigned int written = 0;
        const int result = file.Write(static_cast<long long>(position), bytes, piece, &written);
        if (KIV_FAILED(result))
            return result;
        if (written == 0)
            return KIV_E_TCPD_FAILURE;
        position += written;
        bytes += written;
        length -= written;
    }
    return KIV_OK;
}

int TcpdMilterConnection::WriteMail(const char* data, size_t length)
{
    return Write(m_mail, m_mailPosition, data, length);
}

int TcpdMilterConnection::WriteBody(const unsigned char* data, size_t length)
{
    const int result = Write(m_mail, m_mailPosition, data, length);
    return KIV_FAILED(result) ? result : m_mail.Resize(static_cast<long long>(m_mailPosition));
}

int TcpdMilterConnection::WriteEnvelope(const char* text)
{
    return Write(m_envelope, m_envelopePosition, text, std::strlen(text));
}

int TcpdMilterConnection::AddRecipient(const char* address)
{
    KivBasStringBase<char> copy;
    const int result = copy.Assign(address);
    return KIV_FAILED(result) ? result : m_recipients.PushBack(copy);
}

int TcpdMilterConnection::FinishMail(KivBasStringBase<char>& path)
{
    const int result = m_mail.Resize(static_cast<long long>(m_mailPosition));
    return KIV_FAILED(result) ? result : m_mail.GetFilePath(path);
}
