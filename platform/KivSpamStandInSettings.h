// What the anti-spam stand-in is told by its control file: the highest
// protocol version it accepts, whether it registers its channel, the answer to
// each mail by markers found in it, and the rules' version for a rule-version
// request (format: KivSpamStandIn.cpp).
#pragma once

#include <string>
#include <vector>

// How the stand-in answers one scan request.
struct KivSpamStandInAnswer {
    unsigned char score = 0;
    bool phishing = false;
    int result = 0;
    unsigned int delayMs = 0;
    bool silent = false;
};

class KivSpamStandInSettings {
public:
    // The highest version the work channel accepts.
    static constexpr unsigned short HIGHEST_VERSION = 4;
    // The product time of 1 January 1970, as a daemon without rule updates reports it.
    static constexpr unsigned long long NO_RULE_UPDATE_TIME = 116444736000000000ull;
    // The stand-in looks for markers in this many leading bytes of a mail, as
    // much as the daemon scores.
    static constexpr unsigned int SCORED_SIZE = 100000;

    unsigned short highestVersion = HIGHEST_VERSION;
    bool registers = true;
    std::string ruleVersion = "1.0";
    unsigned long long ruleTime = NO_RULE_UPDATE_TIME;

    // Reads the control file at path; a missing file keeps the defaults.
    // false with a reason for a line that cannot be understood.
    bool Load(const std::string& path, std::string& error);

    // The answer for a mail whose leading bytes are mail: each line whose
    // marker it holds (or that has none) sets its part, in file order.
    KivSpamStandInAnswer Answer(const std::string& mail) const;

private:
    enum class Part { Score, Phishing, Result, Delay, Silence };
    struct Rule {
        Part part;
        long long value;
        std::string marker;
    };

    bool ParseLine(const std::string& line);

    std::vector<Rule> m_rules;
};
