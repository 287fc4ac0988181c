// The mail editor: parsing into the entity tree, top-level header edits, the
// certification part and writing the tree out. The library below throws on
// malformed input and on lack of memory; nothing thrown leaves the editor.
#include "mime/TcpdMailEditor.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <vector>

#include "base/KivBasRandom.h"
#include "mime/Encoding.h"
#include "mime/HeaderField.h"
#include "mime/HeaderValue.h"
#include "mime/MailOutputFile.h"
#include "mime/MimeParser.h"
#include "mime/Multipart.h"
#include "mime/Unstructured.h"

namespace detail {
namespace {

// Bytes read at a time when a mail is passed on unchanged.
constexpr size_t kCopyChunk = 64 * 1024;

// The first part's Content-Type when the mail had none.
constexpr const char* kDefaultContentType = "text/plain; charset=us-ascii\r\n";
// %04x sets a least width, not a greatest: 0x1f prints as 001f, 0xabcdef01 with all eight digits.
// The final quote closes the one the callers open after boundary=; MIME requires the quotes
// because '=' may not stand in a bare parameter value.
constexpr const char* kBoundaryFormat = "=======KIVMAIL-%04x%04x=======\"";
// "=======KIVMAIL-", two values of up to eight digits, "=======", a quote.
constexpr size_t kBoundaryTextSize = 48;
constexpr const char* kAlternativePrefix = "Content-Type: multipart/alternative; \r\n\tboundary=\"";

int ErrnoResult(int error) { return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, error); }

// The result of a write to file: the first error of the file, of the stream
// or of the source read, or 0.
int FinishOutput(MailOutputFile& file, const std::ostream& out, const std::istream* source, int error)
{
    // Closed whatever happened before, as closing can report an error of its own; an error passed
    // in keeps precedence over it.
    const int closed = file.Close();
    if (error == 0) {
        error = closed;
    }
    // bad(), not fail(): reading up to the end of the data sets failbit too, so fail() would turn
    // a complete CopyUnchanged into an error.
    if (error == 0 && (out.bad() || (source != nullptr && source->bad()))) {
        error = EIO;
    }
    return error == 0 ? 0 : ErrnoResult(error);
}

std::string Trimmed(std::string_view text)
{
    size_t first = 0;
    size_t last = text.size();
    while (first < last && IsMimeSpace(static_cast<unsigned char>(text[first]))) {
        ++first;
    }
    while (last > first && IsMimeSpace(static_cast<unsigned char>(text[last - 1]))) {
        --last;
    }
    return std::string(text.substr(first, last - first));
}

}  // namespace
}  // namespace detail

TcpdMailEditor::~TcpdMailEditor() { m_root.reset(); }

int TcpdMailEditor::Load(const KivBasStringBase<char>& path)
{
    m_input.open(path.GetValue(), std::ios::in | std::ios::binary);
    if (!m_input.is_open()) {
        return kCannotOpen;
    }
    // The tree still reads its bodies from this file while Save writes, so Save hands the identity
    // on when it opens the output file.
    m_hasSourceId = stat(path.GetValue(), &m_sourceId) == 0;
    return Parse(m_input);
}

int TcpdMailEditor::Parse(std::istream& input)
{
    try {
        DelimiterList delimiters;
        const StreamPosIter begin(input, input.tellg());
        ParsedPart parsed = ParseEntity(begin, StreamPosIter::EndOf(input), delimiters);
        if (!parsed.entity) {
            return kNoEntity;
        }
        const ContentType& type = parsed.entity->GetContentType();
        m_charset = type.HasParam("charset") ? type.GetParam("charset") : std::string(kDefaultCharset);
        // Moved in only after the steps that can throw, so a failed parse keeps the previous tree.
        // The charset is read from the entity before the move empties parsed.
        m_root = std::move(parsed.entity);
        m_source = &input;
        return 0;
    } catch (...) {
        return kCannotBuild;
    }
}

int TcpdMailEditor::Save(const KivBasStringBase<char>& path)
{
    if (!m_root) {
        return kNotLoaded;
    }
    MailOutputFile file;
    if (file.Open(path.GetValue(), m_hasSourceId ? &m_sourceId : nullptr) != 0) {
        return kCannotOpen;
    }
    std::ostream out(&file);
    int error = 0;
    try {
        m_root->Print(out);
        detail::WriteBytes(out, "\r\n");
    } catch (...) {
        error = ENOMEM;
    }
    return detail::FinishOutput(file, out, m_source, error);
}

int TcpdMailEditor::CopyUnchanged(const KivBasStringBase<char>& source, const KivBasStringBase<char>& target)
{
    std::ifstream in(source.GetValue(), std::ios::in | std::ios::binary);
    struct stat sourceId;
    if (!in.is_open() || stat(source.GetValue(), &sourceId) != 0) {
        return kCannotOpen;
    }
    MailOutputFile file;
    if (file.Open(target.GetValue(), &sourceId) != 0) {
        return kCannotOpen;
    }
    std::ostream out(&file);
    int error = 0;
    try {
        std::vector<char> chunk(detail::kCopyChunk);
        // The last read comes up short and sets failbit, yet gcount still gives its bytes: a file
        // of 100000 bytes is read as 65536, 34464 and then 0, which ends the loop.
        while (out.good() && in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())).gcount() > 0) {
            detail::WriteBytes(out, chunk.data(), static_cast<size_t>(in.gcount()));
        }
    } catch (...) {
        error = ENOMEM;
    }
    return detail::FinishOutput(file, out, &in, error);
}

// After AddCertification the root is the multipart/mixed wrapper, so a Content-Type looked up here
// is the wrapper's, not that of the original mail.
int TcpdMailEditor::SetHeader(const char* name, const char* value)
{
    if (!m_root || name == nullptr) {
        return kNotLoaded;
    }
    try {
        ByteArray& headers = m_root->GetHeaders();
        HeaderFieldIter field = FindHeaderField(headers, CiString(name));
        SetHeaderField(headers, field, name, CleanHeaderValue(value == nullptr ? "" : value));
        return 0;
    } catch (...) {
        return kCannotBuild;
    }
}

int TcpdMailEditor::GetHeader(const char* name, KivBasStringBase<char>& value)
{
    if (!m_root || name == nullptr) {
        return kNotLoaded;
    }
    try {
        const HeaderFieldIter field = FindHeaderField(m_root->GetHeaders(), CiString(name));
        // A missing field and an empty one both give "", so the caller cannot tell them apart.
        const std::string text = detail::Trimmed(field.IsValid() ? field.GetValueText() : std::string_view());
        return value.Assign(text.c_str());
    } catch (...) {
        return kCannotBuild;
    }
}

int TcpdMailEditor::AddHeader(const char* name, const char* value)
{
    if (!m_root || name == nullptr) {
        return kNotLoaded;
    }
    try {
        AddHeaderField(m_root->GetHeaders(), name, CleanHeaderValue(value == nullptr ? "" : value));
        return 0;
    } catch (...) {
        return kCannotBuild;
    }
}

std::string TcpdMailEditor::ExtractHeaderFields(ByteArray& headerText, const char* name)
{
    std::string values;
    for (HeaderFieldIter field = FindHeaderField(headerText, CiString(name)); field.IsValid(); field.Next()) {
        // Copied before Erase, since the value text lies in the header text that Erase changes.
        // Repeated fields of the name add up in one string.
        values += field.GetValueText();
        field.Erase();
    }
    return values;
}

std::string TcpdMailEditor::MakeBoundary()
{
    unsigned int drawn[2] = {};
    KivGenerateRandomBuffer(reinterpret_cast<unsigned char*>(drawn), sizeof drawn);
    char text[detail::kBoundaryTextSize];
    // The longest text has 15 + 8 + 8 + 7 + 1 = 39 characters and fits the 48 bytes with its NUL,
    // so snprintf never cuts it and length is the real size.
    const int length = std::snprintf(text, sizeof text, detail::kBoundaryFormat, drawn[1], drawn[0]);
    return std::string(text, static_cast<size_t>(length));
}

// The three fields that describe the body move to the inner part, while others such as Subject
// stay with the wrapper. A base64 encoding could not stay there: MIME allows a multipart only
// 7bit, 8bit or binary.
std::unique_ptr<Multipart> TcpdMailEditor::MakeMultipartMixed(std::unique_ptr<MimeEntity>& entity)
{
    // Built on a copy, so a failure leaves the entity as it was.
    auto rest = std::make_unique<ByteArray>(entity->GetHeaders());
    std::string type = ExtractHeaderFields(*rest, "Content-Type");
    const std::string encoding = ExtractHeaderFields(*rest, "Content-Transfer-Encoding");
    const std::string disposition = ExtractHeaderFields(*rest, "Content-Disposition");
    if (type.empty()) {
        // The extracted values carry their line end, so the default has one as well; without it
        // the next field would run on in the same line.
        type = detail::kDefaultContentType;
    }
    auto content = std::make_unique<ByteArray>("Content-Type: " + type);
    if (!encoding.empty()) {
        *content += "Content-Transfer-Encoding: " + encoding;
    }
    if (!disposition.empty()) {
        *content += "Content-Disposition: " + disposition;
    }
    ContentType contentType(*content);
    AddHeaderField(*rest, "Content-Type", "multipart/mixed; boundary=\"" + MakeBoundary());
    auto mixed = std::make_unique<Multipart>(std::move(rest));
    // AddPart is given the bare pointer, and entity lets go only after it has returned; released
    // earlier, the part would have no owner if AddPart threw.
    mixed->AddPart(entity.get());
    entity.release()->ReplaceHeaders(std::move(content), std::move(contentType));
    return mixed;
}

void TcpdMailEditor::EncodeQuotedPrintable(std::string& text)
{
    CQPEncoding encoder;
    // Two bounds added up: one for the encoded text, one for what the encoder may still write on
    // the final call without input.
    const size_t size = encoder.MaxEncodedSize(text.size()) + encoder.MaxEncodedSize(0);
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) {
        return;
    }
    char* out = buffer.get();
    const int encoded = encoder.Encode(text.data(), text.size(), &out, size);
    if (encoded < 0) {
        return;
    }
    // The flush continues behind the bytes already written, and only into the room that is left.
    char* tail = buffer.get() + encoded;
    const int flushed = encoder.Encode(nullptr, 0, &tail, size - static_cast<size_t>(encoded));
    if (flushed < 0) {
        return;
    }
    text.assign(buffer.get(), static_cast<size_t>(encoded) + static_cast<size_t>(flushed));
}

int TcpdMailEditor::AddCertification(const KivBasStringBase<char>& text)
{
    if (!m_root) {
        return kNotLoaded;
    }
    Multipart* mixed = nullptr;
    try {
        std::unique_ptr<Multipart> wrapped = MakeMultipartMixed(m_root);
        // A plain pointer is kept because m_root has only the MimeEntity type; it stays valid as
        // long as m_root owns the object.
        mixed = wrapped.get();
        m_root = std::move(wrapped);
    } catch (...) {
        return kCannotBuild;
    }
    // The wrapper is already the root here, so a failure below returns kCannotBuild but leaves the
    // mail wrapped.
    try {
        // The charset comes from the mail: only a token may stand in a header.
        const std::string charset = IsMimeToken(m_charset) ? m_charset : std::string(kDefaultCharset);
        // The text is labelled here, not converted, so it has to arrive in the charset named. A
        // charset with a blank or a semicolon in it is no token and has been replaced by us-ascii
        // above.
        auto header = std::make_unique<ByteArray>("Content-Type: text/plain; x-kiv=cert; charset=" + charset +
                                                  "\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                                                  "Content-Disposition: inline\r\n"
                                                  "Content-Description: \"Certification\"\r\n\r\n");
        std::string body(text.GetValue());
        EncodeQuotedPrintable(body);
        auto part = std::make_unique<UnstructuredImpl::InCore>(std::move(header), body.data(),
                                                               body.data() + body.size());
        auto alternative =
            std::make_unique<Multipart>(std::make_unique<ByteArray>(detail::kAlternativePrefix + MakeBoundary()));
        // As in MakeMultipartMixed, each pointer lets go only after AddPart has returned. The text
        // part goes in first, so mixed receives a filled alternative.
        alternative->AddPart(part.get());
        part.release();
        mixed->AddPart(alternative.get());
        alternative.release();
        return 0;
    } catch (...) {
        return kCannotBuild;
    }
}
