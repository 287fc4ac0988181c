// C-level helpers on header text held in NUL-terminated buffers: the
// transfer-encoding field, RFC 822 comments, tokens and quoted strings, header
// fields found, read, cut out and replaced in a header block, reading a header
// block from a stream, and RFC 2047 encoded words. Every text returned comes
// from the C allocator; the caller frees it with free().
#pragma once

#include <cstddef>
#include <istream>

// Longest header block ReadHeaderLines collects; the rest of the block stays
// in the stream.
constexpr size_t kMaxHeaderLinesSize = 4 * 1024 * 1024;

// The encoding code of the Content-Transfer-Encoding field at the start of
// field, or 0.
int ParseTransferEncodingField(const char* field);
// "Content-Transfer-Encoding: " and the name of code 1 to 6; null otherwise.
char* MakeTransferEncodingField(int code);
char* GetTransferEncodingField(const char* block);

// The first byte that is neither a space nor a tab nor inside a comment.
const char* SkipSpaceAndComments(const char* text);
// The next token, quoted string or encoded word, unquoted; *text moves past it
// and past the spaces and comments after it. Null when nothing is left.
char* ReadHeaderToken(const char** text);
// Length of text once written by QuoteIfNeeded, without the NUL.
size_t QuotedLength(const char* text);
// Writes text, in double quotes (escaping backslash and double quote) when it
// holds a space or a special character; returns the position of the NUL.
char* QuoteIfNeeded(char* output, const char* text);

// The first line of block that begins with name (letter case ignored, a final
// colon of name not compared); *fieldEnd is set to the LF that ends the field
// (continuation lines included) or to the end of the block. Null when absent.
const char* FindHeaderLine(const char* block, const char* name, const char** fieldEnd);
// The whole field, name included, with every CR and LF removed; null when absent.
char* GetHeaderField(const char* block, const char* name);
// The same, and the field with its line end is cut out of block in place.
char* ExtractHeaderField(char* block, const char* name);
// With newText: *block becomes a new block with the field (and its line end)
// replaced by newText, or newText appended when the field is absent; returns
// the new block. Without newText: the field and its line end are cut out in
// place; returns where the field was, or null when absent.
char* ReplaceHeaderField(char** block, const char* name, const char* newText);
// The next header block of the stream, line ends kept (CR CR LF read as CR LF,
// a lone CR as LF), up to an empty line, a line of a single tab or the end;
// null when the stream is not in a good state.
char* ReadHeaderLines(std::istream& in);

struct EncodedWord {
    char* charset;
    char* text;
    int kind;  // 1: B, 2: Q
};

EncodedWord* DecodeEncodedWord(const char* text);
void FreeEncodedWord(EncodedWord* word);
