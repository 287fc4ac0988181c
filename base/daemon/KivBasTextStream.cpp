// Encodings, line ends and the read buffer of text streams; the console
// stream's shared mutex.
#include "base/daemon/KivBasTextStream.h"

#include <cstring>
#include <mutex>

#include "base/KivBasCodePageConversion.h"
#include "base/KivBasFile.h"
#include "base/KivBasResult.h"
#include "base/KivBasSyncMutex.h"

namespace {

constexpr unsigned char kCR = 0x0D;
constexpr unsigned char kLF = 0x0A;
// The fill keeps this many bytes beyond the capacity zeroed, and refills only
// when no more than this many are left unconsumed.
constexpr unsigned kFillMargin = 4;

int AppendBytes(KivBasVector<unsigned char>& target, const unsigned char* bytes, unsigned count)
{
    return count == 0 ? KIV_OK : target.Insert(target.End(), bytes, bytes + count);
}

}  // namespace

KivBasTextStream::KivBasTextStream(KivBasFile& file, Encoding encoding, LineEnd lineEnd, unsigned capacity)
    : KivBasTextStream(static_cast<KivBasStream&>(file), encoding, lineEnd, capacity)
{
}

KivBasTextStream::KivBasTextStream(KivBasStream& stream, Encoding encoding, LineEnd lineEnd, unsigned capacity)
    : m_stream(&stream),
      m_encoding(encoding),
      m_lineEnd(lineEnd),
      m_capacity(capacity < MIN_BUFFER_CAPACITY ? MIN_BUFFER_CAPACITY : capacity)
{
    if (m_lineEnd == LINE_END_UNKNOWN) {
        if (encoding == ENCODING_UTF32_LE)
            m_lineEnd = LINE_END_LF;
        else if (encoding != ENCODING_UNKNOWN)
            m_lineEnd = LINE_END_CRLF;
    }
}

unsigned KivBasTextStream::UnitSize() const
{
    switch (m_encoding) {
    case ENCODING_UTF16_LE:
    case ENCODING_UTF16_BE:
        return 2;
    case ENCODING_UTF32_LE:
        return 4;
    default:
        return 1;
    }
}

unsigned KivBasTextStream::UnitAt(const unsigned char* p) const
{
    switch (m_encoding) {
    case ENCODING_UTF16_LE:
        return p[0] | (p[1] << 8);
    case ENCODING_UTF16_BE:
        return (p[0] << 8) | p[1];
    case ENCODING_UTF32_LE:
        return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned>(p[3]) << 24);
    default:
        return p[0];
    }
}

// ended: the stream has no more bytes (its end-of-data answer, or a read that
// succeeded with none, which would otherwise be repeated for ever).
int KivBasTextStream::Fill(bool& ended)
{
    ended = false;
    // A line end is judged from two units, so at least that much must stay
    // in reach (four-byte units need more than the margin).
    const unsigned keep = 2 * UnitSize() - 1 > kFillMargin ? 2 * UnitSize() - 1 : kFillMargin;
    if (m_dataEnd - m_readPosition > keep)
        return KIV_OK;
    if (m_buffer.GetSize() != m_capacity + kFillMargin) {
        const int r = m_buffer.Resize(m_capacity + kFillMargin);
        if (KIV_FAILED(r))
            return r;
        std::memset(m_buffer.Begin() + m_capacity, 0, kFillMargin);
    }
    std::memmove(m_buffer.Begin(), m_buffer.Begin() + m_readPosition, m_dataEnd - m_readPosition);
    m_dataEnd -= m_readPosition;
    m_readPosition = 0;
    unsigned got = 0;
    const int r = m_stream->Read(m_buffer.Begin() + m_dataEnd, m_capacity - m_dataEnd, &got);
    if (r == KIV_E_END_OF_STREAM || (KIV_SUCCEEDED(r) && got == 0)) {
        ended = true;
        return KIV_E_END_OF_STREAM;
    }
    if (KIV_FAILED(r))
        return r;
    m_dataEnd += got;
    return r;
}

int KivBasTextStream::DetectByteOrderMark()
{
    bool ended = false;
    const int r = Fill(ended);
    if (KIV_FAILED(r) && !(ended && m_dataEnd > m_readPosition))
        return r;
    const unsigned char* p = m_buffer.Begin() + m_readPosition;
    const unsigned available = m_dataEnd - m_readPosition;
    Encoding detected = ENCODING_SINGLE_BYTE;
    unsigned skip = 0;
    if (available >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
        detected = ENCODING_UTF16_LE;
        skip = 2;
    } else if (available >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
        detected = ENCODING_UTF16_BE;
        skip = 2;
    } else if (available >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
        detected = ENCODING_UTF8;
        skip = 3;
    }
    m_readPosition += skip;
    if (m_encoding == ENCODING_UNKNOWN)
        m_encoding = detected;
    m_markChecked = true;
    return KIV_OK;
}

int KivBasTextStream::ReadLine(KivBasStringBase<char>& line)
{
    if (!m_markChecked) {
        const int r = DetectByteOrderMark();
        if (KIV_FAILED(r))
            return r;
    }
    const unsigned unit = UnitSize();
    KivBasVector<unsigned char> bytes;
    bool ended = false;
    bool foundEnd = false;
    while (!foundEnd && !ended) {
        int r = Fill(ended);
        if (KIV_FAILED(r) && !ended)
            return r;
        unsigned position = m_readPosition;
        unsigned endLength = 0;
        // Until the stream ends, a unit is judged only with the one after it,
        // so that a CR at the end of the buffer meets its LF.
        while (m_dataEnd - position >= (ended ? unit : 2 * unit)) {
            const unsigned value = UnitAt(m_buffer.Begin() + position);
            if (value == kCR) {
                const bool lf = m_dataEnd - position >= 2 * unit && UnitAt(m_buffer.Begin() + position + unit) == kLF;
                endLength = lf ? 2 * unit : unit;
                if (m_lineEnd == LINE_END_UNKNOWN)
                    m_lineEnd = lf ? LINE_END_CRLF : LINE_END_CR;
                break;
            }
            if (value == kLF) {
                endLength = unit;
                if (m_lineEnd == LINE_END_UNKNOWN)
                    m_lineEnd = LINE_END_LF;
                break;
            }
            position += unit;
        }
        foundEnd = endLength != 0;
        // At the end a piece shorter than a unit belongs to the last line.
        if (ended && !foundEnd)
            position = m_dataEnd;
        r = AppendBytes(bytes, m_buffer.Begin() + m_readPosition, position - m_readPosition);
        if (KIV_FAILED(r))
            return r;
        m_readPosition = position + endLength;
    }
    if (!foundEnd && bytes.IsEmpty())
        return KIV_E_END_OF_STREAM;

    const char* text = reinterpret_cast<const char*>(bytes.Begin());
    switch (m_encoding) {
    case ENCODING_UTF16_LE:
    case ENCODING_UTF16_BE: {
        const unsigned count = bytes.GetSize() / 2;
        KivBasVector<unsigned short> units;
        const int r = units.Resize(count);
        if (KIV_FAILED(r))
            return r;
        for (unsigned i = 0; i < count; ++i)
            units[i] = static_cast<unsigned short>(UnitAt(bytes.Begin() + 2 * i));
        return count == 0 ? line.Assign("") : KivBasConvertString(line, units.Begin(), count);
    }
    case ENCODING_UTF32_LE:
    case ENCODING_UNKNOWN:
        return KIV_E_NOT_SUPPORTED;
    default:
        // Single-byte and UTF-8 lines are bytes of the default code page.
        return line.Assign(text, bytes.GetSize());
    }
}

// Writes count units: first, then second when count is 2, in the encoding's
// byte order.
int KivBasTextStream::WriteUnits(unsigned first, unsigned second, unsigned count)
{
    unsigned char bytes[8];
    unsigned length = 0;
    for (unsigned value : {first, second}) {
        if (length / UnitSize() == count)
            break;
        switch (m_encoding) {
        case ENCODING_UTF16_LE:
            bytes[length++] = static_cast<unsigned char>(value);
            bytes[length++] = static_cast<unsigned char>(value >> 8);
            break;
        case ENCODING_UTF16_BE:
            bytes[length++] = static_cast<unsigned char>(value >> 8);
            bytes[length++] = static_cast<unsigned char>(value);
            break;
        default:
            bytes[length++] = static_cast<unsigned char>(value);
            break;
        }
    }
    return m_stream->Write(bytes, length);
}

int KivBasTextStream::WriteLineEnd()
{
    switch (m_lineEnd) {
    case LINE_END_CRLF:
        return WriteUnits(kCR, kLF, 2);
    case LINE_END_LF:
        return WriteUnits(kLF, 0, 1);
    case LINE_END_CR:
        return WriteUnits(kCR, 0, 1);
    default:
        return KIV_E_NOT_SUPPORTED;
    }
}

int KivBasTextStream::WriteSegment(const char* text, unsigned length)
{
    if (length == 0)
        return KIV_OK;
    if (m_encoding != ENCODING_UTF16_LE && m_encoding != ENCODING_UTF16_BE) {
        // Single-byte and UTF-8 text is written as the caller's bytes of the
        // default code page, which is what reading gives back.
        return m_stream->Write(reinterpret_cast<const unsigned char*>(text), length);
    }
    unsigned count = 0;
    int r = KivGetMb2WStringSize(count, text, KivCodePageDefault, length);
    if (KIV_FAILED(r))
        return r;
    KivBasVector<unsigned short> units;
    r = units.Resize(count + 1);
    if (KIV_SUCCEEDED(r))
        r = KivConvertMb2WString(units.Begin(), count + 1, text, KivCodePageDefault, nullptr, length);
    KivBasVector<unsigned char> bytes;
    if (KIV_SUCCEEDED(r))
        r = bytes.Resize(2 * count);
    if (KIV_FAILED(r))
        return r;
    const bool little = m_encoding == ENCODING_UTF16_LE;
    for (unsigned i = 0; i < count; ++i) {
        bytes[2 * i + (little ? 0 : 1)] = static_cast<unsigned char>(units[i]);
        bytes[2 * i + (little ? 1 : 0)] = static_cast<unsigned char>(units[i] >> 8);
    }
    return m_stream->Write(bytes.Begin(), bytes.GetSize());
}

int KivBasTextStream::Write(const char* text, unsigned length)
{
    if (m_encoding == ENCODING_UNKNOWN || m_encoding == ENCODING_UTF32_LE)
        return KIV_E_NOT_SUPPORTED;
    unsigned start = 0;
    for (unsigned i = 0; i < length; ++i) {
        if (static_cast<unsigned char>(text[i]) != kLF)
            continue;
        int r = WriteSegment(text + start, i - start);
        if (KIV_SUCCEEDED(r))
            r = WriteLineEnd();
        if (KIV_FAILED(r))
            return r;
        start = i + 1;
    }
    return WriteSegment(text + start, length - start);
}

int KivBasTextStream::WriteLine(const char* text, unsigned length)
{
    const int r = Write(text, length);
    return KIV_FAILED(r) ? r : WriteLineEnd();
}

int KivBasTextStream::WriteByteOrderMark()
{
    static constexpr unsigned char kUtf16Le[] = {0xFF, 0xFE};
    static constexpr unsigned char kUtf16Be[] = {0xFE, 0xFF};
    static constexpr unsigned char kUtf8[] = {0xEF, 0xBB, 0xBF};
    switch (m_encoding) {
    case ENCODING_UTF16_LE:
        return m_stream->Write(kUtf16Le, sizeof kUtf16Le);
    case ENCODING_UTF16_BE:
        return m_stream->Write(kUtf16Be, sizeof kUtf16Be);
    case ENCODING_UTF8:
        return m_stream->Write(kUtf8, sizeof kUtf8);
    default:
        return KIV_OK;
    }
}

namespace {

// Created on the first Open of any console stream, once even when several
// threads open their first streams together.
KivBasSyncMutex g_consoleMutex;
std::once_flag g_consoleMutexOnce;
int g_consoleMutexResult = KIV_OK;

}  // namespace

int KivBasConsoleOutputStream::Open(bool toStandardError)
{
    m_target = toStandardError ? stderr : stdout;
    m_open = true;
    std::call_once(g_consoleMutexOnce, [] { g_consoleMutexResult = g_consoleMutex.Create(false); });
    return g_consoleMutexResult;
}

int KivBasConsoleOutputStream::ReadLine(KivBasStringBase<char>&) { return KIV_E_NOT_AVAILABLE; }

int KivBasConsoleOutputStream::WriteLine(const char* text, unsigned length)
{
    KivBasStringBase<char> line;
    // The text ends at its NUL, as Write would cut it, so the LF is not lost.
    int r = line.Assign(text, static_cast<unsigned>(strnlen(text, length)));
    if (KIV_SUCCEEDED(r))
        r = line.Append('\n');
    if (KIV_FAILED(r))
        return r;
    return Write(line.GetValue(), line.GetSizeInElements());
}

int KivBasConsoleOutputStream::Write(const char* text, unsigned length)
{
    if (!m_open)
        return KIV_E_NOT_ACTIVE;
    const size_t count = strnlen(text, length);
    // Without the mutex the text is still written; there is then nothing to release.
    const bool locked = KIV_SUCCEEDED(g_consoleMutex.Acquire(-1));
    const size_t written = std::fwrite(text, 1, count, m_target);
    const int error = errno;
    if (locked)
        g_consoleMutex.Release();
    return written == count ? KIV_OK : KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, error);
}
