// Message entities: an encapsulated mail printed after its own header block,
// other message bodies streamed back exactly as they came.
#include "mime/Message.h"

Rfc822::Rfc822(const ContentType& contentType, std::unique_ptr<ByteArray> headerText)
    : Message(contentType, std::move(headerText))
{
}

Rfc822::~Rfc822()
{
    // The encapsulated entity is held by raw pointer and owned here; its virtual destructor takes
    // the nested tree down with it.
    delete m_encapsulated;
}

void Rfc822::Print(std::ostream& out)
{
    // Base PrintBody writes nothing for this class, so the nested mail is printed here as a whole,
    // with its own header block. Without one, the output ends after the blank line.
    PrintHeaders(out);
    detail::WriteBytes(out, "\r\n");
    if (m_encapsulated != nullptr) {
        m_encapsulated->Print(out);
    }
}

void Rfc822::PrintStructure(std::ostream& out, const std::string& indent)
{
    MimeEntity::PrintStructure(out, indent);
    if (m_encapsulated != nullptr) {
        m_encapsulated->PrintStructure(out, indent + "  ");
    }
}

void Rfc822::PrintStructureDetails(std::ostream& out, const std::string& indent)
{
    MimeEntity::PrintStructureDetails(out, indent);
    if (m_encapsulated != nullptr) {
        m_encapsulated->PrintStructureDetails(out, indent + "  ");
    }
}

MimePartIterRef Rfc822::CreatePartIter()
{
    // A null entity gives an iterator that is invalid from the start, so walkers need no special
    // case for an empty holder.
    SinglePartIter* it = new SinglePartIter(m_encapsulated);
    // Adopt adds no count, so the count must already be 1 for the last reference to delete the
    // iterator.
    it->refCount = 1;
    return MimePartIterRef::Adopt(it);
}

void Rfc822::AddPart(MimeEntity* part)
{
    if (m_encapsulated == nullptr) {
        m_encapsulated = part;
    }
}

void Rfc822::InsertPart(MimeEntity* part, const MimePartIterRef&)
{
    AddPart(part);
}

MimeEntity* Rfc822::RemovePart(const MimePartIterRef& position)
{
    // The position only has to be valid; it is not compared with the held entity.
    if (!position || !position->IsValid() || m_encapsulated == nullptr) {
        return nullptr;
    }
    MimeEntity* removed = m_encapsulated;
    removed->SetParent(nullptr);
    m_encapsulated = nullptr;
    return removed;
}

void Rfc822::ReplacePart(MimeEntity* part, const MimePartIterRef&)
{
    m_encapsulated = part;
}

void Rfc822::Attach(std::unique_ptr<MimeEntity> entity)
{
    // A refused entity is destroyed with the parameter on return, whereas AddPart leaves it to its
    // caller.
    if (!entity || m_encapsulated != nullptr) {
        return;
    }
    entity->SetParent(this);
    m_encapsulated = entity.release();
}

UnstructuredMessage::UnstructuredMessage(const ContentType& contentType, std::unique_ptr<ByteArray> headerText,
                                         const StreamRange& body)
    : Message(contentType, std::move(headerText)), m_body(body)
{
}

UnstructuredMessage::UnstructuredMessage(const ContentType& contentType, const char* first, const char* last,
                                         const StreamRange& body)
    : Message(contentType, first, last), m_body(body)
{
}

void UnstructuredMessage::Print(std::ostream& out)
{
    PrintHeadersAndBody(out);
}

void UnstructuredMessage::PrintBody(std::ostream& out)
{
    // The body is read from the source stream only now, so that stream must still be usable when
    // the entity is printed.
    CopyStreamRange(m_body.begin, m_body.end, out, true);
}
