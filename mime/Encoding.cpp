// The transfer encodings. Quoted-printable encodes a blank that would end an
// output line (=20, =09), since transports strip trailing white space.
#include "mime/Encoding.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

const char kHex[] = "0123456789ABCDEF";
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kQpLiteral[] =
    "\t\n\r %&'()*+,-./0123456789:;<>?ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
const char kBinHexAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
const char kBinHexMarker[] = "(This file must be converted with BinHex 4.0)";

int HexValue(int c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsWhite(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int Base64Value(int c)
{
    const char* at = c == 0 ? nullptr : std::strchr(kBase64, c);
    return at == nullptr ? -1 : static_cast<int>(at - kBase64);
}

bool QpLiteral(unsigned char b)
{
    return b != 0 && std::strchr(kQpLiteral, b) != nullptr;
}

}  // namespace

CEncoding::~CEncoding()
{
    std::free(m_buffer);
}

void CEncoding::AdoptBuffer(char* buffer, size_t size)
{
    std::free(m_buffer);
    m_buffer = buffer;
    m_bufferSize = buffer == nullptr ? 0 : size;
}

char* CEncoding::Destination(char** output, size_t outputSize, size_t needed)
{
    if (output == nullptr) {
        return nullptr;
    }
    if (*output != nullptr) {
        return outputSize >= needed ? *output : nullptr;
    }
    const size_t size = needed > kOwnBufferSize ? needed : kOwnBufferSize;
    if (m_bufferSize < size) {
        char* grown = static_cast<char*>(std::realloc(m_buffer, size));
        if (grown == nullptr) {
            return nullptr;
        }
        m_buffer = grown;
        m_bufferSize = size;
    }
    *output = m_buffer;
    return m_buffer;
}

char* CEncoding::Prepare(const char* input, size_t& length, char** output, size_t outputSize, bool encode)
{
    if (input == nullptr) {
        length = 0;
    }
    if (length > kMaxInput) {
        return nullptr;
    }
    return Destination(output, outputSize, encode ? MaxEncodedSize(length) : MaxDecodedSize(length));
}

int CEncoding::Encode(const char* input, size_t length, char** output, size_t outputSize)
{
    if (length > kMaxInput || output == nullptr) {
        return -1;
    }
    if (input == nullptr || length == 0) {
        return 0;
    }
    if (*output == nullptr) {
        *output = const_cast<char*>(input);
        return static_cast<int>(length);
    }
    if (outputSize < length) {
        return -1;
    }
    std::memmove(*output, input, length);
    return static_cast<int>(length);
}

int CEncoding::Decode(const char* input, size_t length, char** output, size_t outputSize)
{
    return CEncoding::Encode(input, length, output, outputSize);
}

int CBase64Encoding::Encode(const char* input, size_t length, char** output, size_t outputSize)
{
    char* out = Prepare(input, length, output, outputSize, true);
    if (out == nullptr) {
        return -1;
    }
    char* const start = out;
    auto group = [&](const unsigned char* g, int count) {
        if (m_lineLength >= kLineLength) {
            *out++ = '\r';
            *out++ = '\n';
            m_lineLength = 0;
        }
        const unsigned bits = (g[0] << 16) | ((count > 1 ? g[1] : 0) << 8) | (count > 2 ? g[2] : 0);
        *out++ = kBase64[(bits >> 18) & 63];
        *out++ = kBase64[(bits >> 12) & 63];
        *out++ = count > 1 ? kBase64[(bits >> 6) & 63] : '=';
        *out++ = count > 2 ? kBase64[bits & 63] : '=';
        m_lineLength += 4;
    };
    if (length == 0) {
        if (m_pendingCount > 0) {
            group(m_pending, m_pendingCount);
            m_pendingCount = 0;
        }
        return static_cast<int>(out - start);
    }
    for (size_t i = 0; i < length; ++i) {
        if (m_pendingCount < 2) {
            m_pending[m_pendingCount++] = static_cast<unsigned char>(input[i]);
            continue;
        }
        const unsigned char g[3] = {m_pending[0], m_pending[1], static_cast<unsigned char>(input[i])};
        group(g, 3);
        m_pendingCount = 0;
    }
    return static_cast<int>(out - start);
}

int CBase64Encoding::Decode(const char* input, size_t length, char** output, size_t outputSize)
{
    char* out = Prepare(input, length, output, outputSize, false);
    if (out == nullptr) {
        return -1;
    }
    char* const start = out;
    if (length == 0) {
        const bool padded = (m_groupPos == 0 && m_padding == 0) || (m_groupPos == 2 && m_padding == 2) ||
                            (m_groupPos == 3 && m_padding == 1);
        m_errorCount += m_invalid + (padded ? 0 : 1);
        m_groupPos = 0;
        m_bits = 0;
        m_padding = 0;
        m_invalid = 0;
        return 0;
    }
    for (size_t i = 0; i < length; ++i) {
        const int c = static_cast<unsigned char>(input[i]);
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        if (c == '=') {
            ++m_padding;
            continue;
        }
        const int v = Base64Value(c);
        if (v < 0) {
            ++m_invalid;
            continue;
        }
        if (m_padding > 0) {
            // Text after padding starts a new group.
            m_invalid += m_padding;
            m_padding = 0;
            m_groupPos = 0;
        }
        switch (m_groupPos) {
        case 0:
            m_bits = static_cast<unsigned>(v);
            break;
        case 1:
            *out++ = static_cast<char>((m_bits << 2) | (v >> 4));
            m_bits = v & 15;
            break;
        case 2:
            *out++ = static_cast<char>((m_bits << 4) | (v >> 2));
            m_bits = v & 3;
            break;
        default:
            *out++ = static_cast<char>((m_bits << 6) | v);
            break;
        }
        m_groupPos = (m_groupPos + 1) % 4;
    }
    return static_cast<int>(out - start);
}

void CQPEncoding::EmitEncoded(unsigned char b, bool escape, char*& out)
{
    const bool literal = !escape && QpLiteral(b);
    const int width = literal ? 1 : 3;
    if (m_lineLength + width > kLineLength) {
        *out++ = '=';
        *out++ = '\r';
        *out++ = '\n';
        m_lineLength = 0;
    }
    if (literal) {
        *out++ = static_cast<char>(b);
        m_lineLength = (m_previous == '\r' && b == '\n') ? 0 : m_lineLength + 1;
    } else {
        *out++ = '=';
        *out++ = kHex[b >> 4];
        *out++ = kHex[b & 15];
        m_lineLength += 3;
    }
    m_previous = b;
}

int CQPEncoding::Encode(const char* input, size_t length, char** output, size_t outputSize)
{
    char* out = Prepare(input, length, output, outputSize, true);
    if (out == nullptr) {
        return -1;
    }
    char* const start = out;
    if (length == 0) {
        if (m_pendingBlank >= 0) {
            // The soft line break written below follows it, so it stays literal.
            EmitEncoded(static_cast<unsigned char>(m_pendingBlank), false, out);
            m_pendingBlank = -1;
        }
        if (m_lineLength > 0) {
            *out++ = '=';
            *out++ = '\r';
            *out++ = '\n';
            m_lineLength = 0;
        }
        return static_cast<int>(out - start);
    }
    for (size_t i = 0; i < length; ++i) {
        const unsigned char b = static_cast<unsigned char>(input[i]);
        if (m_pendingBlank >= 0) {
            EmitEncoded(static_cast<unsigned char>(m_pendingBlank), b == '\r' || b == '\n', out);
            m_pendingBlank = -1;
        }
        if (b == ' ' || b == '\t') {
            m_pendingBlank = b;
            continue;
        }
        EmitEncoded(b, false, out);
    }
    return static_cast<int>(out - start);
}

int CQPEncoding::Decode(const char* input, size_t length, char** output, size_t outputSize)
{
    char* out = Prepare(input, length, output, outputSize, false);
    if (out == nullptr) {
        return -1;
    }
    char* const start = out;
    if (length == 0) {
        if (m_state == 1 || m_state == 2) {
            ++m_errorCount;
            m_state = 0;
        }
        return 0;
    }
    for (size_t i = 0; i < length; ++i) {
        const int b = static_cast<unsigned char>(input[i]);
        switch (m_state) {
        case 1:
            if (HexValue(b) >= 0) {
                m_state = 2;
            } else if (IsWhite(b)) {
                m_state = b == '\n' ? 0 : 3;
            } else {
                *out++ = '=';
                *out++ = static_cast<char>(b);
                ++m_errorCount;
                m_state = 0;
            }
            break;
        case 2:
            if (HexValue(b) >= 0 && HexValue(m_previous) >= 0) {
                *out++ = static_cast<char>(HexValue(m_previous) * 16 + HexValue(b));
            } else {
                *out++ = '=';
                *out++ = static_cast<char>(m_previous);
                *out++ = static_cast<char>(b);
                ++m_errorCount;
            }
            m_state = 0;
            break;
        case 3:
            // A soft line break with blanks before its line end: a LF ends it,
            // whether CR came first or not (LF-only text). Anything else after
            // the blanks is text again, counted as an error but not dropped.
            if (b == '\n') {
                m_state = 0;
            } else if (!IsWhite(b)) {
                ++m_errorCount;
                m_state = 0;
                if (b == '=') {
                    m_state = 1;
                } else {
                    *out++ = static_cast<char>(b);
                }
            }
            break;
        default:
            if (b == '=') {
                m_state = 1;
            } else {
                *out++ = static_cast<char>(b);
            }
            break;
        }
        m_previous = b;
    }
    return static_cast<int>(out - start);
}

int CUuEncoding::TakeLine(char*& out, char* end)
{
    const std::string& line = m_line;
    if (m_state == 0) {
        if (line.compare(0, 5, "begin") != 0) {
            return 0;
        }
        if (line.size() > 5 && std::isalnum(static_cast<unsigned char>(line[5]))) {
            return 1;
        }
        size_t at = 5;
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        while (at < line.size() && line[at] >= '0' && line[at] <= '7') {
            ++at;
        }
        while (at < line.size() && !std::isalnum(static_cast<unsigned char>(line[at]))) {
            ++at;
        }
        m_fileName = line.substr(at);
        m_state = 2;
        return 0;
    }
    if (m_state != 2 || line.empty()) {
        return 0;
    }
    if (line.compare(0, 3, "end") == 0) {
        m_state = 4;
        return 0;
    }
    const int count = line[0] == '`' ? 0 : line[0] - 32;
    const size_t needed = 1 + static_cast<size_t>((count + 2) / 3) * 4;
    if (count < 1 || count > 60 || line.size() < needed) {
        return 0;
    }
    for (size_t i = 1; i < needed; ++i) {
        if (line[i] < ' ' || line[i] > '`') {
            return 0;
        }
    }
    int written = 0;
    for (size_t i = 1; i + 4 <= needed && written < count; i += 4) {
        unsigned bits = 0;
        for (size_t k = 0; k < 4; ++k) {
            bits = (bits << 6) | ((line[i + k] - ' ') & 63);
        }
        for (int k = 2; k >= 0 && written < count; --k) {
            if (out == end) {
                return -1;
            }
            *out++ = static_cast<char>((bits >> (8 * k)) & 255);
            ++written;
        }
    }
    return 0;
}

int CUuEncoding::Decode(const char* input, size_t length, char** output, size_t outputSize)
{
    if (input == nullptr) {
        length = 0;
    }
    char* out = Destination(output, *output == nullptr ? kOwnBufferSize : outputSize, 0);
    if (out == nullptr || length > kMaxInput) {
        return -1;
    }
    char* const start = out;
    char* const end = out + (*output == nullptr ? kOwnBufferSize : outputSize);
    m_resumeBegin = false;  // a line is always collected whole before it is read
    for (size_t i = 0; i < length && m_state != 4; ++i) {
        const char c = input[i];
        if (c != '\r' && c != '\n') {
            if (m_line.size() < kMaxLine) {
                m_line.push_back(c);
            } else {
                m_skipping = true;
            }
            continue;
        }
        if (!m_skipping) {
            const int taken = TakeLine(out, end);
            if (taken != 0) {
                m_line.clear();
                return -1;
            }
        }
        m_line.clear();
        m_skipping = false;
    }
    return static_cast<int>(out - start);
}

void CBinHexEncoding::TakeByte(unsigned char b)
{
    if (m_state == 2) {
        m_header.push_back(static_cast<char>(b));
        const size_t nameLength = static_cast<unsigned char>(m_header[0]);
        // name length, name, version, type, creator, flags, data and resource
        // fork lengths, header check sum
        const size_t headerLength = 1 + nameLength + 1 + 4 + 4 + 2 + 4 + 4 + 2;
        if (m_header.size() == headerLength) {
            m_name = m_header.substr(1, nameLength > kMaxNameLength ? kMaxNameLength : nameLength);
            const size_t at = 1 + nameLength + 1 + 4 + 4 + 2;
            m_dataLength = 0;
            for (size_t k = 0; k < 4; ++k) {
                m_dataLength = (m_dataLength << 8) | static_cast<unsigned char>(m_header[at + k]);
            }
            m_dataLeft = m_dataLength;
            m_state = m_dataLeft > 0 ? 3 : 4;
        }
    } else if (m_state == 3) {
        m_decoded.push_back(static_cast<char>(b));
        if (--m_dataLeft == 0) {
            m_state = 4;
        }
    }
}

int CBinHexEncoding::Decode(const char* input, size_t length, char** output, size_t outputSize)
{
    if (input == nullptr) {
        length = 0;
    }
    char* out = Destination(output, *output == nullptr ? kOwnBufferSize : outputSize, 0);
    if (out == nullptr || length > kMaxInput) {
        return -1;
    }
    const size_t room = *output == nullptr ? kOwnBufferSize : outputSize;
    const size_t markerLength = sizeof(kBinHexMarker) - 1;
    for (size_t i = 0; i < length && m_state != 5; ++i) {
        const char c = input[i];
        if (m_state == 0) {
            m_matched = c == kBinHexMarker[m_matched] ? m_matched + 1 : (c == kBinHexMarker[0] ? 1 : 0);
            if (m_matched == markerLength) {
                m_state = 1;
            }
            continue;
        }
        if (m_state == 1) {
            if (c == ':') {
                m_state = 2;
            }
            continue;
        }
        if (c == '\t' || c == '\r' || c == '\n') {
            continue;
        }
        if (c == ':') {
            m_state = 5;
            break;
        }
        const char* at = c == 0 ? nullptr : std::strchr(kBinHexAlphabet, c);
        if (at == nullptr) {
            ++m_errorCount;
            continue;
        }
        const unsigned v = static_cast<unsigned>(at - kBinHexAlphabet);
        m_bits = (m_bits << 6) | v;
        if (++m_groupPos == 4) {
            TakeByte(static_cast<unsigned char>((m_bits >> 16) & 255));
            TakeByte(static_cast<unsigned char>((m_bits >> 8) & 255));
            TakeByte(static_cast<unsigned char>(m_bits & 255));
            m_groupPos = 0;
            m_bits = 0;
        }
    }
    const size_t give = m_decoded.size() < room ? m_decoded.size() : room;
    std::memcpy(out, m_decoded.data(), give);
    m_decoded.erase(0, give);
    return static_cast<int>(give);
}

CEncoding* CreateEncoding(int code)
{
    switch (code) {
    case kEncoding7bit:
    case kEncoding8bit:
    case kEncodingBinary:
        return new CEncoding(code);
    case kEncodingBase64:
        return new CBase64Encoding;
    case kEncodingQuotedPrintable:
        return new CQPEncoding;
    case kEncodingUuencode:
        return new CUuEncoding;
    case kEncodingBinHex:
        return new CBinHexEncoding;
    default:
        return nullptr;
    }
}
