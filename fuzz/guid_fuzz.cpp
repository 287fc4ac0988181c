// GUID texts from outside: a text that parses must print and parse back to the
// same GUID.
#include "base/KivBasGuid.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    KivBasGuid guid;
    if (guid.Parse(text.c_str()) < 0)
        return 0;
    KivBasStringBase<char> printed;
    if (guid.GetString(printed) < 0)
        return 0;  // out of memory only
    KivBasGuid again;
    if (again.Parse(printed.GetValue()) < 0 || again.Compare(guid) != 0)
        std::abort();
    return 0;
}
