// INI documents in memory: a document of named sections, each of named items
// with a value text and comments; sections and items are shared objects, so a
// lookup hands out the document's own object. The text form is read and
// written by the members declared under "text form".
#pragma once

#include "base/KivBasAutoPointer.h"
#include "base/KivBasEnumerator.h"
#include "base/KivBasMap.h"
#include "base/KivBasResult.h"
#include "base/KivBasSmartPointer.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"

class KivBasTextStreamBase;

// No section or item of that name.
constexpr int KIV_E_INI_NOT_FOUND = detail::KivOwn(0xE0010015u);
// Parse errors recorded per line: a header without "]", a second header of a
// section, an entry before any header, a broken entry line, a repeated key.
constexpr int KIV_E_INI_SECTION_NOT_CLOSED = detail::KivOwn(0xE0010016u);
constexpr int KIV_E_INI_DUPLICATE_SECTION = detail::KivOwn(0xE0010017u);
constexpr int KIV_E_INI_NO_SECTION = detail::KivOwn(0xE0010018u);
constexpr int KIV_E_INI_BAD_ENTRY = detail::KivOwn(0xE0010019u);
constexpr int KIV_E_INI_DUPLICATE_KEY = detail::KivOwn(0xE001001Au);
// AddItem of a key the section holds; AddSection of a name the document holds.
constexpr int KIV_E_INI_ITEM_EXISTS = detail::KivOwn(0xE0010036u);
constexpr int KIV_E_INI_SECTION_EXISTS = detail::KivOwn(0xE0010037u);

using KivBasIniString = KivBasStringBase<char>;
using KivBasIniStringVector = KivBasVector<KivBasIniString>;

// Replaces every occurrence of find at or after start by replacement; text
// just inserted is never searched again. The lengths KIV_STRING_NPOS stand for
// the whole C strings; an empty find changes nothing. On failure the string is
// unchanged.
int KivBasStringReplaceAll(KivBasIniString& text, const char* find, const char* replacement, unsigned int start = 0,
                           unsigned int findLength = KIV_STRING_NPOS,
                           unsigned int replacementLength = KIV_STRING_NPOS);

class KivBasIniFileItem {
public:
    KivBasIniFileItem() = default;
    virtual ~KivBasIniFileItem() = default;
    KivBasIniFileItem(const KivBasIniFileItem&) = delete;
    KivBasIniFileItem& operator=(const KivBasIniFileItem&) = delete;

    // A new item in out (out keeps it even when setting its texts fails).
    static int Create(KivBasSmartPointer<KivBasIniFileItem>& out, const char* name, const char* valueText,
                      const char* comment, const char* endOfLineComment);
    static int CreateList(KivBasSmartPointer<KivBasIniFileItem>& out, const char* name,
                          const KivBasIniStringVector& values, const char* comment, const char* endOfLineComment);

    int Set(const char* name, const char* valueText, const char* comment, const char* endOfLineComment);
    int Set(const char* name, const KivBasIniStringVector& values, const char* comment, const char* endOfLineComment);
    int SetNameAndComments(const char* name, const char* comment, const char* endOfLineComment);
    int SetName(const char* name) { return m_name.Assign(name); }
    int SetComment(const char* comment) { return m_comment.Assign(comment); }
    int SetEndOfLineComment(const char* comment) { return m_endOfLineComment.Assign(comment); }
    // The text unchanged; the item is no list afterwards.
    int SetValueText(const char* text);
    // Stores the list and its joined written form; the list flag is set even
    // when joining fails.
    int SetValueList(const KivBasIniStringVector& values);
    // Name, value text and comments of other; no list afterwards.
    int CopyFrom(const KivBasIniFileItem& other);

    const KivBasIniString& GetName() const { return m_name; }
    const KivBasIniString& GetValueText() const { return m_valueText; }
    const KivBasIniString& GetComment() const { return m_comment; }
    const KivBasIniString& GetEndOfLineComment() const { return m_endOfLineComment; }
    bool IsList() const { return m_isList != 0; }
    const KivBasIniStringVector& GetValueList() const { return m_valueList; }
    // True while the value text is a written (quoted where needed) form, as
    // SetValue and SetValueList store it; false for a text taken as it is.
    bool HoldsWrittenForm() const { return m_writtenForm; }
    void SetHoldsWrittenForm(bool written) { m_writtenForm = written; }

private:
    friend class KivBasIniFile;  // the reader stores a list with its raw text

    int m_isList = 0;
    KivBasIniString m_name;
    KivBasIniString m_valueText;
    KivBasIniString m_endOfLineComment;
    KivBasIniString m_comment;
    KivBasIniStringVector m_valueList;
    bool m_writtenForm = false;
};

using KivBasIniFileItemPointer = KivBasSmartPointer<KivBasIniFileItem>;

class KivBasIniFileSection {
public:
    using ItemMap = KivBasMap<KivBasIniString, KivBasIniFileItemPointer>;
    using ItemsEnumerator = KivBasEnumerator<KivBasIniFileItemPointer>;
    class KivBasIniFileItemsEnumeratorImpl;

    KivBasIniFileSection() = default;
    KivBasIniFileSection(const KivBasIniFileSection&) = delete;
    KivBasIniFileSection& operator=(const KivBasIniFileSection&) = delete;

    static int Create(KivBasSmartPointer<KivBasIniFileSection>& out, const char* name);
    static int Clone(KivBasSmartPointer<KivBasIniFileSection>& out, const KivBasIniFileSection* source);
    // Name, comment and the item map (the item objects are shared).
    int CopyFrom(const KivBasIniFileSection& source);

    int SetName(const char* name) { return m_name.Assign(name); }
    int SetComment(const char* comment) { return m_comment.Assign(comment); }
    const KivBasIniString& GetName() const { return m_name; }
    const KivBasIniString& GetComment() const { return m_comment; }

    bool HasItem(const char* key) const;
    int GetItem(const char* key, KivBasIniFileItemPointer& out) const;
    // Stores the written form of value (an existing item keeps its comments).
    int SetValue(const char* key, const char* value);
    int SetValueList(const char* key, const KivBasIniStringVector& values);
    // Stores under the item's name: KIV_I_KEY_REPLACED when it replaced one.
    int SetItem(const KivBasIniFileItemPointer& item);
    // KIV_E_INI_ITEM_EXISTS when the name is taken.
    int AddItem(const KivBasIniFileItemPointer& item);
    // An absent key gives 0.
    int RemoveItem(const char* key);
    int RemoveItem(const KivBasIniFileItemPointer& item);
    int RemoveAllItems();
    int GetItemsEnumerator(KivBasAutoPointer<ItemsEnumerator>& out) const;
    const ItemMap& GetItems() const { return m_items; }

private:
    KivBasIniString m_name;
    KivBasIniString m_comment;
    ItemMap m_items;
};

using KivBasIniFileSectionPointer = KivBasSmartPointer<KivBasIniFileSection>;

class KivBasIniFile {
public:
    struct ParseError {
        unsigned long long line = 0;  // the first line is 1
        int result = 0;
    };
    using SectionMap = KivBasMap<KivBasIniString, KivBasIniFileSectionPointer>;
    using SectionsEnumerator = KivBasEnumerator<KivBasIniFileSectionPointer>;
    using ParseErrorVector = KivBasVector<ParseError>;
    class KivBasIniFileSectionsEnumeratorImpl;

    KivBasIniFile() = default;
    virtual ~KivBasIniFile() = default;
    KivBasIniFile(const KivBasIniFile&) = delete;
    KivBasIniFile& operator=(const KivBasIniFile&) = delete;

    int Clear();
    int GetSection(const char* name, KivBasIniFileSectionPointer& out) const;
    // The item; for a missing key of an existing section and a given default,
    // a new item holding the default that is not added to the section.
    int GetItem(KivBasIniFileItemPointer& out, const char* section, const char* key,
                const char* defaultValue = nullptr) const;
    // Takes a share of the section; KIV_E_INI_SECTION_EXISTS when the name is taken.
    int AddSection(const KivBasIniFileSectionPointer& section);
    // Adds a new copy of the section.
    int AddSection(const KivBasIniFileSection& section);
    int RemoveSection(const char* name);
    int RemoveSection(const KivBasIniFileSectionPointer& section);
    // other's sections and items take precedence; all or nothing.
    int Merge(const KivBasIniFile& other);
    // Adds copies of other's sections in order; stops at the first failure.
    int Append(const KivBasIniFile& other);
    int GetSectionsEnumerator(KivBasAutoPointer<SectionsEnumerator>& out) const;
    const SectionMap& GetSections() const { return m_sections; }
    const ParseErrorVector& GetParseErrors() const { return m_parseErrors; }

    // The written form of a value: between double quotes when it holds a blank,
    // tab, ",", ";", backslash or double quote, inner double quotes escaped.
    static int QuoteValue(KivBasIniString& out, const char* value);
    // The written forms joined by single blanks.
    static int JoinValues(KivBasIniString& out, const KivBasIniStringVector& values);

    // ---- text form
    // Replaces the content with the document read line by line; unusable lines
    // are recorded in the parse-error list and skipped.
    int Load(KivBasTextStreamBase& stream);
    int LoadFromFile(const char* path);
    // length KIV_STRING_NPOS: up to the terminating NUL.
    int LoadFromMemory(const char* text, unsigned int length = KIV_STRING_NPOS);
    int Save(KivBasTextStreamBase& stream) const;
    // accessibleToAll: read and write for every user (subject to the process's
    // file-creation mask), else the base runtime's default permissions.
    int SaveToFile(const char* path, int encoding, int lineEndMode, bool accessibleToAll) const;

    // What the reader makes of the text after an entry's "=" (exposed for the
    // writer's round-trip check and for tests).
    struct ParsedValue {
        KivBasIniString valueText;
        bool isList = false;
        KivBasIniStringVector tokens;
        KivBasIniString comment;
    };
    static int ParseValue(const char* text, unsigned int length, ParsedValue& out);

private:
    template <class ReadLine>
    int LoadLines(ReadLine readLine);
    template <class WriteLine>
    int SaveLines(WriteLine writeLine) const;
    int AddPendingComment(const char* text, unsigned int length);
    int ParseSectionLine(const KivBasIniString& line, unsigned int open);
    int ParseItemLine(const KivBasIniString& line);
    void RecordError(int result);

    SectionMap m_sections;
    ParseErrorVector m_parseErrors;
    unsigned long long m_lineNumber = 0;
    KivBasIniString m_pendingComment;
    KivBasIniFileSectionPointer m_currentSection;
};
