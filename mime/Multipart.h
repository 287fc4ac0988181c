// A multipart/* entity: its parts in document order, separated in the mail
// text by delimiter lines built from the "boundary" parameter, with the text
// before the first delimiter line (preamble) and after the closing one
// (epilogue) kept as ranges of the source stream.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "mime/MimeEntity.h"
#include "mime/StreamPos.h"

class Multipart : public MimeEntity, public Structured {
public:
    class MultiPartIter;
    using PartList = std::list<MimeEntity*>;

    // The content type comes from the header text.
    explicit Multipart(std::unique_ptr<ByteArray> headerText);
    Multipart(const ContentType& contentType, std::unique_ptr<ByteArray> headerText);
    // Parse the body range into parts, searching it line by line for this
    // multipart's delimiter; throw the constant text "malformed multipart -
    // boundary not found" when the body holds no delimiter line.
    Multipart(const ContentType& contentType, std::unique_ptr<ByteArray> headerText, const StreamRange& body);
    Multipart(const ContentType& contentType, const char* first, const char* last, const StreamRange& body);
    ~Multipart() override;

    void Print(std::ostream& out) override;
    void PrintStructure(std::ostream& out, const std::string& indent) override;
    void PrintStructureDetails(std::ostream& out, const std::string& indent) override;
    MimePartIterRef CreatePartIter() override;

    void AddPart(MimeEntity* part) override;
    void InsertPart(MimeEntity* part, const MimePartIterRef& position) override;
    MimeEntity* RemovePart(const MimePartIterRef& position) override;
    void ReplacePart(MimeEntity* part, const MimePartIterRef& position) override;

    // "--" and the boundary, or "--" alone without a boundary parameter.
    std::string GetDelimiter() const;
    void SetPreamble(const StreamRange& range) { m_preamble = std::make_unique<StreamRange>(range); }
    void SetEpilogue(const StreamRange& range) { m_epilogue = std::make_unique<StreamRange>(range); }
    const StreamRange* GetPreamble() const { return m_preamble.get(); }
    const StreamRange* GetEpilogue() const { return m_epilogue.get(); }
    size_t GetPartCount() const { return m_parts.size(); }

private:
    void ParseBody(const StreamRange& body);
    // The list entry a position of this multipart designates, or none.
    MultiPartIter* OwnIter(const MimePartIterRef& position);

    PartList m_parts;
    std::unique_ptr<StreamRange> m_preamble;
    std::unique_ptr<StreamRange> m_epilogue;
};

class Multipart::MultiPartIter : public MimeEntity::MimePartIter {
public:
    MultiPartIter(PartList* list, PartList::iterator entry) : m_list(list), m_entry(entry) {}
    bool IsValid() const override { return m_entry != m_list->end(); }
    MimePartIter& Next() override
    {
        if (m_entry != m_list->end()) {
            ++m_entry;
        }
        return *this;
    }
    MimeEntity* Get() const override { return IsValid() ? *m_entry : nullptr; }
    MimePartIter* Clone() const override { return new MultiPartIter(m_list, m_entry); }

    PartList* List() const { return m_list; }
    PartList::iterator Entry() const { return m_entry; }

private:
    PartList* m_list;
    PartList::iterator m_entry;
};

// The two patterns of one open multipart level, closing line first:
// LF delimiter "--" LF, then LF delimiter LF.
void AddDelimiterPatterns(DelimiterList& list, const std::string& delimiter);
// LF followed by the delimiter.
void AddDelimiterPrefix(DelimiterList& list, const std::string& delimiter);
