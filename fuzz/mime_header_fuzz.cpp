// Header blocks, header fields and content types from outside bytes: reading,
// parsing and editing must stay inside the text and keep its line structure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "mime/ContentType.h"
#include "mime/HeaderField.h"
#include "mime/StreamPos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::istringstream in(bytes, std::ios::in | std::ios::binary);
    StreamPosIter start(in, 0);
    const DelimiterList delimiters = {"\n--b--\n", "\n--b\n"};
    HeaderBlock block = ReadHeaderBlock(start, StreamPosIter::EndOf(in), delimiters);
    ByteArray text = block.headerText ? *block.headerText : bytes;
    if (block.headerText) {
        if (text.find('\0') != std::string::npos || (!text.empty() && text.compare(text.size() - 2, 2, "\r\n") != 0))
            std::abort();
    }

    ContentType ct(text);
    std::ostringstream printed;
    ct.PrintHeader(printed);
    ct.PrintDetails(printed);
    ContentDisposition disposition;
    disposition.Parse(bytes.data(), bytes.data() + bytes.size());
    disposition.PrintDetails(printed);

    for (HeaderFieldIter it = FindHeaderField(text, "Content-Type"); it.IsValid(); it.Next()) {
        const HeaderValueRange value = it.GetValue();
        if (value.first > value.last || value.last > text.size())
            std::abort();
        UnfoldValue(text.data() + value.first, text.data() + value.last);
        it.Erase();
    }
    if (FindHeaderField(text, "Content-Type").IsValid())
        std::abort();
    HeaderFieldIter subject = FindLastHeaderField(text, "Subject");
    SetHeaderField(text, subject, "Subject", "[checked]");
    // A header text the reader made ends in CRLF, so the new field starts a line.
    if (block.headerText && !FindHeaderField(text, "subject").IsValid())
        std::abort();
    return 0;
}
