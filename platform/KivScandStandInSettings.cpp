// Reads the control file of the scan-daemon stand-in, one setting a line.
#include "platform/KivScandStandInSettings.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/KivStandInDaemon.h"

namespace {

// The versions a client may offer and the stand-in may be limited to.
constexpr unsigned long LOWEST_VERSION = 1;
// A delay beyond any client's patience is a mistake in the control file.
constexpr unsigned long LONGEST_DELAY_MS = 3600u * 1000;

// The match is exact, so "Yes" is refused. On a refused word value keeps what it held, here the
// setting's default or an earlier line's choice.
bool YesNo(const std::string& word, const char* yes, const char* no, bool& value)
{
    if (word != yes && word != no)
        return false;
    value = word == yes;
    return true;
}

// A 32-bit result code in C syntax: "0xE001003D", or a decimal number.
bool ParseCode(const std::string& word, int& code)
{
    if (word.empty())
        return false;
    char* end = nullptr;
    // strtoll reports overflow through errno but never clears it, so an old error would make a
    // good number look bad.
    errno = 0;
    // Base 0 takes hexadecimal after "0x" and octal after a leading 0, so "010" is 8.
    const long long value = std::strtoll(word.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value < INT32_MIN || value > static_cast<long long>(UINT32_MAX))
        return false;
    // Codes with the top bit set are above INT32_MAX and become negative here: 0xE001003D is read
    // as 3758161981 and stored as -536805315. Decimal input may give the negative number directly.
    code = static_cast<int>(static_cast<unsigned int>(value));
    return true;
}

// True means the line was applied or holds nothing to apply (blank or comment), false that it is
// not understood. Fields are written as soon as their value is accepted, so "version 2 x" returns
// false with highestVersion already 2.
bool ParseLine(const std::string& line, KivScandStandInSettings& settings)
{
    std::istringstream words(line);
    std::string key;
    std::string value;
    if (!(words >> key) || key[0] == '#')
        return true;
    if (!(words >> value))
        return false;
    if (key == "version") {
        char* end = nullptr;
        const unsigned long version = std::strtoul(value.c_str(), &end, 10);
        // A value with no leading digits, such as "x", leaves end on its first character and
        // fails. "-1" wraps to the largest unsigned long and fails the upper limit.
        if (*end != '\0' || version < LOWEST_VERSION || version > KIV_SCAND_PROTOCOL_VERSION)
            return false;
        settings.highestVersion = static_cast<unsigned short>(version);
        return KivStandInDaemon::RestOfLine(words).empty();
    }
    if (key == "register")
        return YesNo(value, "yes", "no", settings.registers) && KivStandInDaemon::RestOfLine(words).empty();
    if (key == "sigterm")
        return YesNo(value, "obey", "ignore", settings.obeysSigterm) && KivStandInDaemon::RestOfLine(words).empty();
    if (key == "silence")
        return YesNo(value, "yes", "no", settings.silent) && KivStandInDaemon::RestOfLine(words).empty();
    if (key == "reportfound")
        return YesNo(value, "yes", "no", settings.reportsFound) && KivStandInDaemon::RestOfLine(words).empty();
    if (key == "delay") {
        char* end = nullptr;
        errno = 0;
        const unsigned long delay = std::strtoul(value.c_str(), &end, 10);
        // strtoul accepts a minus sign and negates the number without an error, hence the separate
        // test for '-'. The limit itself, 3600000, is still accepted.
        if (errno != 0 || *end != '\0' || value[0] == '-' || delay > LONGEST_DELAY_MS)
            return false;
        settings.delayMs = static_cast<unsigned int>(delay);
        return KivStandInDaemon::RestOfLine(words).empty();
    }
    if (key == "copies") {
        settings.copyFolder = value;
        return KivStandInDaemon::RestOfLine(words).empty();
    }
    if (key == "partial") {
        const std::string path = KivStandInDaemon::RestOfLine(words);
        if (path.empty())
            return false;
        // Repeated lines for one path add up, in file order, unlike the answers below. "-" is
        // stored as an empty name, which QueuePartial sends without object info.
        settings.partials[path].push_back(value == KivScandStandInSettings::CLEAN_PARTIAL ? std::string() : value);
        return true;
    }
    KivScandStandInAnswer answer;
    if (key == "result") {
        if (!ParseCode(value, answer.result))
            return false;
    } else if (key == "infected") {
        answer.infected = true;
        answer.detection = value;
    } else {
        return false;
    }
    const std::string path = KivStandInDaemon::RestOfLine(words);
    if (path.empty())
        return false;
    // "result" and "infected" share this map, so the last line for a path replaces an earlier one
    // of either kind.
    settings.answers[path] = answer;
    return true;
}

}  // namespace

bool KivScandStandInSettings::Load(const std::string& path, std::string& error)
{
    // The lines are parsed straight into this object, so after a failed load it may hold a mix of
    // defaults and settings already read.
    return KivStandInDaemon::ReadControlFile(path, [this](const std::string& line) { return ParseLine(line, *this); },
                                             error);
}
