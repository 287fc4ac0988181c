// Level names and values come from one table, in the order in which names are
// matched.
#include "base/daemon/KivBasLogLevel.h"

#include "base/KivBasCharacter.h"

namespace {

struct LevelName {
    int level;
    const char* name;
};

constexpr LevelName kLevels[] = {
    {KIV_LOG_LEVEL_ALL, "ALL"},     {KIV_LOG_LEVEL_DEBUG, "DEBUG"}, {KIV_LOG_LEVEL_DETAIL, "DETAIL"},
    {KIV_LOG_LEVEL_INFO, "INFO"},   {KIV_LOG_LEVEL_WARN, "WARN"},   {KIV_LOG_LEVEL_ERROR, "ERROR"},
    {KIV_LOG_LEVEL_FATAL, "FATAL"}, {KIV_LOG_LEVEL_OFF, "OFF"},
};

// Matches exact values and never rounds to a neighbour: 250000 lies between INFO and WARN and
// gives null. The entry belongs to the constant table, so the pointer and its name stay valid
// while the program runs.
const LevelName* FindLevel(int level)
{
    for (const LevelName& entry : kLevels)
        if (entry.level == level)
            return &entry;
    return nullptr;
}

}  // namespace

const char* KivBasGetLogLevelName(int level)
{
    const LevelName* entry = FindLevel(level);
    return entry ? entry->name : "INFO";
}

int KivBasGetLogLevelByName(const char* text, int defaultLevel)
{
    if (text == nullptr)
        return defaultLevel;
    for (const LevelName& entry : kLevels)
        if (KivCompareStringNoCase(KivCodePageDefault, text, entry.name) == 0)
            return entry.level;
    return defaultLevel;
}

// defaultLevel is handed back unchecked, so a call with level 250000 and default 7 gives 7.
int KivBasValidateLogLevel(int level, int defaultLevel) { return FindLevel(level) ? level : defaultLevel; }

int KivBasAppendLogLevelName(KivBasStringBase<char>& target, int level)
{
    // A level outside the table is not refused here: 250000 appends "INFO".
    return target.Append(KivBasGetLogLevelName(level));
}
