// The text form of INI documents: the tolerant line reader (unusable lines go
// to the parse-error list) and the writer, which puts every section, comment
// and item back in a form that reads again the same.
#include "base/KivBasFile.h"
#include "base/daemon/KivBasIniFile.h"
#include "base/daemon/KivBasStringStream.h"
#include "base/daemon/KivBasTextStream.h"

namespace {

// Turns INI text into sections and items, and back. LoadLines sorts lines by their first non-blank
// character, gathers comment lines in m_pendingComment, and passes headers to ParseSectionLine and
// other lines to ParseItemLine, which splits the value with ParseValue. m_currentSection and
// m_pendingComment carry over from line to line, so lines must come in file order. SaveLines walks
// the sections and, through WrittenValue, runs ParseValue again to find out which values need
// quotes.
bool IsLineBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\v';
}

// States of the scanner in ParseValue. AfterQuote is kept apart from Outside so that text directly
// behind a closing quote, as in "a"b, can be refused; a space or tab leads back to Outside.
enum ValueState { Outside, Quoted, AfterQuote, Escape };

// Ends the current token. The pending flag, not the token's length, tells whether there is one: a
// "" b gives three tokens, while a run of spaces adds none.
int PushToken(KivBasIniString& token, bool& pending, KivBasIniStringVector& tokens)
{
    if (!pending) {
        return KIV_OK;
    }
    const int r = tokens.PushBack(token);
    token.Clear();
    pending = false;
    return r;
}

// Whether a line "key = candidate" reads back as a single value equal to value.
bool ReadsBackAs(const KivBasIniString& candidate, const KivBasIniString& value)
{
    KivBasIniFile::ParsedValue parsed;
    return KivBasIniFile::ParseValue(candidate.GetValue(), candidate.GetSizeInElements(), parsed) >= 0 &&
           !parsed.isList && parsed.comment.IsEmpty() && parsed.valueText.Equal(value);
}

// The value as a saved line must hold it. Written forms and lists are held as
// they are written; a plain single value (as the reader stores it) is quoted
// when it would otherwise read back as a list or be cut at a ";".
int WrittenValue(const KivBasIniFileItem& item, KivBasIniString& out)
{
    const KivBasIniString& value = item.GetValueText();
    if (item.IsList() || item.HoldsWrittenForm() || ReadsBackAs(value, value)) {
        return out.Assign(value);
    }
    // The quoted text is tried through the parser before it is used. The value a b would read back
    // as a list of two, so it gets quotes; if the quoted form does not give the value back either,
    // the bare value is written.
    KivBasIniString quoted;
    const int r = KivBasIniFile::QuoteValue(quoted, value.GetValue());
    if (r < 0) {
        return r;
    }
    return ReadsBackAs(quoted, value) ? out.Assign(quoted) : out.Assign(value);
}

}  // namespace

// Gathers tokens split by spaces and tabs in one pass. One token becomes the plain value without
// its quotes; two or more make a list, whose valueText is the trimmed source text; none gives an
// empty value. The text "a b" ; x yields the value a b and the comment x with its leading space,
// while a b without quotes is a list. A syntax error returns before out is touched.
int KivBasIniFile::ParseValue(const char* text, unsigned int length, ParsedValue& out)
{
    ParsedValue result;
    ValueState state = Outside;
    KivBasIniString token;
    bool pending = false;
    // The end of the value part: the position of the ";" that starts a comment, else length.
    // Changing it also ends the loop.
    unsigned int cut = length;
    int r = KIV_OK;
    for (unsigned int i = 0; i < length && r >= 0 && cut == length; ++i) {
        const char c = text[i];
        switch (state) {
        case Outside:
        case AfterQuote:
            if (c == ';') {
                // The comment stays untrimmed, because SaveLines writes it directly behind its ";"
                // and it must read the same again.
                r = result.comment.Assign(text + i + 1, length - i - 1);
                if (r >= 0) {
                    r = PushToken(token, pending, result.tokens);
                }
                cut = i;
            } else if (c == ' ' || c == '\t') {
                r = PushToken(token, pending, result.tokens);
                state = Outside;
            } else if (c == '"') {
                if (state == AfterQuote) {
                    r = KIV_E_INI_BAD_ENTRY;
                } else {
                    // A quote may also open inside a token: ab"c d" becomes the one token abc d.
                    // The flag is set here because the quotes may enclose nothing.
                    state = Quoted;
                    pending = true;
                }
            } else if (state == AfterQuote && c != '\\') {
                r = KIV_E_INI_BAD_ENTRY;
            } else {
                r = token.Append(c);
                pending = true;
            }
            break;
        case Quoted:
            if (c == '"') {
                state = AfterQuote;
                r = PushToken(token, pending, result.tokens);
            } else if (c == '\\' && i + 1 < length && text[i + 1] == '"') {
                // A backslash is dropped only right before a quote; elsewhere in quotes it is
                // kept, so "C:\dir" needs no doubling.
                state = Escape;
            } else {
                r = token.Append(c);
            }
            break;
        case Escape:
            r = token.Append(c);
            state = Quoted;
            break;
        }
    }
    if (r < 0) {
        return r;
    }
    // The text ran out with a quote still open. Inside quotes a ";" is an ordinary character, so
    // "a;b without a closing quote is an error and not a value with a comment.
    if (cut == length && (state == Quoted || state == Escape)) {
        return KIV_E_INI_BAD_ENTRY;
    }
    KivBasIniString trimmed;
    r = trimmed.Assign(text, cut);
    if (r >= 0) {
        r = trimmed.Trim();
    }
    if (r >= 0) {
        r = PushToken(token, pending, result.tokens);
    }
    // Of two backslashes before an inner quote the scan drops one and leaves \" in the token. This
    // removes the other, so "a\\"b" gives a"b.
    for (unsigned int i = 0; r >= 0 && i < result.tokens.GetSize(); ++i) {
        r = KivBasStringReplaceAll(result.tokens[i], "\\\"", "\"");
    }
    if (r < 0) {
        return r;
    }
    if (result.tokens.GetSize() == 1) {
        result.valueText.Swap(result.tokens[0]);
        result.tokens.Resize(0);
    } else {
        result.isList = result.tokens.GetSize() > 1;
        result.valueText.Swap(trimmed);
    }
    out.valueText.Swap(result.valueText);
    out.isList = result.isList;
    out.tokens.Resize(0);
    r = out.tokens.Assign(result.tokens);
    out.comment.Swap(result.comment);
    return r;
}

// Adds one line to the comment that waits for the next section or item, without its leading blanks
// and first ";". The newline goes in only when text is already there: a, an empty line and b give
// "a\n\nb", but empty lines ahead of the first text leave no trace.
int KivBasIniFile::AddPendingComment(const char* text, unsigned int length)
{
    KivBasIniString line;
    int r = line.Assign(text, length);
    if (r >= 0) {
        r = line.TrimLeft();
    }
    if (r >= 0 && line.GetValue()[0] == ';') {
        r = line.Erase(0, 1);
    }
    if (r >= 0 && !m_pendingComment.IsEmpty()) {
        r = m_pendingComment.Append('\n');
    }
    return r < 0 ? r : m_pendingComment.Append(line);
}

void KivBasIniFile::RecordError(int result)
{
    ParseError error;
    error.line = m_lineNumber;
    error.result = result;
    m_parseErrors.PushBack(error);
}

// The name is taken as it stands between the brackets, spaces included. The duplicate check comes
// before anything is changed, so the first section of a name stays as it is.
int KivBasIniFile::ParseSectionLine(const KivBasIniString& line, unsigned int open)
{
    const unsigned int close = line.Find(']', 1);
    if (close == KIV_STRING_NPOS) {
        return KIV_E_INI_SECTION_NOT_CLOSED;
    }
    KivBasIniString name;
    int r = name.Assign(line.GetValue() + open + 1, close - open - 1);
    if (r < 0) {
        return r;
    }
    if (m_sections.Exists(name)) {
        return KIV_E_INI_DUPLICATE_SECTION;
    }
    // A ";" inside the brackets belongs to the name.
    const unsigned int semicolon = line.Find(';', close + 1);
    // A comment behind the header joins the lines collected above it, so saving puts it above the
    // header: "; x" followed by "[net] ; y" gives " x\n y".
    if (semicolon != KIV_STRING_NPOS) {
        r = AddPendingComment(line.GetValue() + semicolon, line.GetSizeInElements() - semicolon);
    }
    KivBasIniFileSectionPointer section;
    if (r >= 0) {
        r = KivBasIniFileSection::Create(section, name.GetValue());
    }
    if (r >= 0 && !m_pendingComment.IsEmpty()) {
        r = section->SetComment(m_pendingComment.GetValue());
    }
    if (r >= 0) {
        r = m_sections.Insert(name, section);
    }
    if (r >= 0) {
        m_currentSection = section;
    }
    return r < 0 ? r : KIV_OK;
}

// Splits at the first "=", so k = a=b has the key k and the value a=b. The first item of a key
// wins; a repeated one is reported by its error code and not added.
int KivBasIniFile::ParseItemLine(const KivBasIniString& line)
{
    const unsigned int equals = line.Find('=');
    if (equals == KIV_STRING_NPOS) {
        return KIV_E_INI_BAD_ENTRY;
    }
    if (m_currentSection.IsEmpty()) {
        return KIV_E_INI_NO_SECTION;
    }
    KivBasIniString key;
    int r = key.Assign(line.GetValue(), equals);
    if (r >= 0) {
        r = key.Trim();
    }
    if (r < 0) {
        return r;
    }
    if (m_currentSection->HasItem(key.GetValue())) {
        return KIV_E_INI_DUPLICATE_KEY;
    }
    KivBasIniFileItemPointer item;
    r = KivBasIniFileItem::Create(item, key.GetValue(), nullptr, nullptr, nullptr);
    ParsedValue parsed;
    if (r >= 0) {
        r = ParseValue(line.GetValue() + equals + 1, line.GetSizeInElements() - equals - 1, parsed);
    }
    if (r >= 0 && parsed.isList) {
        r = item->SetValueList(parsed.tokens);
        if (r >= 0) {
            // The list keeps the text as it stood in the line.
            item->m_valueText.Swap(parsed.valueText);
            item->m_writtenForm = false;
        }
    } else if (r >= 0) {
        r = item->SetValueText(parsed.valueText.GetValue());
    }
    if (r >= 0) {
        r = item->SetEndOfLineComment(parsed.comment.GetValue());
    }
    if (r >= 0 && !m_pendingComment.IsEmpty()) {
        r = item->SetComment(m_pendingComment.GetValue());
        m_pendingComment.Clear();
    }
    return r < 0 ? r : m_currentSection->AddItem(item);
}

// Replaces the whole document. Unusable lines do not stop the load, but a failure to store a
// comment line does. The first negative result of readLine ends the reading and is not passed on.
template <class ReadLine>
int KivBasIniFile::LoadLines(ReadLine readLine)
{
    m_parseErrors.Resize(0);
    m_sections.Clear();
    m_pendingComment.Clear();
    m_currentSection = KivBasIniFileSectionPointer();
    m_lineNumber = 0;
    // Set after a bad header, whose own error then stands for the lines beneath it. Lines before
    // the first header have no such error and are reported one by one.
    bool skip = false;
    unsigned long long blankLines = 0;
    KivBasIniString line;
    while (readLine(line) >= 0) {
        m_lineNumber += 1;
        const char* text = line.GetValue();
        const unsigned int length = line.GetSizeInElements();
        unsigned int first = 0;
        while (first < length && IsLineBlank(text[first])) {
            ++first;
        }
        if (first < length && text[first] == ';') {
            // Empty lines between comment lines become part of the comment. Ahead of the first one
            // they add nothing, so the separator SaveLines puts between sections does not build up
            // over repeated loads and saves.
            for (; blankLines > 0; --blankLines) {
                const int r = AddPendingComment("", 0);
                if (r < 0) {
                    return r;
                }
            }
            const int r = AddPendingComment(text, length);
            if (r < 0) {
                return r;
            }
        } else if (first < length && text[first] == '[') {
            const int r = ParseSectionLine(line, first);
            if (r >= 0) {
                skip = false;
                blankLines = 0;
            } else {
                RecordError(r);
                m_currentSection = KivBasIniFileSectionPointer();
                skip = true;
            }
            // A comment belongs to the header or item that follows it. After a bad header it is
            // dropped, so that a later section does not inherit it.
            m_pendingComment.Clear();
        } else if (length == 0) {
            // Only a line of length zero counts as empty; one made of blanks goes to the branch
            // below as an item line.
            blankLines += 1;
        } else {
            blankLines = 0;
            if (!m_currentSection.IsEmpty()) {
                const int r = ParseItemLine(line);
                if (r < 0) {
                    RecordError(r);
                }
            } else if (!skip) {
                RecordError(KIV_E_INI_NO_SECTION);
            }
            m_pendingComment.Clear();
        }
    }
    m_currentSection = KivBasIniFileSectionPointer();
    return KIV_OK;
}

namespace {

// The reverse of AddPendingComment: parts with text get a ";" in front and an empty part becomes
// an empty line, so "a\n\nb" is written as ";a", an empty line and ";b". An empty last part writes
// nothing.
template <class WriteLine>
int WriteComment(const KivBasIniString& comment, WriteLine& writeLine)
{
    const char* part = comment.GetValue();
    const char* end = comment.End();
    for (;;) {
        const char* stop = part;
        while (stop != end && *stop != '\n') {
            ++stop;
        }
        KivBasIniString line;
        int r = KIV_OK;
        if (stop != part) {
            r = line.Append(';');
            if (r >= 0) {
                r = line.Append(part, static_cast<unsigned int>(stop - part));
            }
        }
        if (r >= 0 && (stop != end || stop != part)) {
            r = writeLine(line);
        }
        if (r < 0 || stop == end) {
            return r;
        }
        part = stop + 1;
    }
}

}  // namespace

template <class WriteLine>
int KivBasIniFile::SaveLines(WriteLine writeLine) const
{
    bool first = true;
    for (SectionMap::ConstIterator it = m_sections.Begin(); it != m_sections.End(); ++it) {
        const KivBasIniFileSection& section = *(*it).Value;
        int r = KIV_OK;
        if (!first) {
            r = writeLine(KivBasIniString());
        }
        first = false;
        if (r >= 0 && !section.GetComment().IsEmpty()) {
            r = WriteComment(section.GetComment(), writeLine);
        }
        KivBasIniString header;
        if (r >= 0) {
            r = header.Append('[');
        }
        if (r >= 0) {
            r = header.Append(section.GetName());
        }
        if (r >= 0) {
            r = header.Append(']');
        }
        if (r >= 0) {
            r = writeLine(header);
        }
        const KivBasIniFileSection::ItemMap& items = section.GetItems();
        for (KivBasIniFileSection::ItemMap::ConstIterator item = items.Begin(); r >= 0 && item != items.End();
             ++item) {
            const KivBasIniFileItem& entry = *(*item).Value;
            if (!entry.GetComment().IsEmpty()) {
                r = WriteComment(entry.GetComment(), writeLine);
            }
            KivBasIniString line;
            KivBasIniString value;
            if (r >= 0) {
                r = line.Append(entry.GetName());
            }
            if (r >= 0) {
                r = line.Append(" = ");
            }
            if (r >= 0) {
                r = WrittenValue(entry, value);
            }
            if (r >= 0) {
                r = line.Append(value);
            }
            if (r >= 0 && !entry.GetEndOfLineComment().IsEmpty()) {
                r = line.Append(" ;");
                if (r >= 0) {
                    r = line.Append(entry.GetEndOfLineComment());
                }
            }
            if (r >= 0) {
                r = writeLine(line);
            }
        }
        if (r < 0) {
            return r;
        }
    }
    return KIV_OK;
}

int KivBasIniFile::Load(KivBasTextStreamBase& stream)
{
    return LoadLines([&stream](KivBasIniString& line) { return stream.ReadLine(line); });
}

int KivBasIniFile::Save(KivBasTextStreamBase& stream) const
{
    return SaveLines([&stream](const KivBasIniString& line) {
        return stream.WriteLine(line.GetValue(), line.GetSizeInElements());
    });
}

int KivBasIniFile::LoadFromFile(const char* path)
{
    KivBasFile file;
    int r = file.Open(path, KivBasFile::OpenModeOpenExisting, KivBasSecurityDescriptor::RightRead,
                      KivBasFile::ShareModeRead);
    if (r < 0) {
        return r;
    }
    // The caller names no encoding or line end, so both are handed over as unknown. The file must
    // stay open until Load returns.
    KivBasTextStream stream(file, KivBasTextStream::ENCODING_UNKNOWN, KivBasTextStream::LINE_END_UNKNOWN,
                            KivBasTextStream::DEFAULT_BUFFER_CAPACITY);
    r = Load(stream);
    file.Close();
    return r;
}

int KivBasIniFile::SaveToFile(const char* path, int encoding, int lineEndMode, bool accessibleToAll) const
{
    // Never writable by others: readable by everyone when asked for, else by
    // the owner's group at most.
    KivBasSecurityDescriptor::AccessControlEntry entries[2];
    entries[0].entity = KivBasSecurityDescriptor::EntityOwner;
    entries[0].rights = KivBasFlags<KivBasSecurityDescriptor::Right>(KivBasSecurityDescriptor::RightRead |
                                                                      KivBasSecurityDescriptor::RightWrite);
    entries[1].entity = accessibleToAll ? KivBasSecurityDescriptor::EntityEveryone : KivBasSecurityDescriptor::EntityGroup;
    entries[1].rights = KivBasSecurityDescriptor::RightRead;
    KivBasSecurityDescriptor descriptor;
    int r = descriptor.Initialize(entries, 2);
    KivBasFile file;
    if (r >= 0) {
        r = file.Open(path, KivBasFile::OpenModeCreateAlways, KivBasSecurityDescriptor::RightWrite,
                      KivBasFlags<KivBasFile::ShareModeFlagsValues>(), KivBasFlags<KivBasFile::FileFlagsValues>(),
                      &descriptor);
    }
    if (r < 0) {
        return r;
    }
    KivBasTextStream stream(file, static_cast<KivBasTextStream::Encoding>(encoding),
                            static_cast<KivBasTextStream::LineEnd>(lineEndMode),
                            KivBasTextStream::DEFAULT_BUFFER_CAPACITY);
    r = stream.WriteByteOrderMark();
    if (r >= 0) {
        r = Save(stream);
    }
    if (r >= 0) {
        // Flushing before the close lets a late write error reach the caller, since the result of
        // Close is not looked at.
        r = file.Flush();
    }
    file.Close();
    return r;
}

// A null text loads as an empty document whatever the length says, and still clears what was
// loaded before.
int KivBasIniFile::LoadFromMemory(const char* text, unsigned int length)
{
    KivBasStringStream stream(text != nullptr ? text : "", text != nullptr ? length : 0);
    return Load(stream);
}
