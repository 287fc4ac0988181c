// Reads the control file of the anti-spam stand-in, one setting a line, and
// answers each mail by the lines whose markers it holds.
#include "platform/KivSpamStandInSettings.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "platform/KivStandInDaemon.h"

namespace {

// Load hands the control file's lines one by one to ParseLine, which either changes a public
// setting at once or appends a rule to m_rules. Answer then starts from the default answer and
// lets the rules that fit the mail overwrite parts of it, so it needs Load first and changes no
// state itself. For a repeated setting or part the later line wins. A refused line ends the
// loading, but what the lines before it set stays in place.
constexpr unsigned long LOWEST_VERSION = 1;
constexpr long long HIGHEST_SCORE = 255;
// A delay beyond any client's patience is a mistake in the control file.
constexpr long long LONGEST_DELAY_MS = 3600LL * 1000;

// An integer in C syntax, the whole word.
bool ParseNumber(const std::string& word, long long& value)
{
    // Without this test an empty word would pass as 0, because strtoll stops at once on the
    // terminating null.
    if (word.empty())
        return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
    // number.
    errno = 0;
    value = std::strtoll(word.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

bool YesNo(const std::string& word, long long& value)
{
    if (word != "yes" && word != "no")
        return false;
    value = word == "yes";
    return true;
}

}  // namespace

bool KivSpamStandInSettings::ParseLine(const std::string& line)
{
    std::istringstream words(line);
    std::string key;
    std::string value;
    if (!(words >> key) || key[0] == '#')
        return true;
    if (key == "ruleversion") {
        ruleVersion = KivStandInDaemon::RestOfLine(words);
        return !ruleVersion.empty();
    }
    if (!(words >> value))
        return false;
    long long number = 0;
    if (key == "version") {
        // The range is checked before the cast to unsigned short, which would turn 65537 into 1.
        if (!ParseNumber(value, number) || number < static_cast<long long>(LOWEST_VERSION) ||
            number > HIGHEST_VERSION)
            return false;
        highestVersion = static_cast<unsigned short>(number);
        return KivStandInDaemon::RestOfLine(words).empty();
    }
    if (key == "register") {
        if (!YesNo(value, number))
            return false;
        registers = number != 0;
        return KivStandInDaemon::RestOfLine(words).empty();
    }
    if (key == "ruletime") {
        char* end = nullptr;
        errno = 0;
        // Parsed apart from ParseNumber because the time is unsigned and may exceed a long long.
        // strtoull accepts a minus sign and turns "-1" into the largest value, hence the test for
        // '-' below.
        ruleTime = std::strtoull(value.c_str(), &end, 0);
        return errno == 0 && *end == '\0' && value[0] != '-' && KivStandInDaemon::RestOfLine(words).empty();
    }
    Rule rule{Part::Score, 0, std::string()};
    bool valid = false;
    if (key == "score") {
        rule.part = Part::Score;
        valid = ParseNumber(value, number) && number >= 0 && number <= HIGHEST_SCORE;
    } else if (key == "phishing") {
        rule.part = Part::Phishing;
        valid = YesNo(value, number);
    } else if (key == "result") {
        rule.part = Part::Result;
        // A result may be written signed or as unsigned hex. 0x80000001 is read as 2147483649, and
        // the casts below store it as -2147483647.
        valid = ParseNumber(value, number) && number >= INT32_MIN && number <= static_cast<long long>(UINT32_MAX);
        number = static_cast<int>(static_cast<unsigned int>(number));
    } else if (key == "delay") {
        rule.part = Part::Delay;
        valid = ParseNumber(value, number) && number >= 0 && number <= LONGEST_DELAY_MS;
    } else if (key == "silence") {
        rule.part = Part::Silence;
        valid = YesNo(value, number);
    }
    // An unknown key ends here too, since no branch has set valid.
    if (!valid)
        return false;
    rule.value = number;
    rule.marker = KivStandInDaemon::RestOfLine(words);
    m_rules.push_back(rule);
    return true;
}

bool KivSpamStandInSettings::Load(const std::string& path, std::string& error)
{
    return KivStandInDaemon::ReadControlFile(path, [this](const std::string& line) { return ParseLine(line); }, error);
}

KivSpamStandInAnswer KivSpamStandInSettings::Answer(const std::string& mail) const
{
    KivSpamStandInAnswer answer;
    for (const Rule& rule : m_rules) {
        // With "score 10" before "score 90 pills", a mail holding "pills" scores 90 and others 10;
        // in the reverse order both score 10.
        if (!rule.marker.empty() && mail.find(rule.marker) == std::string::npos)
            continue;
        switch (rule.part) {
        case Part::Score:
            answer.score = static_cast<unsigned char>(rule.value);
            break;
        case Part::Phishing:
            answer.phishing = rule.value != 0;
            break;
        case Part::Result:
            answer.result = static_cast<int>(rule.value);
            break;
        case Part::Delay:
            answer.delayMs = static_cast<unsigned int>(rule.value);
            break;
        case Part::Silence:
            answer.silent = rule.value != 0;
            break;
        }
    }
    return answer;
}
