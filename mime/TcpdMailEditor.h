// The editor the daemon applies to one mail after its checks: it parses the
// mail file into an entity tree, reads and replaces top-level header fields,
// adds a certification part and writes the tree to the output file. Bodies
// stay in the input file, which stays open for the editor's whole life.
#pragma once

#include <fstream>
#include <istream>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "base/KivBasResult.h"
#include "base/KivBasStringBase.h"
#include "mime/MimeEntity.h"

class Multipart;

class TcpdMailEditor {
public:
    // No mail is loaded, or a field name is missing.
    static constexpr int kNotLoaded = detail::KivOwn(0xE0019300u);
    // The parse produced no entity.
    static constexpr int kNoEntity = detail::KivOwn(0xE0019303u);
    // A part or a text cannot be built (no memory).
    static constexpr int kCannotBuild = detail::KivOwn(0xE0019305u);
    // The mail file or the output file cannot be opened.
    static constexpr int kCannotOpen = detail::KivOwn(0xE0019308u);
    // The charset of a certification part when the mail names none we may
    // write into a header.
    static constexpr const char* kDefaultCharset = "us-ascii";

    TcpdMailEditor() = default;
    TcpdMailEditor(const TcpdMailEditor&) = delete;
    TcpdMailEditor& operator=(const TcpdMailEditor&) = delete;
    // The tree goes before the input file it reads from.
    ~TcpdMailEditor();

    // Opens the mail file and parses it: kCannotOpen, kNoEntity.
    int Load(const KivBasStringBase<char>& path);
    // Parses from the stream's position to its end; the stream must outlive
    // the editor.
    int Parse(std::istream& input);
    // Writes the tree and a final CRLF, replacing the file's contents (never
    // through a symbolic link). kCannotOpen, or the errno code of the first
    // failed read or write: a cut-off file is never reported as written.
    int Save(const KivBasStringBase<char>& path);
    // Replaces the first top-level field of the name in place, or appends the
    // field. The value keeps a CR LF only where it folds the field.
    int SetHeader(const char* name, const char* value);
    // The trimmed value of the first top-level field of the name; "" when
    // there is none.
    int GetHeader(const char* name, KivBasStringBase<char>& value);
    // Appends the field without looking for one of that name.
    int AddHeader(const char* name, const char* value);
    // Wraps the mail into multipart/mixed and appends a multipart/alternative
    // holding text as a quoted-printable text/plain part.
    int AddCertification(const KivBasStringBase<char>& text);

    // An unparsable mail passed on unchanged, written as Save writes:
    // kCannotOpen, or the errno code of a failed read or write.
    static int CopyUnchanged(const KivBasStringBase<char>& source, const KivBasStringBase<char>& target);

    const std::string& GetCharset() const { return m_charset; }

private:
    // The fields of the name taken out of the header text: their values, each
    // with its own line end, in header order.
    static std::string ExtractHeaderFields(ByteArray& headerText, const char* name);
    // The entity (released from the pointer only on success) as the first
    // part of a new multipart/mixed that keeps its other header fields.
    static std::unique_ptr<Multipart> MakeMultipartMixed(std::unique_ptr<MimeEntity>& entity);
    // "=======KIVMAIL-" and two random values in hexadecimal, "=======" and
    // a closing double quote.
    static std::string MakeBoundary();
    // Quoted-printable in place; the text stays as it was when no memory can
    // be had.
    static void EncodeQuotedPrintable(std::string& text);

    // Declared before the tree, so the tree goes first.
    std::ifstream m_input;
    // The stream the tree reads its bodies from, and the identity of the mail
    // file, which Save must not truncate.
    std::istream* m_source = nullptr;
    struct stat m_sourceId {};
    bool m_hasSourceId = false;
    std::unique_ptr<MimeEntity> m_root;
    std::string m_charset;
};
