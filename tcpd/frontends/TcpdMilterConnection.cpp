// The per-connection record of the milter: each message gets new temporary
// files, written strictly at their ends in pieces gathered in memory.
#include "tcpd/frontends/TcpdMilterConnection.h"

#include <cstring>
#include <new>

#include "tcpd/frontends/TcpdResult.h"

namespace {

// The most one file write takes; longer pieces are written in turns.
constexpr size_t WRITE_PIECE = 1u << 30;

// Repeats the write until the range is used up, since one call may take fewer bytes than offered.
// position moves with each partial write, so after a failure it still counts exactly the bytes
// reported as written.
int WriteAt(KivBasVirtualFile& file, uint64_t& position, const unsigned char* bytes, size_t length)
{
    while (length > 0) {
        const unsigned int piece = static_cast<unsigned int>(length < WRITE_PIECE ? length : WRITE_PIECE);
        unsigned int written = 0;
        const int result = file.Write(static_cast<long long>(position), bytes, piece, &written);
        if (KIV_FAILED(result))
            return result;
        // A write that reports success but takes nothing would otherwise repeat forever.
        if (written == 0)
            return KIV_E_TCPD_FAILURE;
        position += written;
        bytes += written;
        length -= written;
    }
    return KIV_OK;
}

}  // namespace

int TcpdMilterConnection::SpoolFile::Create()
{
    buffered = 0;
    position = 0;
    size = 0;
    // The buffer is allocated once and serves the connection's later messages too; Close only
    // empties it.
    if (!buffer) {
        buffer.reset(new (std::nothrow) unsigned char[capacity]);
        if (!buffer)
            return KIV_E_TCPD_ALLOCATION;
    }
    // The new file already has its initial size while position is 0, and Trim later cuts that
    // surplus.
    const int result = file.Create(INITIAL_FILE_SIZE);
    if (KIV_SUCCEEDED(result))
        size = INITIAL_FILE_SIZE;
    return result;
}

void TcpdMilterConnection::SpoolFile::Close()
{
    file.Close();
    buffered = 0;
}

// Fills the buffer and flushes it only when more bytes are waiting. With a capacity of 65536,
// 65000 bytes buffered and 1000 arriving, 536 are copied, the full buffer is written, and the
// other 464 start the next piece.
int TcpdMilterConnection::SpoolFile::Write(const void* data, size_t length)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (length > 0) {
        // The buffer is full only here, so a file write always takes a whole piece.
        if (buffered == capacity) {
            const int result = Flush();
            if (KIV_FAILED(result))
                return result;
        }
        const size_t taken = length < capacity - buffered ? length : capacity - buffered;
        std::memcpy(buffer.get() + buffered, bytes, taken);
        buffered += taken;
        bytes += taken;
        length -= taken;
    }
    return KIV_OK;
}

int TcpdMilterConnection::SpoolFile::Flush()
{
    if (buffered == 0)
        return KIV_OK;
    const int result = WriteAt(file, position, buffer.get(), buffered);
    // Bytes that did not reach the file are not tried again.
    buffered = 0;
    // Within the initial 1024 bytes the size stays: 500 bytes written leave it at 1024, while 1500
    // raise it to 1500.
    if (position > size)
        size = position;
    return result;
}

// Goes by position, so bytes still in the buffer do not count. With 300 bytes buffered and none
// written, the file is cut to 0 and grows again at the next Flush.
int TcpdMilterConnection::SpoolFile::Trim()
{
    if (size <= position)
        return KIV_OK;
    const int result = file.Resize(static_cast<long long>(position));
    if (KIV_SUCCEEDED(result))
        size = position;
    return result;
}

int TcpdMilterConnection::Renew()
{
    m_recipients.Clear();
    m_mail.Close();
    m_envelope.Close();
    m_open = false;
    const bool first = !m_renewed;
    // Set before Open runs, so even when the first creation fails, later calls leave the files to
    // the next write.
    m_renewed = true;
    return first ? Open() : KIV_OK;
}

int TcpdMilterConnection::Open()
{
    if (m_open)
        return KIV_OK;
    int result = m_mail.Create();
    if (KIV_SUCCEEDED(result))
        result = m_envelope.Create();
    // The record has both files or neither; m_open stays false, so the next write tries again.
    if (KIV_FAILED(result)) {
        m_mail.Close();
        m_envelope.Close();
        return result;
    }
    m_open = true;
    return KIV_OK;
}

int TcpdMilterConnection::WriteMail(const char* data, size_t length)
{
    const int result = Open();
    return KIV_FAILED(result) ? result : m_mail.Write(data, length);
}

int TcpdMilterConnection::WriteBody(const unsigned char* data, size_t length)
{
    int result = Open();
    if (KIV_SUCCEEDED(result))
        result = m_mail.Write(data, length);
    // Only the first body chunk normally costs a resize: from then on size follows position and
    // Trim returns at once.
    return KIV_FAILED(result) ? result : m_mail.Trim();
}

int TcpdMilterConnection::WriteEnvelope(const char* text)
{
    const int result = Open();
    return KIV_FAILED(result) ? result : m_envelope.Write(text, std::strlen(text));
}

int TcpdMilterConnection::AddRecipient(const char* address)
{
    KivBasStringBase<char> copy;
    const int result = copy.Assign(address);
    return KIV_FAILED(result) ? result : m_recipients.PushBack(copy);
}

int TcpdMilterConnection::FinishMail(KivBasStringBase<char>& path)
{
    // A message with neither envelope nor header still goes as an empty mail.
    int result = Open();
    if (KIV_SUCCEEDED(result))
        result = m_envelope.Flush();
    if (KIV_SUCCEEDED(result))
        result = m_mail.Flush();
    // Trimming after the flush sees the final length: a mail of 300 bytes in all is cut from 1024
    // to 300, or 724 unwritten bytes would follow it.
    if (KIV_SUCCEEDED(result))
        result = m_mail.Trim();
    return KIV_FAILED(result) ? result : m_mail.file.GetFilePath(path);
}
