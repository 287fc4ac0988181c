// The mail editor on hostile mails, doing what the daemon does after its
// checks: read the subject, tag it, add a header field and a certification
// part, save. A field set reads back as set (before and after the save), the
// saved mail parses again with the added field and subject, and no exception
// leaves the editor.
#include "mime/TcpdMailEditor.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

constexpr char SUBJECT[] = "Subject";
constexpr char TAG[] = "[SPAM] ";
constexpr char ADDED_FIELD[] = "X-Kiv-Checked";
constexpr char ADDED_VALUE[] = "yes";
constexpr char CERTIFICATION[] = "Checked for viruses and spam.\r\n";

std::string Text(const KivBasStringBase<char>& s) { return std::string(s.GetValue(), s.GetSizeInElements()); }

const KivBasStringBase<char>& OutputPath()
{
    static KivBasStringBase<char> path;
    if (path.IsEmpty()) {
        char folder[] = "/tmp/kivfuzzXXXXXX";
        if (mkdtemp(folder) == nullptr || path.Assign(folder) < 0 || path.Append("/out.eml") < 0)
            std::abort();
    }
    return path;
}

std::string Header(TcpdMailEditor& editor, const char* name)
{
    KivBasStringBase<char> value;
    if (editor.GetHeader(name, value) < 0)
        std::abort();
    return Text(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::istringstream in(bytes, std::ios::in | std::ios::binary);
    TcpdMailEditor editor;
    if (editor.Parse(in) < 0)
        return 0;
    // The old subject as one line: folds and control bytes of a hostile value
    // are not the point here.
    std::string subject = TAG;
    for (const char c : Header(editor, SUBJECT)) {
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            subject.push_back(c);
    }
    while (!subject.empty() && subject.back() == ' ')
        subject.pop_back();
    if (editor.SetHeader(SUBJECT, subject.c_str()) < 0 || Header(editor, SUBJECT) != subject)
        std::abort();
    if (editor.AddHeader(ADDED_FIELD, ADDED_VALUE) < 0 || Header(editor, ADDED_FIELD) != ADDED_VALUE)
        std::abort();
    KivBasStringBase<char> certification;
    if (certification.Assign(CERTIFICATION) < 0 || editor.AddCertification(certification) < 0)
        std::abort();
    if (editor.Save(OutputPath()) < 0)
        std::abort();

    TcpdMailEditor saved;
    if (saved.Load(OutputPath()) < 0 || Header(saved, SUBJECT) != subject || Header(saved, ADDED_FIELD) != ADDED_VALUE)
        std::abort();
    return 0;
}
