// The texts of an engine and its one-mail processors: last-error texts and
// log messages.
#include "aspam/engine/KivAspamErrorText.h"

#include <stdio.h>
#include <string.h>

#include "aspam/engine/KivSpamCatcherApi.h"
#include "base/KivBasResult.h"

namespace {

// The longest system error text kept.
constexpr unsigned int kSystemTextLimit = 1024;
// Marks of a code made from errno: this bit is set, the 13 bits from bit 16 up hold facility 2,
// and the low 16 bits hold the errno value.
constexpr unsigned int kCustomerBit = 0x20000000u;
constexpr unsigned int kErrnoFacility = 2;
constexpr const char* kUnspecified = "Unspecified error";

struct KnownError {
    unsigned int code;
    const char* text;
};

// Searched before the errno test, so a missing file gets this fixed text and not the system's.
const KnownError kKnownErrors[] = {
    {KIV_SC_INVALID_ARGUMENT, "Invalid argument"},
    {KIV_SC_INVALID_OPTION_KEY, "Invalid option key"},
    {KIV_SC_INVALID_OPTION_VALUE, "Invalid option value"},
    {KIV_SC_BUFFER_TOO_SMALL, "Buffer too small"},
    {KIV_SC_OUT_OF_MEMORY, "Out of memory"},
    {KIV_SC_INVALID_CONFIG_DIRECTORY, "Invalid configuration directory"},
    {KIV_SC_NO_RULES_LOADED, "No rules loaded"},
    {KIV_SC_RULES_NOT_DOWNLOADED, "Rules not downloaded"},
    {KIV_SC_NETWORK_ERROR, "Network error"},
    {KIV_SC_MERGE_FAILED, "Merge of rules failed"},
    {static_cast<unsigned int>(KIV_E_FILE_NOT_FOUND), "File not found"},
};

}  // namespace

const char* KivAspamErrorText(unsigned int error, KivBasStringBase<char>& buffer)
{
    for (const KnownError& known : kKnownErrors) {
        if (known.code == error) {
            return known.text;
        }
    }
    // 0xA002000D passes: the bit is set, 0xA002 & 0x1FFF is 2, and errno is 13. 0xE0018EF3 has
    // facility 1 and gets the unspecified text, as does 0.
    if ((error & kCustomerBit) == 0 || ((error >> 16) & 0x1FFFu) != kErrnoFacility) {
        return kUnspecified;
    }
    char text[kSystemTextLimit];
    // The GNU form returns either its own constant or text.
    const char* system = strerror_r(static_cast<int>(error & 0xFFFFu), text, sizeof(text));
    // The text is copied because it may lie in the local array, which ends with this call. An
    // errno unknown to the system, or a failed copy, gives the constant instead.
    if (system == nullptr || *system == '\0' || strncmp(system, "Unknown error", 13) == 0 ||
        buffer.Assign(system, static_cast<unsigned int>(strnlen(system, kSystemTextLimit))) < 0) {
        return kUnspecified;
    }
    return buffer.GetValue();
}

void KivAspamLogV(MPLogCallback* callback, int level, const char* format, va_list arguments)
{
    // Checked first, so messages nobody wants are not formatted.
    if (callback == nullptr || !callback->IsLevelEnabled(level)) {
        return;
    }
    char text[KIV_ASPAM_LOG_LIMIT];
    // Longer messages are cut to 2047 characters and a terminator.
    vsnprintf(text, sizeof(text), format, arguments);
    callback->Log(level, text);
}
