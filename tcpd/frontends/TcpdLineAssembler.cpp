// Command lines gathered across reads, one handed out at a time.
#include "tcpd/frontends/TcpdLineAssembler.h"

#include "base/KivBasResult.h"

#include <algorithm>
#include <cstring>

// Splits a byte stream into lines ended by LF, wherever the reads were cut. Append adds a read,
// then NextLine is called until it answers KIV_I_NO_MORE_ITEMS; it moves m_start over each line,
// and handed-out bytes are removed once the buffer is used up or at the next Append. A line over
// the limit is remembered in m_dropping across reads and reported once, at its LF.
int TcpdLineAssembler::KeepTooLongHead(const char* begin, unsigned int size)
{
    return m_tooLongHead.Assign(begin, std::min(size, TOO_LONG_HEAD_LENGTH));
}

int TcpdLineAssembler::Append(const char* data, unsigned int length)
{
    if (length == 0)
        return KIV_OK;
    // Bytes already handed out go first, so the buffer holds at most one
    // partial line and this read.
    if (m_start > 0) {
        const int removed = m_pending.Remove(0u, m_start);
        if (KIV_FAILED(removed))
            return removed;
        m_start = 0;
    }
    return m_pending.Insert(m_pending.End(), data, data + length);
}

int TcpdLineAssembler::NextLine(KivBasStringBase<char>& line, bool& tooLong)
{
    tooLong = false;
    const char* begin = m_pending.Begin() + m_start;
    const unsigned int size = m_pending.GetSize() - m_start;
    const char* end = size == 0 ? nullptr : static_cast<const char*>(std::memchr(begin, '\n', size));
    if (end == nullptr) {
        // A line without its LF that has reached the limit cannot end within
        // it any more.
        if (m_dropping || (size >= m_maxLineLength && size > 0)) {
            // Later pieces of the same line are not its beginning, so the head is taken from the
            // first piece alone.
            if (!m_dropping) {
                const int kept = KeepTooLongHead(begin, size);
                if (KIV_FAILED(kept))
                    return kept;
            }
            m_dropping = true;
            m_pending.Clear();
            m_start = 0;
        }
        return KIV_I_NO_MORE_ITEMS;
    }
    const unsigned int length = static_cast<unsigned int>(end - begin) + 1;
    // The LF counts: with a limit of 10, nine characters and LF pass, while ten characters without
    // LF are dropped at once.
    tooLong = m_dropping || length > m_maxLineLength;
    if (tooLong) {
        if (!m_dropping) {
            const int kept = KeepTooLongHead(begin, length);
            if (KIV_FAILED(kept))
                return kept;
        }
        line.Clear();
    } else {
        const int result = line.Assign(begin, length);
        if (KIV_FAILED(result))
            return result;
    }
    m_dropping = false;
    m_start += length;
    if (m_start == m_pending.GetSize()) {
        m_pending.Clear();
        m_start = 0;
    }
    return KIV_OK;
}

int TcpdLineAssembler::TakePending(KivBasStringBase<char>& bytes)
{
    const int result = bytes.Assign(m_pending.Begin() + m_start, m_pending.GetSize() - m_start);
    if (KIV_FAILED(result))
        return result;
    // The pending bytes go only after the copy succeeded, so a failure loses nothing.
    Clear();
    return KIV_OK;
}

void TcpdLineAssembler::Clear()
{
    m_pending.Clear();
    m_start = 0;
    m_dropping = false;
    m_tooLongHead.Clear();
}
