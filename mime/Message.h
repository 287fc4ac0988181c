// Entities of type message: an encapsulated mail (message/rfc822) held as a
// tree of its own, and every other message subtype (delivery reports,
// external-body references) kept as an unparsed range of the source stream.
#pragma once

#include <memory>
#include <string>

#include "mime/MimeEntity.h"
#include "mime/StreamPos.h"

class Message : public MimeEntity {
public:
    Message(const ContentType& contentType, std::unique_ptr<ByteArray> headerText)
        : MimeEntity(contentType, std::move(headerText))
    {
    }
    Message(const ContentType& contentType, const char* first, const char* last)
        : MimeEntity(contentType, first, last)
    {
    }
};

class Rfc822 : public Message, public Structured {
public:
    // Without an encapsulated entity; the parse attaches it.
    Rfc822(const ContentType& contentType, std::unique_ptr<ByteArray> headerText);
    // Parses the encapsulated mail from the body range.
    Rfc822(const ContentType& contentType, std::unique_ptr<ByteArray> headerText, const StreamRange& body);
    Rfc822(const ContentType& contentType, const char* first, const char* last, const StreamRange& body);
    ~Rfc822() override;

    void Print(std::ostream& out) override;
    void PrintStructure(std::ostream& out, const std::string& indent) override;
    void PrintStructureDetails(std::ostream& out, const std::string& indent) override;
    MimePartIterRef CreatePartIter() override;

    // Takes part as the encapsulated entity when there is none; otherwise the
    // part stays with the caller.
    void AddPart(MimeEntity* part) override;
    void InsertPart(MimeEntity* part, const MimePartIterRef& position) override;
    MimeEntity* RemovePart(const MimePartIterRef& position) override;
    // The entity held before goes to the caller, who reaches it through the
    // position.
    void ReplacePart(MimeEntity* part, const MimePartIterRef& position) override;

    MimeEntity* GetEncapsulated() const { return m_encapsulated; }
    // Used by the parse: the entity becomes the encapsulated one and its parent.
    void Attach(std::unique_ptr<MimeEntity> entity);

private:
    void ParseBody(const StreamRange& body);

    MimeEntity* m_encapsulated = nullptr;
};

class UnstructuredMessage : public Message {
public:
    UnstructuredMessage(const ContentType& contentType, std::unique_ptr<ByteArray> headerText, const StreamRange& body);
    UnstructuredMessage(const ContentType& contentType, const char* first, const char* last, const StreamRange& body);

    void Print(std::ostream& out) override;
    void PrintBody(std::ostream& out) override;

    const StreamRange& GetRange() const { return m_body; }

private:
    StreamRange m_body;
};
