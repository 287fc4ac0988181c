// Parsing a mail held in a seekable stream into the entity tree in one forward
// pass: header blocks are read into memory, bodies stay in the stream as
// ranges, and the end of a body is the first delimiter line of any open
// multipart level.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mime/MimeEntity.h"
#include "mime/StreamPos.h"

// Hostile mail must not exhaust the stack or memory. Past a limit the rest of
// the data stays the body of the innermost entity, so printing still gives
// every byte back.
// Multipart and message/rfc822 levels one mail may nest.
constexpr int kMaxNestingDepth = 100;
// Entities one parse builds; the entity past it takes the rest of the data as
// its body.
constexpr size_t kMaxEntities = 10000;

namespace KnuthMorrisPratt {

// The automaton for one pattern, in which CR and LF match each other.
class Matcher {
public:
    // Throws the constant text "empty pattern passed to KnuthMorrisPratt::Matcher".
    explicit Matcher(const std::string& pattern);
    // Feeds one byte; true once the whole pattern has matched.
    bool Step(int c);
    bool Matched() const { return m_matched; }
    void Reset()
    {
        m_state = 0;
        m_matched = false;
    }

private:
    std::vector<int32_t> m_table;
    std::string m_pattern;
    int32_t m_state = 0;
    bool m_matched = false;
};

}  // namespace KnuthMorrisPratt

struct BoundaryMatch {
    // Index in the delimiter list of the pattern that matched, -1 for none.
    int32_t index = -1;
    int32_t length = 0;
    // The first line-end byte after the delimiter; the searched end when none.
    StreamPosIter matchEnd;
    // The first '-' of the delimiter line; the searched end when none.
    StreamPosIter lineStart;
    bool closing = false;
};

struct ParsedPart {
    BoundaryMatch match;
    std::unique_ptr<MimeEntity> entity;
};

struct DelimiterLine {
    StreamPosIter lineStart;
    StreamPosIter nextLine;
    bool closing = false;
};

// Parses one entity from begin; end is the end of the data. The list holds the
// delimiter patterns of the open multipart levels and has its old content
// again on return. Throws nothing of its own.
ParsedPart ParseEntity(const StreamPosIter& begin, const StreamPosIter& end, DelimiterList& delimiters);

// Matchers for the list, the last pattern first.
std::vector<KnuthMorrisPratt::Matcher> BuildMatchers(const DelimiterList& delimiters);

// The first delimiter line of any pattern in [from, to): a line-end byte, a
// pattern's text, a line-end byte. At one position the innermost level's
// patterns win.
BoundaryMatch FindDelimiter(const StreamPosIter& from, const StreamPosIter& to, const DelimiterList& delimiters);

// The first line in [begin, end) made of the delimiter, optionally "--", and
// nothing else.
DelimiterLine FindDelimiterByLines(const StreamPosIter& begin, const StreamPosIter& end, const std::string& delimiter);
