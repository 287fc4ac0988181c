// The entity base: header accessors, header printing with a replaced content
// type, the diagnostic descriptions and the tree walks.
#include "mime/MimeEntity.h"

#include "mime/HeaderField.h"

namespace {

// The unfolded value of the last field of name, or false without such a field.
bool LastFieldValue(const ByteArray& headers, std::string_view name, std::string& value)
{
    const size_t field = SeekLastHeaderField(headers, name);
    // The header size doubles as the "not found" position, as no field can start there.
    if (field == headers.size()) {
        return false;
    }
    const HeaderValueRange range = HeaderFieldValue(headers, field);
    value = UnfoldValue(headers.data() + range.first, headers.data() + range.last);
    return true;
}

}  // namespace

void detail::WriteBytes(std::ostream& out, const char* data, size_t size)
{
    // Once badbit is set, this test turns every later call into a no-op, so nothing is written
    // after a gap.
    if (size == 0 || !out.good()) {
        return;
    }
    const std::streamsize written = out.rdbuf()->sputn(data, static_cast<std::streamsize>(size));
    if (written != static_cast<std::streamsize>(size)) {
        out.setstate(std::ios::badbit);
    }
}

MimeEntity::MimeEntity(std::unique_ptr<ByteArray> headerText)
    : m_headers(headerText ? std::move(headerText) : std::make_unique<ByteArray>()), m_contentType(*m_headers)
{
}

MimeEntity::MimeEntity(const ContentType& contentType, std::unique_ptr<ByteArray> headerText)
    : m_headers(headerText ? std::move(headerText) : std::make_unique<ByteArray>()), m_contentType(contentType)
{
}

MimeEntity::MimeEntity(const ContentType& contentType, const char* first, const char* last)
    : m_headers(std::make_unique<ByteArray>(first, last)), m_contentType(contentType)
{
}

MimeEntity::~MimeEntity() = default;

void MimeEntity::PrintStructure(std::ostream& out, const std::string& indent)
{
    out << indent;
    m_contentType.PrintType(out);
    out << '\n' << std::flush;
}

void MimeEntity::PrintStructureDetails(std::ostream& out, const std::string& indent)
{
    const std::string deeper = indent + "        ";
    out << indent;
    m_contentType.PrintDetails(out);
    out << '\n' << std::flush;
    out << deeper;
    GetContentDisposition().PrintDetails(out);
    out << '\n' << std::flush;
    out << deeper << GetContentTransferEncoding() << '\n' << std::flush;
}

void MimeEntity::PrintBody(std::ostream&) {}

MimePartIterRef MimeEntity::CreatePartIter()
{
    // Same counting rule as in every part iterator factory: start at 1, then Adopt.
    NoPartsIter* it = new NoPartsIter;
    it->refCount = 1;
    return MimePartIterRef::Adopt(it);
}

void MimeEntity::SetContentType(const ContentType& contentType)
{
    m_contentType = contentType;
    m_contentTypeReplaced = true;
}

std::unique_ptr<ByteArray> MimeEntity::ReplaceHeaders(std::unique_ptr<ByteArray> headerText,
                                                     ContentType&& contentType)
{
    m_contentType = std::move(contentType);
    // After the swap the parameter holds the old text, which is handed back. No empty array is
    // substituted for null here, so headerText must not be null.
    std::swap(m_headers, headerText);
    return headerText;
}

void MimeEntity::PrintHeaders(std::ostream& out)
{
    // The erasure changes the stored header text, not just the output. The flag stays set, so a
    // second print finds no old field to erase and writes the replacement again, after the other
    // fields.
    if (m_contentTypeReplaced) {
        for (HeaderFieldIter it = FindHeaderField(*m_headers, "Content-Type"); it.IsValid(); it.Next()) {
            it.Erase();
        }
    }
    detail::WriteBytes(out, *m_headers);
    if (m_contentTypeReplaced) {
        m_contentType.PrintHeader(out);
    }
}

void MimeEntity::PrintHeadersAndBody(std::ostream& out)
{
    PrintHeaders(out);
    detail::WriteBytes(out, "\r\n");
    PrintBody(out);
}

CiString MimeEntity::GetContentTransferEncoding() const
{
    std::string value;
    // The default applies only when the field is absent; a field with an empty value yields an
    // empty string.
    if (!LastFieldValue(*m_headers, "Content-Transfer-Encoding", value)) {
        return CiString("7bit");
    }
    const char* first = value.data();
    const char* last = first + value.size();
    TrimSpace(first, last);
    return CiString(first, last);
}

ContentDisposition MimeEntity::GetContentDisposition() const
{
    ContentDisposition disposition;
    std::string value;
    if (LastFieldValue(*m_headers, "Content-Disposition", value)) {
        disposition.Parse(value.data(), value.data() + value.size());
    }
    return disposition;
}

MimeEntity::MimeTreeIter::MimeTreeIter(MimeEntity* root)
{
    if (root != nullptr) {
        // The iterator is created with count 0 and the reference built in the vector raises it to
        // 1. A null root leaves the stack empty, which is the invalid state.
        m_stack.emplace_back(new SinglePartIter(root));
    }
}

MimePartIterRef MimeEntity::MimeTreeIter::Current() const
{
    // The clone keeps the caller's position apart from the stack, so a later Next does not move
    // it.
    return MimePartIterRef(m_stack.back()->Clone());
}

void MimeEntity::MimeTreeIter::Next()
{
    // Parts come before siblings. For a multipart with leaves A and B the stack goes [root],
    // [root, A], [root, B], then empty. An entity whose part iterator is invalid, such as an empty
    // holder, is treated like a leaf.
    MimePartIterRef parts = m_stack.back()->Get()->CreatePartIter();
    if (parts->IsValid()) {
        m_stack.push_back(std::move(parts));
        return;
    }
    // Each level still points at the entity whose parts were just walked, so advancing it gives
    // that entity's next sibling. Exhausted levels are popped until one can advance; if none can,
    // the empty stack ends the walk.
    while (!m_stack.empty()) {
        if (m_stack.back()->Next().IsValid()) {
            return;
        }
        m_stack.pop_back();
    }
}

MimeEntity::MimeTreeLeafIter::MimeTreeLeafIter(MimeEntity* root) : m_tree(new MimeTreeIter(root))
{
    // The root itself may be a multipart or message, so the first leaf has to be searched for
    // before Current is used.
    SkipToLeaf();
}

void MimeEntity::MimeTreeLeafIter::Next()
{
    m_tree->Next();
    SkipToLeaf();
}

void MimeEntity::MimeTreeLeafIter::SkipToLeaf()
{
    while (m_tree->IsValid()) {
        // The temporary iterator dies at the end of this statement, but the reference stays good
        // because it points into the entity, which the tree keeps.
        const CiString& type = m_tree->Current()->Get()->GetContentType().type;
        if (!(type == "multipart") && !(type == "message")) {
            return;
        }
        // Next descends into the skipped entity, so its parts are still visited. One without parts
        // is passed over and yields no leaf.
        m_tree->Next();
    }
}
