// INI documents from untrusted text: whatever loads saves as text that loads
// again without a parse error into the same sections, items, values and lists
// (for text without control bytes but tab and LF), and the text saved
// a second time saves to itself.
#include "base/daemon/KivBasIniFile.h"
#include "base/daemon/KivBasTextStream.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// The document written into memory, one LF after each line.
class MemoryText : public KivBasTextStreamBase {
public:
    int ReadLine(KivBasStringBase<char>&) override { return KIV_E_NOT_AVAILABLE; }
    int WriteLine(const char* text, unsigned length) override
    {
        m_text.append(text, length);
        m_text.push_back('\n');
        return KIV_OK;
    }
    int Write(const char* text, unsigned length) override
    {
        m_text.append(text, length);
        return KIV_OK;
    }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

std::string Text(const KivBasIniString& s) { return std::string(s.GetValue(), s.GetSizeInElements()); }

// Sections, items with value text and list flag; comments and parse errors
// are left out.
std::string Dump(const KivBasIniFile& file)
{
    std::string out;
    const KivBasIniFile::SectionMap& sections = file.GetSections();
    for (auto it = sections.Begin(); it != sections.End(); ++it) {
        const KivBasIniFileSection& section = *(*it).Value;
        out += "[" + Text(section.GetName()) + "]\n";
        const KivBasIniFileSection::ItemMap& items = section.GetItems();
        for (auto item = items.Begin(); item != items.End(); ++item) {
            const KivBasIniFileItem& entry = *(*item).Value;
            out += Text(entry.GetName()) + "=<" + Text(entry.GetValueText()) + ">" + (entry.IsList() ? "L\n" : "\n");
        }
    }
    return out;
}

std::string Save(const KivBasIniFile& file)
{
    MemoryText text;
    if (file.Save(text) < 0)
        std::abort();
    return text.Text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KivBasIniFile first;
    if (first.LoadFromMemory(reinterpret_cast<const char*>(data), static_cast<unsigned int>(size)) < 0)
        return 0;
    // Comments and names are C strings once read: a NUL cuts them. Other
    // control bytes than tab and LF count as blanks when a value is trimmed
    // but not when it is split into a list or a key is found, so a list may
    // come back as one value and a CR moves. Only text without them must come
    // back whole.
    for (size_t i = 0; i < size; ++i) {
        if (data[i] < 0x20 && data[i] != '\t' && data[i] != '\n')
            return 0;
    }
    // Blank lines among comment lines may change in the first saves (the
    // writer shows an empty comment line as a blank line); values never do,
    // and a text saved twice stays as it is.
    const std::string saved = Save(first);
    KivBasIniFile second;
    if (second.LoadFromMemory(saved.data(), static_cast<unsigned int>(saved.size())) < 0 ||
        second.GetParseErrors().GetSize() != 0 || Dump(second) != Dump(first))
        std::abort();
    const std::string again = Save(second);
    KivBasIniFile third;
    if (third.LoadFromMemory(again.data(), static_cast<unsigned int>(again.size())) < 0 ||
        third.GetParseErrors().GetSize() != 0 || Dump(third) != Dump(first) || Save(third) != again)
        std::abort();
    return 0;
}
