// Header-text helpers on NUL-terminated buffers from the C allocator.
#include "mime/HeaderText.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mime/MimeText.h"
#include "mime/Encoding.h"

namespace {

// Reads, searches and rewrites header blocks held as C strings, and parses tokens, encoded words
// and transfer-encoding fields out of them. FindHeaderLine locates a field; the get, extract and
// replace functions build on it. ParseTransferEncodingField chains the token reader and the
// encoded-word decoder to turn a field into an encoding code. Returned copies come from malloc and
// belong to the caller, who releases them with free, or with FreeEncodedWord for a decoded word.
const char kTransferEncoding[] = "Content-Transfer-Encoding";
constexpr size_t kReadStep = 1024;

// Takes a length, so first need not be terminated; gives null when the allocation fails.
char* CopyText(const char* first, size_t length)
{
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, first, length);
        copy[length] = '\0';
    }
    return copy;
}

bool StartsWithNoCase(const char* text, const char* prefix, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // Stopping at the text's NUL keeps a text shorter than the prefix from being read past its
        // end.
        if (text[i] == '\0' ||
            std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

bool IsSpecial(char c)
{
    return c == ' ' || (c != '\0' && InClass(TSpecials, static_cast<unsigned char>(c)));
}

// Past the field at start whose end is fieldEnd, and past its one line end.
char* AfterField(char* fieldEnd)
{
    // FindHeaderLine leaves the end on a LF or on the closing NUL, and the NUL must not be stepped
    // over.
    return *fieldEnd == '\n' ? fieldEnd + 1 : fieldEnd;
}

}  // namespace

// Blanks and comments may alternate, so the outer loop repeats until neither is found. Comments
// nest by depth: "(a (b) c) x" counts 1, 2, 1, 0 and returns at "x". A comment that is never
// closed ends at the NUL.
const char* SkipSpaceAndComments(const char* text)
{
    for (;;) {
        while (*text == ' ' || *text == '\t') {
            ++text;
        }
        if (*text != '(') {
            return text;
        }
        int depth = 0;
        do {
            // An escaped parenthesis must not change the depth; the test of text[1] keeps a final
            // backslash from carrying the scan past the NUL.
            if (*text == '\\' && text[1] != '\0') {
                text += 2;
                continue;
            }
            // Parentheses inside a quoted string do not count either, so the whole string is
            // passed at once.
            if (*text == '"') {
                ++text;
                while (*text != '\0' && *text != '"') {
                    text += (*text == '\\' && text[1] != '\0') ? 2 : 1;
                }
                if (*text == '"') {
                    ++text;
                }
                continue;
            }
            if (*text == '(') {
                ++depth;
            } else if (*text == ')') {
                --depth;
            }
            ++text;
        } while (depth > 0 && *text != '\0');
    }
}

// Returns the next token as a new string and moves *text past it and any blanks and comments
// behind it. Null means the end of the text or a failed allocation. When a special character such
// as ";" comes first, the token is empty and *text stays on that character, so a caller reading on
// must step over it.
char* ReadHeaderToken(const char** text)
{
    const char* p = SkipSpaceAndComments(*text);
    if (*p == '\0') {
        *text = p;
        return nullptr;
    }
    const char* end = p;
    std::string token;
    if (p[0] == '=' && p[1] == '?') {
        int marks = 0;
        end = p + 2;
        while (*end != '\0') {
            if (*end == ';') {
                ++end;
                break;
            }
            // The closing "?=" counts only after the marks behind charset and kind. In
            // "=?x?Q?=41?=" the second mark is followed by "=" too, but marks is still 1 there, so
            // the scan goes on to the real end.
            if (*end == '?' && marks >= 2 && end[1] == '=') {
                end += 2;
                break;
            }
            if (*end == '?') {
                ++marks;
            }
            ++end;
        }
        token.assign(p, end);
    } else if (*p == '"') {
        end = p + 1;
        while (*end != '\0' && *end != '"') {
            // Quotes and escaping backslashes are dropped from the token; without a closing quote
            // it runs to the end of the text.
            if (*end == '\\' && end[1] != '\0') {
                ++end;
            }
            token.push_back(*end++);
        }
        if (*end == '"') {
            ++end;
        }
    } else {
        while (*end != '\0' && !IsSpecial(*end)) {
            ++end;
        }
        token.assign(p, end);
    }
    *text = SkipSpaceAndComments(end);
    return CopyText(token.data(), token.size());
}

// The length QuoteIfNeeded will write, without the NUL. For a b"c that is 5 characters, 1 escape
// and 2 quotes, so 8; text without special characters keeps its plain length.
size_t QuotedLength(const char* text)
{
    const size_t length = std::strlen(text);
    bool needs = false;
    size_t escapes = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        needs = needs || IsSpecial(*p);
        escapes += (*p == '\\' || *p == '"') ? 1 : 0;
    }
    return needs ? length + escapes + 2 : length;
}

// The output must hold QuotedLength(text) + 1 bytes and must not overlap text. Returns the address
// of the closing NUL, so a caller can go on appending there.
char* QuoteIfNeeded(char* output, const char* text)
{
    // Quoting adds at least the two quotes, so a differing length tells that it is needed.
    const bool needs = QuotedLength(text) != std::strlen(text);
    char* out = output;
    if (needs) {
        *out++ = '"';
    }
    for (const char* p = text; *p != '\0'; ++p) {
        if (needs && (*p == '\\' || *p == '"')) {
            *out++ = '\\';
        }
        *out++ = *p;
    }
    if (needs) {
        *out++ = '"';
    }
    *out = '\0';
    return out;
}

// Takes the whole field, name included, and returns its encoding code, or 0 when the name differs
// or the value is missing or unknown.
int ParseTransferEncodingField(const char* field)
{
    const size_t nameLength = sizeof(kTransferEncoding) - 1;
    if (field == nullptr || !StartsWithNoCase(field, kTransferEncoding, nameLength)) {
        return 0;
    }
    const char* p = SkipSpaceAndComments(field + nameLength);
    while (*p == ':') {
        ++p;
    }
    char* token = ReadHeaderToken(&p);
    if (token == nullptr) {
        return 0;
    }
    std::string value = token;
    std::free(token);
    // The value may itself be an encoded word; for a plain one the decoder returns null and the
    // value stays as read. The text is copied before the word that owns it is freed.
    if (EncodedWord* word = DecodeEncodedWord(value.c_str())) {
        value = word->text;
        FreeEncodedWord(word);
    }
    struct Name {
        const char* name;
        int code;
    };
    static const Name names[] = {{"base64", kEncodingBase64},
                                 {"quoted-printable", kEncodingQuotedPrintable},
                                 {"7bit", kEncoding7bit},
                                 {"8bit", kEncoding8bit},
                                 {"binary", kEncodingBinary}};
    if (value.empty()) {
        return 0;
    }
    for (const Name& n : names) {
        if (CiString::Compare(value, n.name) == 0) {
            return n.code;
        }
    }
    // Only the start is compared, so "x-uue", "x-uuencode" and "uuencode" are all taken.
    if (StartsWithNoCase(value.c_str(), "x-uue", 5) || StartsWithNoCase(value.c_str(), "uue", 3)) {
        return kEncodingUuencode;
    }
    return 0;
}

// Gives the field without a line end, or null for a code outside 1 to 6, which includes BinHex.
char* MakeTransferEncodingField(int code)
{
    // Must stay in the order of EncodingCode, as the index is code - 1: code 4 picks names[3],
    // "base64".
    static const char* const names[] = {"7bit", "8bit", "binary", "base64", "quoted-printable", "x-uue"};
    if (code < kEncoding7bit || code > kEncodingUuencode) {
        return nullptr;
    }
    const std::string field = std::string(kTransferEncoding) + ": " + names[code - 1];
    return CopyText(field.data(), field.size());
}

// The copy starts with the field name, the form ParseTransferEncodingField expects.
char* GetTransferEncodingField(const char* block)
{
    return GetHeaderField(block, kTransferEncoding);
}

// Returns the start of the first matching line. A colon at the end of name is ignored. On a match
// *fieldEnd gets the LF that ends the field, continuation lines included, or the closing NUL;
// without a match it is left untouched.
const char* FindHeaderLine(const char* block, const char* name, const char** fieldEnd)
{
    if (block == nullptr || name == nullptr) {
        return nullptr;
    }
    size_t nameLength = std::strlen(name);
    if (nameLength > 0 && name[nameLength - 1] == ':') {
        --nameLength;
    }
    for (const char* line = block; *line != '\0';) {
        if (StartsWithNoCase(line, name, nameLength)) {
            const char* end = line;
            for (;;) {
                end = std::strchr(end, '\n');
                if (end == nullptr) {
                    end = line + std::strlen(line);
                    break;
                }
                // A blank or tab after the LF continues the field. In "A: 1\n 2\nB: 3" the LF at 4
                // is passed and the one at 7 ends it.
                if (end[1] != ' ' && end[1] != '\t') {
                    break;
                }
                ++end;
            }
            if (fieldEnd != nullptr) {
                *fieldEnd = end;
            }
            return line;
        }
        const char* next = std::strchr(line, '\n');
        if (next == nullptr) {
            break;
        }
        line = next + 1;
    }
    return nullptr;
}

char* GetHeaderField(const char* block, const char* name)
{
    const char* end = nullptr;
    const char* start = FindHeaderLine(block, name, &end);
    if (start == nullptr) {
        return nullptr;
    }
    std::string field;
    for (const char* p = start; p != end; ++p) {
        // Dropping only the line-end bytes unfolds the field: "A: 1\r\n 2" becomes "A: 1 2", as
        // the blank of the continuation line stays.
        if (*p != '\r' && *p != '\n') {
            field.push_back(*p);
        }
    }
    return CopyText(field.data(), field.size());
}

char* ExtractHeaderField(char* block, const char* name)
{
    char* field = GetHeaderField(block, name);
    if (field != nullptr) {
        // The copy must exist before the field is removed. Passing the address of the local
        // pointer is enough, because removal shifts the text in place and never reallocates the
        // block.
        ReplaceHeaderField(&block, name, nullptr);
    }
    return field;
}

// With a null newText, removes the field in place and returns the spot where it stood. Otherwise
// builds a new block, frees the old one and stores the new one in *block, so *block must come from
// malloc and other pointers into it die. newText must bring its own line end, since the old
// field's is dropped; when the field is absent it goes at the very end. Null means nothing was
// changed.
char* ReplaceHeaderField(char** block, const char* name, const char* newText)
{
    if (block == nullptr || *block == nullptr) {
        return nullptr;
    }
    const char* end = nullptr;
    const char* found = FindHeaderLine(*block, name, &end);
    if (newText == nullptr) {
        if (found == nullptr) {
            return nullptr;
        }
        // Only the field's own line end goes: a run of line ends after the
        // last field would take the blank line that ends the header with it.
        char* start = const_cast<char*>(found);
        char* after = AfterField(const_cast<char*>(end));
        // The ranges overlap, hence memmove; the extra byte moves the NUL along.
        std::memmove(start, after, std::strlen(after) + 1);
        return start;
    }
    std::string rebuilt;
    if (found == nullptr) {
        rebuilt = std::string(*block) + newText;
    } else {
        rebuilt.assign(*block, static_cast<size_t>(found - *block));
        rebuilt += newText;
        rebuilt += AfterField(const_cast<char*>(end));
    }
    char* replaced = CopyText(rebuilt.data(), rebuilt.size());
    if (replaced == nullptr) {
        return nullptr;
    }
    // Freed only once the copy exists, so a failed allocation leaves the caller's block intact.
    std::free(*block);
    *block = replaced;
    return replaced;
}

// Reads lines up to and including the blank line that ends the header, but leaves that line out of
// the result. An immediate blank line gives an empty string; null means the stream was not good or
// memory ran out.
char* ReadHeaderLines(std::istream& in)
{
    if (!in.good()) {
        return nullptr;
    }
    std::string block;
    block.reserve(kReadStep);
    std::string line;
    std::streambuf* buf = in.rdbuf();
    using Traits = std::char_traits<char>;
    while (block.size() < kMaxHeaderLinesSize) {
        line.clear();
        bool ended = false;
        for (;;) {
            const auto c = buf->sbumpc();
            if (Traits::eq_int_type(c, Traits::eof())) {
                // Reading straight from the stream buffer bypasses the stream's state, so the end
                // of input has to be recorded by hand.
                in.setstate(std::ios::eofbit);
                break;
            }
            const char ch = Traits::to_char_type(c);
            if (ch == '\n') {
                line += '\n';
                ended = true;
                break;
            }
            if (ch == '\r') {
                // CR LF and CR CR LF end a line as CR LF; a lone CR as LF.
                if (Traits::eq_int_type(buf->sgetc(), Traits::to_int_type('\r'))) {
                    buf->sbumpc();
                    // Two CRs without a LF are two line ends: the first closes this line, and the
                    // second is put back to be read as the start of the next.
                    if (!Traits::eq_int_type(buf->sgetc(), Traits::to_int_type('\n'))) {
                        line += '\n';
                        buf->sungetc();
                        ended = true;
                        break;
                    }
                }
                if (Traits::eq_int_type(buf->sgetc(), Traits::to_int_type('\n'))) {
                    buf->sbumpc();
                    line += "\r\n";
                } else {
                    line += '\n';
                }
                ended = true;
                break;
            }
            line += ch;
            // Checked for each byte as well, so that one endless line cannot outgrow the limit
            // that the outer loop tests only between lines.
            if (block.size() + line.size() >= kMaxHeaderLinesSize) {
                break;
            }
        }
        const std::string content = line.substr(0, line.find_first_of("\r\n"));
        // A line that is empty or holds a single tab ends the header. Without a line end, an empty
        // line means the input stopped right after the previous one, while a partial last line is
        // kept.
        if ((ended && (content.empty() || content == "\t")) || (!ended && line.empty())) {
            break;
        }
        block += line;
        if (!ended) {
            break;
        }
    }
    return CopyText(block.data(), block.size());
}

// Splits "=?charset?kind?text?=" and decodes the text: "=?utf-8?Q?a_b?=" gives charset "utf-8",
// text "a b" and kind 2. The bytes stay in the named charset, and whatever follows the "?=" is
// ignored. A malformed word, a decoding failure or an empty result gives null.
EncodedWord* DecodeEncodedWord(const char* text)
{
    if (text == nullptr || text[0] != '=' || text[1] != '?') {
        return nullptr;
    }
    const char* charsetEnd = std::strchr(text + 2, '?');
    if (charsetEnd == nullptr) {
        return nullptr;
    }
    const char kind = charsetEnd[1];
    // The kind is tested first, so a NUL in its place ends the check before the byte behind it is
    // read.
    if ((kind != 'B' && kind != 'b' && kind != 'Q' && kind != 'q') || charsetEnd[2] != '?') {
        return nullptr;
    }
    const char* encoded = charsetEnd + 3;
    const char* encodedEnd = std::strstr(encoded, "?=");
    if (encodedEnd == nullptr) {
        return nullptr;
    }
    std::string input(encoded, encodedEnd);
    const bool q = kind == 'Q' || kind == 'q';
    if (q) {
        for (char& c : input) {
            // In the Q form an underscore stands for a space. Replacing it before decoding keeps
            // an underscore written as "=5F" intact.
            c = c == '_' ? ' ' : c;
        }
    }
    CBase64Encoding base64;
    CQPEncoding qp;
    CEncoding& decoder = q ? static_cast<CEncoding&>(qp) : static_cast<CEncoding&>(base64);
    // Room for the decoding call, the flush after it and the NUL. For 8 input characters that is
    // 11 + 3 + 1 = 15, so the flush still finds the 3 bytes it asks for.
    const size_t room = decoder.MaxDecodedSize(input.size()) + decoder.MaxDecodedSize(0) + 1;
    char* decoded = static_cast<char*>(std::malloc(room));
    if (decoded == nullptr) {
        return nullptr;
    }
    // A non-null target makes the decoder write here instead of into its own buffer.
    char* target = decoded;
    const int n = decoder.Decode(input.data(), input.size(), &target, room);
    char* rest = decoded + (n > 0 ? n : 0);
    // The call without input lets the decoder finish what it still holds back, writing behind the
    // first n bytes. It is skipped after a failure, where n is -1 and would spoil the remaining
    // size.
    const int flushed = n < 0 ? -1 : decoder.Decode(nullptr, 0, &rest, room - static_cast<size_t>(n));
    if (n < 0 || flushed < 0 || n + flushed == 0) {
        std::free(decoded);
        return nullptr;
    }
    decoded[n + flushed] = '\0';
    auto* word = static_cast<EncodedWord*>(std::malloc(sizeof(EncodedWord)));
    char* charset = CopyText(text + 2, static_cast<size_t>(charsetEnd - text - 2));
    // Either allocation may have failed; free accepts null, so one path releases all three.
    if (word == nullptr || charset == nullptr) {
        std::free(word);
        std::free(charset);
        std::free(decoded);
        return nullptr;
    }
    word->charset = charset;
    word->text = decoded;
    word->kind = q ? 2 : 1;
    return word;
}

// Releases the strings before the struct that holds their pointers; null is accepted.
void FreeEncodedWord(EncodedWord* word)
{
    if (word != nullptr) {
        std::free(word->charset);
        std::free(word->text);
        std::free(word);
    }
}
