// The mail parse: entity classes chosen by content type, body ends found by a
// delimiter search over all open multipart levels, nesting and entity counts
// bounded so that hostile mail cannot exhaust the stack or memory.
#include "mime/MimeParser.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "mime/Message.h"
#include "mime/Multipart.h"
#include "mime/Unstructured.h"

namespace {

// Turns a byte range of a stream into a tree of entities. ParseAt reads one header block and picks
// the entity: a multipart goes to ParseMultipartAt, an rfc822 message recurses into its content,
// and other types become leaves. FindDelimiter finds where a body ends, and its match travels back
// up the recursion until the level that owns the delimiter goes on from it. The levels share one
// delimiter list, used as a stack, and one entity count. Multipart::ParseBody takes another route:
// it cuts an already bounded body with FindDelimiterByLines and hands the pieces to ParseEntity.
inline bool IsLineEndByte(int c)
{
    return c == '\r' || c == '\n';
}

// Bytes equal for the delimiter search: the same byte, or both line ends.
inline bool SameByte(int a, int b)
{
    return a == b || (IsLineEndByte(a) && IsLineEndByte(b));
}

BoundaryMatch NoMatch(const StreamPosIter& end)
{
    BoundaryMatch match;
    match.matchEnd = end;
    match.lineStart = end;
    return match;
}

// The first line-end byte in [p, end), or end; the two searches are kept
// between calls so that each byte is looked at once per kind.
class LineEndFinder {
public:
    // Between calls p may only move forward and end must stay the same, because a cached hit at or
    // after p is reused. In "ab\r\ncd\n" the calls at offsets 0, 3 and 4 return 2, 3 and 6; after
    // the second call m_cr rests at end and is not searched for again.
    const char* Next(const char* p, const char* end)
    {
        if (m_lf == nullptr || m_lf < p) {
            m_lf = Find(p, end, '\n');
        }
        if (m_cr == nullptr || m_cr < p) {
            m_cr = Find(p, end, '\r');
        }
        return m_lf < m_cr ? m_lf : m_cr;
    }

private:
    static const char* Find(const char* p, const char* end, char c)
    {
        const void* at = std::memchr(p, c, static_cast<size_t>(end - p));
        return at == nullptr ? end : static_cast<const char*>(at);
    }

    const char* m_lf = nullptr;
    const char* m_cr = nullptr;
};

// The patterns as the parse makes them: a line-end byte, a text without line
// ends, a line-end byte. Such a pattern completes exactly where a line equal
// to its text ends, so one lookup per line replaces one automaton per pattern.
bool AllLinePatterns(const DelimiterList& delimiters)
{
    return std::all_of(delimiters.begin(), delimiters.end(), [](const std::string& p) {
        return p.size() >= 3 && IsLineEndByte(static_cast<unsigned char>(p.front())) &&
               IsLineEndByte(static_cast<unsigned char>(p.back())) &&
               std::none_of(p.begin() + 1, p.end() - 1, [](char c) { return IsLineEndByte(static_cast<unsigned char>(c)); });
    });
}

// Passed by reference through the whole recursion, so the entity limit applies to the tree and not
// to a single level.
struct ParseState {
    size_t entities = 0;
};

ParsedPart ParseAt(const StreamPosIter& begin, const StreamPosIter& end, DelimiterList& delimiters, ParseState& state,
                   int depth);

// The returned match tells the caller which delimiter stopped this level. Each return path first
// cuts the list back to its size on entry, since the caller's indexes and its next search depend
// on that.
ParsedPart ParseMultipartAt(const ContentType& ct, std::unique_ptr<ByteArray> headers, const StreamPosIter& bodyStart,
                            const StreamPosIter& end, DelimiterList& delimiters, ParseState& state, int depth)
{
    auto mp = std::make_unique<Multipart>(ct, std::move(headers));
    AddDelimiterPatterns(delimiters, mp->GetDelimiter());
    // This level's closing pattern sits at own and its plain one at own + 1. For a multipart
    // inside one other, own is 2 and the list holds four patterns.
    const size_t own = delimiters.size() - 2;
    const BoundaryMatch first = FindDelimiter(bodyStart, end, delimiters);
    if (first.index < 0) {
        delimiters.resize(own);
        return {first, nullptr};
    }
    StreamPosIter preambleEnd = first.lineStart;
    // Print writes a CRLF ahead of each delimiter line, so the line end before the delimiter is
    // kept out of the preamble.
    BackOverLineEnd(bodyStart, preambleEnd);
    mp->SetPreamble({bodyStart, preambleEnd});
    StreamPosIter cur = first.matchEnd;
    for (;;) {
        ParsedPart part = ParseAt(cur, end, delimiters, state, depth + 1);
        if (part.entity) {
            mp->AddPart(part.entity.release());
        }
        // matchEnd rests on the line-end byte after the delimiter, not past it. That same byte can
        // therefore serve as the leading line end of a delimiter line that follows at once.
        cur = part.match.matchEnd;
        const int32_t index = part.match.index;
        if (index < 0 || (static_cast<size_t>(index) != own && static_cast<size_t>(index) != own + 1)) {
            // The delimiter belongs to an enclosing level, which goes on from it.
            delimiters.resize(own);
            return {part.match, std::move(mp)};
        }
        // A plain delimiter of this level means another part follows, starting at cur.
        if (!part.match.closing) {
            continue;
        }
        delimiters.resize(own);
        // With no enclosing level left, no delimiter can end the epilogue, so it runs to the end
        // of the data.
        if (delimiters.empty()) {
            StreamPosIter epilogueEnd = end;
            BackOverLineEnd(cur, epilogueEnd);
            mp->SetEpilogue({cur, epilogueEnd});
            return {NoMatch(end), std::move(mp)};
        }
        cur.Refresh();
        // Only the enclosing levels' patterns remain in the list here. The text up to the next of
        // them is this level's epilogue, and the match is handed up so that the owner need not
        // search again.
        BoundaryMatch next = FindDelimiter(cur, end, delimiters);
        next.closing = next.index >= 0 && next.index % 2 == 0;
        StreamPosIter epilogueEnd = next.index >= 0 ? next.lineStart : end;
        BackOverLineEnd(cur, epilogueEnd);
        mp->SetEpilogue({cur, epilogueEnd});
        return {next, std::move(mp)};
    }
}

ParsedPart ParseAt(const StreamPosIter& begin, const StreamPosIter& end, DelimiterList& delimiters, ParseState& state,
                   int depth)
{
    StreamPosIter start = begin;
    HeaderBlock block = ReadHeaderBlock(start, end, delimiters);
    // Without header text, or with nothing after it, there is no entity, and the NoMatch result
    // makes the enclosing levels finish too.
    if (!block.headerText || block.bodyStart == end) {
        return {NoMatch(end), nullptr};
    }
    const ContentType ct(*block.headerText);
    ++state.entities;
    const bool lastEntity = state.entities >= kMaxEntities;
    // Depth starts at 0, so with a limit of 100 the depths 0 to 99 may open a level. A multipart
    // at depth 100 becomes a leaf whose body still ends at an enclosing delimiter.
    const bool nestable = depth < kMaxNestingDepth && !lastEntity;
    if (nestable && ct.type == "multipart") {
        return ParseMultipartAt(ct, std::move(block.headerText), block.bodyStart, end, delimiters, state, depth);
    }
    if (nestable && ct.type == "message" && ct.subtype == "rfc822") {
        auto message = std::make_unique<Rfc822>(ct, std::move(block.headerText));
        // A message adds no pattern of its own, so whatever ends its content also ends the
        // message. The inner match is returned unchanged, and only the entity is swapped for the
        // wrapper.
        ParsedPart inner = ParseAt(block.bodyStart, end, delimiters, state, depth + 1);
        message->Attach(std::move(inner.entity));
        inner.entity = std::move(message);
        return inner;
    }
    // A leaf; the last entity a mail may have takes the rest of the data.
    const DelimiterList none;
    // An empty list gives no match, so the last entity's body reaches end and index -1 stops the
    // loops of all open levels.
    BoundaryMatch match = FindDelimiter(block.bodyStart, end, lastEntity ? none : delimiters);
    // Each level pushes its closing pattern first, so even indexes are closing lines. This needs a
    // list made only of such pairs; FindDelimiter itself leaves closing unset.
    match.closing = match.index >= 0 && match.index % 2 == 0;
    StreamPosIter bodyStart = block.bodyStart;
    StreamPosIter bodyEnd = match.index >= 0 ? match.lineStart : end;
    BackOverLineEnd(bodyStart, bodyEnd);
    // An empty body is stored as a range with two equal ends, not as one whose start lies past its
    // end.
    if (!(bodyStart < bodyEnd)) {
        bodyStart = bodyEnd;
    }
    ParsedPart part{match, nullptr};
    // Takes the other message subtypes, and also rfc822 once a limit forbids nesting.
    if (ct.type == "message") {
        part.entity = std::make_unique<UnstructuredMessage>(ct, std::move(block.headerText), StreamRange{bodyStart, bodyEnd});
    } else {
        part.entity =
            std::make_unique<UnstructuredImpl::OnDisk>(ct, std::move(block.headerText), StreamRange{bodyStart, bodyEnd});
    }
    return part;
}

}  // namespace

namespace KnuthMorrisPratt {

Matcher::Matcher(const std::string& pattern) : m_pattern(pattern)
{
    const size_t length = pattern.size();
    if (length == 0) {
        // The thrown value is a string literal, so a handler has to catch const char*.
        throw "empty pattern passed to KnuthMorrisPratt::Matcher";
    }
    m_table.assign(length + 1, 0);
    m_table[0] = -1;
    int32_t i = 0;
    // Entry j is the length of the longest proper prefix that also ends the first j bytes. For
    // "\n--b\n" entries 2 to 4 are 0 and entry 5 is 1, because the last line end equals the first.
    for (size_t j = 2; j <= length; ++j) {
        const int c = static_cast<unsigned char>(pattern[j - 1]);
        while (!SameByte(c, static_cast<unsigned char>(pattern[static_cast<size_t>(i)])) && i > 0) {
            i = m_table[static_cast<size_t>(i)];
        }
        if (SameByte(c, static_cast<unsigned char>(pattern[static_cast<size_t>(i)]))) {
            m_table[j] = ++i;
        } else {
            m_table[j] = 0;
        }
    }
}

bool Matcher::Step(int c)
{
    const int32_t length = static_cast<int32_t>(m_pattern.size());
    if (m_state == length) {
        // Go on after a match, as the automaton's table allows.
        m_state = m_table[static_cast<size_t>(length)];
        m_matched = false;
    }
    // Falls back to shorter prefixes until one can be extended by c or none is left; no earlier
    // input byte has to be read again.
    while (m_state > 0 && !SameByte(static_cast<unsigned char>(m_pattern[static_cast<size_t>(m_state)]), c)) {
        m_state = m_table[static_cast<size_t>(m_state)];
    }
    if (SameByte(static_cast<unsigned char>(m_pattern[static_cast<size_t>(m_state)]), c) && ++m_state == length) {
        m_matched = true;
    }
    return m_matched;
}

}  // namespace KnuthMorrisPratt

std::vector<KnuthMorrisPratt::Matcher> BuildMatchers(const DelimiterList& delimiters)
{
    std::vector<KnuthMorrisPratt::Matcher> matchers;
    matchers.reserve(delimiters.size());
    // Matcher m stands for pattern n - 1 - m, so a scan in index order meets the innermost level
    // first.
    for (auto it = delimiters.rbegin(); it != delimiters.rend(); ++it) {
        matchers.emplace_back(*it);
    }
    return matchers;
}

BoundaryMatch FindDelimiter(const StreamPosIter& from, const StreamPosIter& to, const DelimiterList& delimiters)
{
    BoundaryMatch result = NoMatch(to);
    const int n = static_cast<int>(delimiters.size());
    if (n == 0) {
        return result;
    }
    std::streamoff at = 0;
    // The rank of the matched pattern counted from the innermost one; both searches below set it,
    // and -1 means none.
    int k = -1;
    if (AllLinePatterns(delimiters)) {
        // The line texts in order, each with its rank from the innermost
        // level, so that among equal texts the innermost comes first. Sorted
        // views cost no allocation per text, and a lookup stays logarithmic
        // however many levels a hostile mail opens.
        std::vector<std::pair<std::string_view, int>> texts;
        texts.reserve(static_cast<size_t>(n));
        size_t longest = 0;
        for (int i = 0; i < n; ++i) {
            const std::string& pattern = delimiters[static_cast<size_t>(n - 1 - i)];
            texts.emplace_back(std::string_view(pattern).substr(1, pattern.size() - 2), i);
            longest = std::max(longest, pattern.size() - 2);
        }
        std::sort(texts.begin(), texts.end());
        // This flag and the line text live outside the callback so that a line split over two
        // chunks is still compared whole. Text before the first line end is not a candidate, as a
        // pattern begins with a line end.
        bool afterLineEnd = false;
        std::string line;
        ForEachChunk(from, to, [&](const char* data, size_t size, std::streamoff offset) {
            const char* const end = data + size;
            LineEndFinder finder;
            for (const char* p = data; p < end;) {
                const char* lineEnd = finder.Next(p, end);
                if (afterLineEnd && line.size() <= longest) {
                    // At most longest + 1 bytes are stored. A line that reaches this size is
                    // longer than any text, so it is skipped below, and a huge line costs no extra
                    // memory.
                    line.append(p, std::min(static_cast<size_t>(lineEnd - p), longest + 1 - line.size()));
                }
                if (lineEnd == end) {
                    break;
                }
                if (afterLineEnd && line.size() <= longest) {
                    const auto found =
                        std::lower_bound(texts.begin(), texts.end(), std::make_pair(std::string_view(line), -1));
                    if (found != texts.end() && found->first == line) {
                        k = found->second;
                        at = offset + (lineEnd - data);
                        return true;
                    }
                }
                afterLineEnd = true;
                line.clear();
                p = lineEnd + 1;
            }
            return false;
        });
    } else {
        std::vector<KnuthMorrisPratt::Matcher> matchers = BuildMatchers(delimiters);
        ForEachChunk(from, to, [&](const char* data, size_t size, std::streamoff offset) {
            for (size_t i = 0; i < size; ++i) {
                for (size_t m = 0; m < matchers.size(); ++m) {
                    // The first pattern to complete wins; when several complete on the same byte,
                    // the lowest m does.
                    if (matchers[m].Step(static_cast<unsigned char>(data[i]))) {
                        k = static_cast<int>(m);
                        at = offset + static_cast<std::streamoff>(i);
                        return true;
                    }
                }
            }
            return false;
        });
    }
    if (k < 0) {
        return result;
    }
    result.index = n - 1 - k;
    result.length = static_cast<int32_t>(delimiters[static_cast<size_t>(result.index)].size());
    result.matchEnd = from.At(at);
    // The pattern starts at at - length + 1 with its line end, and the delimiter is one byte
    // later. For "\r\n--b\r\n" and the pattern "\n--b\n", at is 5 and length 5, so lineStart is
    // offset 2.
    result.lineStart = from.At(at - (result.length - 2));
    return result;
}

DelimiterLine FindDelimiterByLines(const StreamPosIter& begin, const StreamPosIter& end, const std::string& delimiter)
{
    StreamPosIter line = begin;
    line.Refresh();
    while (line < end) {
        StreamPosIter x = line;
        std::string head;
        size_t length = 0;
        while (x != end && !IsLineEndByte(x.Current())) {
            // Three bytes beyond the delimiter are enough to see a "--" suffix, while length goes
            // on counting the whole line.
            if (head.size() < delimiter.size() + 3) {
                head.push_back(static_cast<char>(x.Current()));
            }
            ++length;
            x.Advance();
        }
        if (head.compare(0, delimiter.size(), delimiter) == 0 && head.size() >= delimiter.size()) {
            size_t p = delimiter.size();
            bool closing = false;
            if (length >= p + 2 && head[p] == '-' && head[p + 1] == '-') {
                p += 2;
                closing = true;
            }
            // The full length must agree: with "--b", the line "--b--" has length 5 and closes,
            // while "--bc" and "--b--x" are ordinary text.
            if (length == p) {
                StreamPosIter next = x;
                SkipLineEnd(next, end);
                return {line, next, closing};
            }
        }
        if (x == end) {
            break;
        }
        line = x;
        SkipLineEnd(line, end);
    }
    return {end, end, false};
}

ParsedPart ParseEntity(const StreamPosIter& begin, const StreamPosIter& end, DelimiterList& delimiters)
{
    // Each call starts with a fresh entity count and depth 0.
    ParseState state;
    return ParseAt(begin, end, delimiters, state, 0);
}

Multipart::Multipart(const ContentType& contentType, std::unique_ptr<ByteArray> headerText, const StreamRange& body)
    : Multipart(contentType, std::move(headerText))
{
    // The delegated constructor has completed by now, so if this throws, the destructor still
    // runs.
    ParseBody(body);
}

Multipart::Multipart(const ContentType& contentType, const char* first, const char* last, const StreamRange& body)
    : MimeEntity(contentType, first, last)
{
    ParseBody(body);
}

void Multipart::ParseBody(const StreamRange& body)
{
    const std::string delimiter = GetDelimiter();
    const DelimiterLine first = FindDelimiterByLines(body.begin, body.end, delimiter);
    // A delimiter line that was found has at least the "--" in it, so equal positions can only
    // mean that none was found.
    if (first.lineStart == first.nextLine) {
        throw "malformed multipart - boundary not found";
    }
    if (body.begin < first.lineStart) {
        SetPreamble({body.begin, first.lineStart});
    }
    if (first.closing) {
        return;
    }
    StreamPosIter partStart = first.nextLine;
    for (;;) {
        DelimiterLine next = FindDelimiterByLines(partStart, body.end, delimiter);
        // After an unclosed last part partStart equals body.end; the search then returns body.end
        // and the loop stops here.
        if (next.lineStart == partStart) {
            return;
        }
        if (GetPartCount() + 1 >= kMaxEntities) {
            // The last part a multipart may hold takes the rest of the body.
            next = {body.end, body.end, false};
        }
        DelimiterList none;
        // The part already ends at next.lineStart, so no pattern of this level is needed;
        // multiparts nested in it push their own.
        ParsedPart part = ParseEntity(partStart, next.lineStart, none);
        if (part.entity) {
            AddPart(part.entity.release());
        }
        if (!next.closing) {
            if (next.nextLine == partStart) {
                return;
            }
            partStart = next.nextLine;
            continue;
        }
        if (next.nextLine < body.end) {
            SetEpilogue({next.nextLine, body.end});
        }
        return;
    }
}

Rfc822::Rfc822(const ContentType& contentType, std::unique_ptr<ByteArray> headerText, const StreamRange& body)
    : Message(contentType, std::move(headerText))
{
    ParseBody(body);
}

Rfc822::Rfc822(const ContentType& contentType, const char* first, const char* last, const StreamRange& body)
    : Message(contentType, first, last)
{
    ParseBody(body);
}

void Rfc822::ParseBody(const StreamRange& body)
{
    DelimiterList none;
    // The range alone limits the content, so the list is empty and the returned match is dropped.
    Attach(ParseEntity(body.begin, body.end, none).entity);
}
