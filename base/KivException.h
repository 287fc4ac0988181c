// KivException, the one exception of the system: a result code with named
// attributes, the places where it was created and thrown, and an optional
// wrapped exception. KivError shares it between the throwing wrappers' steps.
#pragma once

#include "base/KivBasResult.h"
#include "base/KivBasStringBase.h"

class KivErrorTextTranslatorBase;

// Thrown and caught by value. Every allocation failure while it is built,
// copied or linked is swallowed: the exception then lacks only that part, and
// copying one never throws.
class KivException final {
public:
    enum LogItemType : int {
        LogItemCreated = 0,
        LogItemThrown = 2,
    };

    // One named value; a node owns the nodes after it. Newest first.
    struct AttributeListItem {
        KivBasStringBase<char> name;
        KivBasStringBase<char> value;
        AttributeListItem* next = nullptr;

        AttributeListItem() = default;
        AttributeListItem(const AttributeListItem&) = delete;
        AttributeListItem& operator=(const AttributeListItem&) = delete;
        ~AttributeListItem();

        // Deep copy of other and every node after it; on failure (KIV_E_OUT_OF_MEMORY)
        // this item is unchanged.
        int Initialize(const AttributeListItem& other);
    };

    // One place the error passed; a node owns the nodes after it. Newest first.
    struct LogItem {
        KivBasStringBase<char> sourceFile;
        int line = 0;
        LogItemType type = LogItemCreated;
        LogItem* next = nullptr;

        LogItem() = default;
        LogItem(const LogItem&) = delete;
        LogItem& operator=(const LogItem&) = delete;
        ~LogItem();

        int Initialize(const LogItem& other);
        // "file (line)"; with no source file 0 and out unchanged.
        int GetFormated(KivBasStringBase<char>& out) const;
    };

    explicit KivException(int code);
    KivException(const KivException& other);
    KivException& operator=(const KivException&) = delete;
    ~KivException();

    int GetCode() const { return m_code; }
    int GetTextId() const { return m_textId; }
    const KivBasStringBase<char>& GetMessageTextField() const { return m_messageText; }
    const KivException* GetLinked() const { return m_linked; }
    const AttributeListItem* GetAttributes() const { return m_attributes; }
    const LogItem* GetLogItems() const { return m_logItems; }

    // linked becomes a new copy of *exception (null when it cannot be
    // allocated); a previous linked exception is not destroyed.
    void SetLinkedWithoutDeleting(const KivException* exception);

    // Adds name = decimal value at the head of the attributes; nothing on failure.
    KivException& AddAttribute(const char* name, int value);
    KivException& AddAttribute(const KivBasStringBase<char>& name, int value);

    // Adds a log item at the head (an empty source file for null); nothing on failure.
    KivException& AddLogEntryIfSpecified(const char* sourceFile, int line, LogItemType type);

    // Kept for callers that ask where an error was created: 0, out unchanged.
    int GetCreatedLogEntryWhere(KivBasStringBase<char>& out) const;

    // The readable text of the exception and of its linked chain. A depth of
    // -1 is unlimited. On failure out is unchanged and the string's or the
    // translator's code is returned.
    int GetMessageText(KivBasStringBase<char>& out, const char* prefix, bool withSeverity,
                       const KivErrorTextTranslatorBase& translator, int linkedDepth, int newlineDepth,
                       const char* linkedPrefix, bool reserved, bool omitUnusedAttributes) const;

    virtual const char* what() const noexcept;

private:
    friend class KivError;

    int AppendAttributes(KivBasStringBase<char>& text, KivBasStringBase<char>& message,
                         bool omitUnusedAttributes) const;
    void ReplaceLinked(const KivException* exception);

    int m_code;
    KivBasStringBase<char> m_messageText;
    int m_textId = 0;
    KivException* m_linked = nullptr;
    AttributeListItem* m_attributes = nullptr;
    LogItem* m_logItems = nullptr;
};

// Turns a code into text for an exception's GetMessageText. The system has no
// implementation of its own: whoever asks for the text supplies one.
class KivErrorTextTranslatorBase {
public:
    int GetSeverityText(KivBasStringBase<char>& out, KivErrorCodeSeverity severity) const
    {
        return GetSeverityTextImpl(out, severity);
    }
    int GetMessageText(KivBasStringBase<char>& out, int code, const KivBasStringBase<char>& messageText,
                       int textId) const
    {
        return GetMessageTextImpl(out, code, messageText, textId);
    }

protected:
    ~KivErrorTextTranslatorBase() = default;

    virtual int GetSeverityTextImpl(KivBasStringBase<char>& out, KivErrorCodeSeverity severity) const = 0;
    virtual int GetMessageTextImpl(KivBasStringBase<char>& out, int code, const KivBasStringBase<char>& messageText,
                                   int textId) const = 0;
};

// A shared record of an error and its exception, or nothing. The record and
// every KivError sharing it belong to one thread (the count is not atomic).
class KivError {
public:
    KivError() = default;
    // Holds a copy of exception in a new record, or nothing when the record
    // cannot be allocated.
    explicit KivError(const KivException& exception);
    KivError(const KivError& other);
    KivError& operator=(const KivError& other);
    ~KivError();

    bool HoldsRecord() const { return m_record != nullptr; }

    // Marks the record tested; throws a copy of its exception when the code is
    // negative, else false.
    bool TestThrow();
    // As TestThrow, but throws a copy of outer that wraps this error's
    // exception and takes its severity bits.
    bool TestThrowLinked(const KivException& outer);
    // Throws the record's exception, or without a record a new exception with
    // code 0 created at sourceFile/line.
    [[noreturn]] void Throw(const char* sourceFile, int line);

private:
    friend int KivThrowOnFailure(int result);

    struct Record {
        explicit Record(const KivException& e) : exception(e) {}
        unsigned refCount = 1;
        bool tested = false;
        KivException exception;
    };

    void Release();

    Record* m_record = nullptr;
};

// The step every throwing wrapper applies to its base operation's result:
// 0 returns 0; a negative result is thrown as a KivException with a created
// and a thrown log item; a positive result is returned. When the error record
// cannot be allocated the result is returned without a throw.
int KivThrowOnFailure(int result);
