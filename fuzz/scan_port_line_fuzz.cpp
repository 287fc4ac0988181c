// Scan-port command lines from an untrusted client: the first byte picks the
// line limit (small ones reach the too-long path), the second the size of
// the reads the rest arrives in; every line is gathered as the session
// gathers it, parsed, and its type and arguments read.
#include "tcpd/frontends/TcpdLineAssembler.h"
#include "tcpd/frontends/TcpdRequestParser.h"

#include <cstddef>
#include <cstdint>

namespace {

void HandleLine(const KivBasStringBase<char>& line)
{
    KivRequestParser parser;
    if (parser.SetRequest(line) < 0)
        return;
    int type = 0;
    parser.GetRequestType(type);
    const int count = parser.GetArgumentCount();
    KivBasStringBase<char> argument;
    for (int index = 0; index <= count; ++index)
        parser.GetArgument(argument, static_cast<unsigned int>(index));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    TcpdLineAssembler lines(1u + data[0]);
    const size_t readSize = 1u + data[1];
    data += 2;
    size -= 2;
    while (size > 0) {
        const size_t chunk = size < readSize ? size : readSize;
        if (lines.Append(reinterpret_cast<const char*>(data), static_cast<unsigned int>(chunk)) < 0)
            return 0;
        data += chunk;
        size -= chunk;
        KivBasStringBase<char> line;
        bool tooLong = false;
        while (lines.NextLine(line, tooLong) == KIV_OK)
            if (!tooLong)
                HandleLine(line);
    }
    return 0;
}
