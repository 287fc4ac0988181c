// Multipart entities: part-list edits through positions of the same multipart,
// and printing with CRLF delimiter lines around the parts.
#include "mime/Multipart.h"

// Keeps the parts of a multipart in a list of owning raw pointers and writes them back between
// delimiter lines. Edits go through a position, which OwnIter accepts only if it was made for this
// same list; otherwise the call does nothing. Parts get their parent set on entry and cleared on
// removal. The two functions at the end build the search patterns that the parser keeps for its
// open levels.
Multipart::Multipart(std::unique_ptr<ByteArray> headerText) : MimeEntity(std::move(headerText)) {}

Multipart::Multipart(const ContentType& contentType, std::unique_ptr<ByteArray> headerText)
    : MimeEntity(contentType, std::move(headerText))
{
}

Multipart::~Multipart()
{
    m_preamble.reset();
    m_epilogue.reset();
    // A part added here must not be deleted elsewhere or sit in a second multipart.
    for (MimeEntity* part : m_parts) {
        delete part;
    }
}

std::string Multipart::GetDelimiter() const
{
    const ContentType& ct = GetContentType();
    return ct.HasParam("boundary") ? "--" + ct.GetParam("boundary") : std::string("--");
}

void Multipart::Print(std::ostream& out)
{
    const std::string delimiter = GetDelimiter();
    PrintHeaders(out);
    detail::WriteBytes(out, "\r\n");
    if (m_preamble) {
        CopyStreamRange(m_preamble->begin, m_preamble->end, out, true);
    }
    for (MimeEntity* part : m_parts) {
        detail::WriteBytes(out, "\r\n");
        detail::WriteBytes(out, delimiter);
        detail::WriteBytes(out, "\r\n");
        part->Print(out);
    }
    detail::WriteBytes(out, "\r\n");
    detail::WriteBytes(out, delimiter);
    detail::WriteBytes(out, "--");
    // Nothing is written between the closing "--" and the epilogue, so a line end there has to
    // come from the range itself.
    if (m_epilogue) {
        CopyStreamRange(m_epilogue->begin, m_epilogue->end, out, false);
    }
}

void Multipart::PrintStructure(std::ostream& out, const std::string& indent)
{
    MimeEntity::PrintStructure(out, indent);
    for (MimeEntity* part : m_parts) {
        part->PrintStructure(out, indent + "  ");
    }
}

void Multipart::PrintStructureDetails(std::ostream& out, const std::string& indent)
{
    MimeEntity::PrintStructureDetails(out, indent);
    for (MimeEntity* part : m_parts) {
        part->PrintStructureDetails(out, indent + "  ");
    }
}

MimePartIterRef Multipart::CreatePartIter()
{
    // For an empty multipart begin() equals end(), so the position is invalid from the start and
    // its Get returns null.
    MultiPartIter* it = new MultiPartIter(&m_parts, m_parts.begin());
    it->refCount = 1;
    return MimePartIterRef::Adopt(it);
}

Multipart::MultiPartIter* Multipart::OwnIter(const MimePartIterRef& position)
{
    // A position of another kind, or of another multipart, changes nothing:
    // its list entry would not belong to this list.
    MultiPartIter* it = dynamic_cast<MultiPartIter*>(position.Get());
    return it != nullptr && it->List() == &m_parts ? it : nullptr;
}

void Multipart::AddPart(MimeEntity* part)
{
    if (part == nullptr) {
        return;
    }
    part->SetParent(this);
    m_parts.push_back(part);
}

void Multipart::InsertPart(MimeEntity* part, const MimePartIterRef& position)
{
    MultiPartIter* it = OwnIter(position);
    if (part == nullptr || it == nullptr) {
        return;
    }
    part->SetParent(this);
    // The end position is allowed and appends. The new part goes before the entry, and the
    // position goes on designating the old one.
    m_parts.insert(it->Entry(), part);
}

MimeEntity* Multipart::RemovePart(const MimePartIterRef& position)
{
    MultiPartIter* it = OwnIter(position);
    if (it == nullptr || !it->IsValid()) {
        return nullptr;
    }
    MimeEntity* part = *it->Entry();
    part->SetParent(nullptr);
    // The erase invalidates the entry held by this position and its clones, so take a new position
    // before further edits. The caller now owns the returned part.
    m_parts.erase(it->Entry());
    return part;
}

void Multipart::ReplacePart(MimeEntity* part, const MimePartIterRef& position)
{
    MultiPartIter* it = OwnIter(position);
    if (part == nullptr || it == nullptr || !it->IsValid()) {
        return;
    }
    MimeEntity* old = *it->Entry();
    old->SetParent(nullptr);
    part->SetParent(this);
    m_parts.insert(it->Entry(), part);
    // The old part is detached but neither deleted nor returned, so a caller that needs it must
    // fetch it beforehand. The position's entry is gone after this.
    m_parts.erase(it->Entry());
}

void AddDelimiterPatterns(DelimiterList& list, const std::string& delimiter)
{
    // The order matters: the parser reads an even index as a closing line. For "--b" the pair is
    // "\n--b--\n" and "\n--b\n".
    list.push_back("\n" + delimiter + "--\n");
    list.push_back("\n" + delimiter + "\n");
}

void AddDelimiterPrefix(DelimiterList& list, const std::string& delimiter)
{
    // Without a final line end this is not a line pattern, so FindDelimiter searches a list
    // holding it with the automata.
    list.push_back("\n" + delimiter);
}
