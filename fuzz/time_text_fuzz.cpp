// Mail dates and log stamps from outside: parsing must never crash, and a
// parsed time must format again.
#include "base/KivBasTimeFormat.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KivBasStringBase<char> text;
    if (text.Assign(reinterpret_cast<const char*>(data), static_cast<unsigned>(size)) < 0)
        return 0;
    for (KivTimeFormatType type : {KivTimeFormatMailDate, KivTimeFormatLog}) {
        KivTimeStruct time;
        if (KivParseTimeStructure(time, type, text) < 0)
            continue;
        KivBasStringBase<char> shown;
        KivFormatTimeStructure(time, type, shown, true);
    }
    return 0;
}
