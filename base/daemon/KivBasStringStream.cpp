// Line reading over a caller's characters.
#include "base/daemon/KivBasStringStream.h"

#include <cstring>

#include "base/KivBasResult.h"

// Moves a pointer over the caller's characters towards a fixed end, handing out one line per
// ReadLine call and refusing writes.
KivBasStringStream::KivBasStringStream(const char* text, unsigned length)
{
    if (text == nullptr)
        text = "";
    if (length == 0xFFFFFFFFu)
        length = static_cast<unsigned>(std::strlen(text));
    m_position = text;
    m_end = text + length;
}

int KivBasStringStream::ReadLine(KivBasStringBase<char>& line)
{
    if (m_position == m_end)
        return KIV_E_END_OF_STREAM;
    // The search is bounded by m_end, so a NUL within an explicit length is ordinary text.
    const void* found = std::memchr(m_position, '\n', static_cast<size_t>(m_end - m_position));
    const char* lineEnd = found ? static_cast<const char*>(found) : m_end;
    const int r = line.Assign(m_position, static_cast<unsigned>(lineEnd - m_position));
    if (KIV_FAILED(r))
        return r;
    // Moves only after a successful Assign, so a failed call can be repeated. "a\n" gives "a" with
    // KIV_I_END_OF_STREAM and no empty line after it.
    m_position = found ? lineEnd + 1 : m_end;
    return m_position == m_end ? KIV_I_END_OF_STREAM : KIV_OK;
}

int KivBasStringStream::WriteLine(const char*, unsigned) { return KIV_E_NOT_AVAILABLE; }

int KivBasStringStream::Write(const char*, unsigned) { return KIV_E_NOT_AVAILABLE; }
