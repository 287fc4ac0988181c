// Log levels: names and values both ways, validation, and which messages
// pass a logger of a given level.
#include "base/daemon/KivBasLogLevel.h"

#include <gtest/gtest.h>

#include "support/KivTestLogger.h"

namespace {

// Checks level names against their numbers in both directions, the fallbacks for input that is no
// level, and the comparison by which a logger lets a message pass. Levels are signed integers: ALL
// is the smallest int and OFF the largest, so a plain numeric comparison puts the other levels
// between them.
TEST(KivBasLogLevel, NamesAndValuesBothWays)
{
    const struct {
        int value;
        const char* name;
    } levels[] = {
        {static_cast<int>(0x80000000u), "ALL"}, {0x186A0, "DEBUG"}, {0x249F0, "DETAIL"}, {0x30D40, "INFO"},
        {0x493E0, "WARN"}, {0x61A80, "ERROR"}, {0x7A120, "FATAL"}, {0x7FFFFFFF, "OFF"},
    };
    for (const auto& level : levels) {
        SCOPED_TRACE(level.name);
        EXPECT_STREQ(level.name, KivBasGetLogLevelName(level.value));
        // 42 is the fallback and no level, so getting the level's own value back proves that it
        // was recognized.
        EXPECT_EQ(level.value, KivBasGetLogLevelByName(level.name, 42));
        EXPECT_EQ(level.value, KivBasValidateLogLevel(level.value, 42));
    }
    EXPECT_EQ(KIV_LOG_LEVEL_INFO, KivBasGetDefaultLogLevel());
    EXPECT_EQ(KIV_LOG_LEVEL_DETAIL, KivBasGetLogLevelDetail());
}

// The whole text has to match. A leading blank, a longer or shorter word, an empty text and null
// each return the fallback, 7.
TEST(KivBasLogLevel, ByNameIgnoresCaseButNothingElse)
{
    const struct {
        const char* text;
        int expected;
    } cases[] = {
        {"info", 200000}, {"Info", 200000}, {"INFO", 200000}, {"oFf", 0x7FFFFFFF}, {" INFO", 7},
        {"INFORMATION", 7}, {"INF", 7},     {"", 7},          {nullptr, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(c.expected, KivBasGetLogLevelByName(c.text, 7));
    }
}

TEST(KivBasLogLevel, ValuesThatAreNoLevel)
{
    // A number that is no level is named INFO, but validation returns the caller's fallback
    // instead. 150000 is DETAIL and passes unchanged.
    EXPECT_STREQ("INFO", KivBasGetLogLevelName(250));
    EXPECT_EQ(400000, KivBasValidateLogLevel(250, 400000));
    EXPECT_EQ(150000, KivBasValidateLogLevel(150000, 400000));

    KivBasStringBase<char> text;
    ASSERT_EQ(KIV_OK, text.Assign("level="));
    ASSERT_EQ(KIV_OK, KivBasAppendLogLevelName(text, KIV_LOG_LEVEL_WARN));
    // Appending adds no separator, and 1 is no level, so "INFO" follows "WARN" directly.
    ASSERT_EQ(KIV_OK, KivBasAppendLogLevelName(text, 1));
    EXPECT_STREQ("level=WARNINFO", text.GetValue());
}

TEST(KivBasLogLevel, MessagePassesWhenAtLeastTheLoggersLevel)
{
    kivtest::TestLogger logger;
    // A message passes when its level is greater than or equal to the logger's. OFF therefore
    // blocks FATAL (500000), but a message that itself has level OFF is equal and passes.
    const struct {
        int loggerLevel;
        int messageLevel;
        bool passes;
    } cases[] = {
        {KIV_LOG_LEVEL_DEBUG, KIV_LOG_LEVEL_DETAIL, true},  {KIV_LOG_LEVEL_DETAIL, KIV_LOG_LEVEL_DETAIL, true},
        {KIV_LOG_LEVEL_INFO, KIV_LOG_LEVEL_DETAIL, false},  {KIV_LOG_LEVEL_ALL, KIV_LOG_LEVEL_ALL, true},
        {KIV_LOG_LEVEL_OFF, KIV_LOG_LEVEL_FATAL, false},    {KIV_LOG_LEVEL_OFF, KIV_LOG_LEVEL_OFF, true},
    };
    for (const auto& c : cases) {
        logger.SetLevel(c.loggerLevel);
        EXPECT_EQ(c.loggerLevel, logger.GetLevel());
        EXPECT_EQ(c.passes, logger.IsEnabled(c.messageLevel)) << c.loggerLevel << " " << c.messageLevel;
    }
}

}  // namespace
