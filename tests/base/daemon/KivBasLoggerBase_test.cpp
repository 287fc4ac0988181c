// The logger interface: the typed-value form of a message byte for byte, the
// single-line option, the text modes, and what the per-call record passes.
#include "base/daemon/KivBasLoggerBase.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>

#include "base/KivBasResult.h"
#include "support/KivTestLogger.h"

namespace {

using Record = detail::KivBasPrivateLogFormat;
constexpr const char* kSourceId = "ADE62554-0772-4c28-8FD7-BA8521444B70";

// The stored message of one typed call made through the per-call record.
std::string TypedMessage(const std::function<void(kivtest::TestLogger&, const Record&)>& call)
{
    // Each call gets a logger of its own, so exactly one record is expected. EXPECT_EQ doesn't
    // stop the function, so the empty case is handled before the first element is read.
    kivtest::TestLogger logger;
    const Record record{kSourceId, 7, KIV_LOG_LEVEL_DEBUG, false};
    call(logger, record);
    const auto records = logger.Records();
    EXPECT_EQ(1u, records.size());
    return records.empty() ? std::string("(no call)") : records[0].message;
}

TEST(KivBasLoggerBase, TypedValueForm)
{
    // There is no terminating null, and there is one in the middle, so the text comes out right
    // only if the count of 3 is obeyed.
    const char counted[] = {'a', '\0', 'b'};
    // The arguments pass through a variable argument list, so each must have the width that its
    // tag reads. Small integers travel as int and are cut back: BYTE 0x1ab prints as 0xab and INT8
    // -1 as 0xff. FILESIZE, INT64 and QWORD need 64-bit values, hence the LL and ULL suffixes.
    const struct {
        const char* name;
        std::function<void(kivtest::TestLogger&, const Record&)> call;
        std::string expected;
    } cases[] = {
        {"example",
         [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_STR, "it's", KIV_LOG_TAG_DWORD, 255u, KIV_LOG_TAG_BOOL, 1,
                                  KIV_LOG_TAG_END); },
         "'STR:it''s', 'DWORD:0x000000ff', 'BOOL:TRUE'"},
        {"only the end", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_END); }, ""},
        {"error code", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_ERRORCODE, KIV_E_NOT_SUPPORTED, 17); },
         "'ERRORCODE:0xe001003c'"},
        {"size", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_SIZE, 4096u, 17); }, "'SIZE:0x00001000'"},
        {"file size", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_FILESIZE, -1LL, 17); },
         "'FILESIZE:0xffffffffffffffff'"},
        {"int8 -1", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_INT8, -1, 17); }, "'INT8:0xff'"},
        {"byte keeps 8 bits", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_BYTE, 0x1ab, 17); }, "'BYTE:0xab'"},
        {"int16", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_INT16, -2, 17); }, "'INT16:0xfffe'"},
        {"word without 0x", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_WORD, 255, 17); }, "'WORD:00ff'"},
        {"int32", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_INT32, -1, 17); }, "'INT32:0xffffffff'"},
        {"int64 min", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_INT64, LLONG_MIN, 17); },
         "'INT64:0x8000000000000000'"},
        {"qword above 2^32", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_QWORD, 4294967296ULL, 17); },
         "'QWORD:0x0000000100000000'"},
        {"bool false", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_BOOL, 0, 17); }, "'BOOL:FALSE'"},
        {"double", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_DOUBLE, 1.5, 17); },
         "'DOUBLE:1.5000000000000000000e+00'"},
        {"char", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_CHAR, 'A', 17); }, "'CHAR:0x41'"},
        {"null string", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_STR, static_cast<const char*>(nullptr), 17); },
         "'STR:'"},
        {"time", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_TIME, "2026-12-17 06:00:00,000", 17); },
         "'TIME:2026-12-17 06:00:00,000'"},
        {"line breaks", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_STR, "l1\nl2\r", 17); },
         "'STR:l1\vl2\v'"},
        {"counted with NUL", [&](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_COUNTED_STR, counted, 3, 17); },
         "'STR:a\\0b'"},
        {"counted, negative count", [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_COUNTED_STR, "xyz", -1, 17); },
         "'STR:'"},
        {"unknown tag ends the list",
         [](auto& l, auto& r) { r(nullptr, &l, KIV_LOG_TAG_DWORD, 1u, 99, KIV_LOG_TAG_DWORD, 2u, 17); },
         "'DWORD:0x00000001'"},
    };
    // The trace names the row in a failure message, since the expected text alone doesn't always
    // tell which case it belongs to.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, TypedMessage(c.call));
    }
}

// Carriage return and line feed are replaced one by one, so "\r\n" gives two vertical tabs.
TEST(KivBasLoggerBase, TypedFormIsNotRewrittenBySingleLine)
{
    // A quote inside the typed text is doubled, never turned into a tab or
    // anything else, and the separators stay.
    EXPECT_EQ("'STR:a''b', 'TIME:x\v\vy'", TypedMessage([](auto& l, auto& r) {
                  r(nullptr, &l, KIV_LOG_TAG_STR, "a'b", KIV_LOG_TAG_TIME, "x\r\ny", 17);
              }));
}

// Log takes a pointer to a va_list, which only a variadic function can provide. The list has to
// stay open until Log has returned.
int LogWith(KivBasLoggerBase& logger, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const int r = logger.Log(KIV_LOG_LEVEL_INFO, format, "src", 1, 850, 135706, KIV_LOG_TEXT_PLAIN, &arguments);
    va_end(arguments);
    return r;
}

TEST(KivBasLoggerBase, SingleLineOption)
{
    kivtest::TestLogger oneLine;
    // The last argument is the options value: 0 turns the single-line form off, while a default
    // TestLogger has it on.
    kivtest::TestLogger severalLines("KIV8.MULTI", KIV_LOG_LEVEL_ALL, 0);
    for (kivtest::TestLogger* logger : {&oneLine, &severalLines}) {
        EXPECT_EQ(KIV_OK, logger->Log(KIV_LOG_LEVEL_INFO, "a\nb\r\nc", "src", 1, 850, 135706, 0, nullptr));
        // Here the line break comes from an argument and not from the format, so it is replaced
        // only if the conversion runs on the finished text.
        EXPECT_EQ(KIV_OK, LogWith(*logger, "%s|%d", "x\ny", 5));
        // A null format is accepted and stored as an empty message.
        EXPECT_EQ(KIV_OK, logger->Log(KIV_LOG_LEVEL_INFO, nullptr, "src", 1, 850, 135706, 0, nullptr));
    }
    EXPECT_EQ((std::vector<std::string>{"a\vb\v\vc", "x\vy|5", ""}), oneLine.Messages());
    EXPECT_EQ((std::vector<std::string>{"a\nb\r\nc", "x\ny|5", ""}), severalLines.Messages());
}

TEST(KivBasLoggerBase, TextModes)
{
    kivtest::TestLogger logger;
    // An unknown mode such as 7 is scrambled like 1 and 2, whereas 3 and 4 are refused. The empty
    // marker of the refused rows is found at position 0 of any text, so those rows make no claim
    // about the stored message.
    const struct {
        int textMode;
        const char* text;
        int result;
        const char* marker;
    } cases[] = {
        {0, "plain", KIV_OK, "plain"},
        {1, "hello", KIV_OK, "a"},
        {2, "hello", KIV_OK, "a"},
        {7, "hello", KIV_OK, "a"},
        {3, "hello", KIV_E_NOT_SUPPORTED, ""},
        {4, "hello", KIV_E_NOT_SUPPORTED, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.textMode);
        logger.Clear();
        EXPECT_EQ(c.result, logger.Log(KIV_LOG_LEVEL_INFO, c.text, "src", 1, 850, 135706, c.textMode, nullptr));
        // A record is expected even when the call fails, with the mode asked for and the plain
        // text, so a refused message isn't lost without a trace.
        const auto record = logger.Records().at(0);
        EXPECT_EQ(c.textMode, record.textMode);
        EXPECT_EQ(0u, record.message.find(c.marker));
        EXPECT_EQ(c.text, record.plainText);
        if (c.result == KIV_OK && c.textMode != 0) {
            // Marker, then base64 of index byte, "a" and the five bytes.
            EXPECT_EQ(1u + 12u, record.message.size());
        }
        // An empty message stays empty and plain in every mode.
        EXPECT_EQ(KIV_OK, logger.Log(KIV_LOG_LEVEL_INFO, "", "src", 1, 850, 135706, c.textMode, nullptr));
        EXPECT_EQ("", logger.Records().at(1).message);
    }
}

TEST(KivBasLoggerBase, RecordPassesTheProgramsVersionAndTextMode)
{
    kivtest::TestLogger logger;
    const Record plain{kSourceId, 41, KIV_LOG_LEVEL_ERROR, false};
    // The last field asks for the stronger text mode, but it matters only once the program info
    // turns encoding on: until then both records log with mode 0.
    const Record encoded{kSourceId, 42, KIV_LOG_LEVEL_DEBUG, true};

    EXPECT_EQ(KIV_OK, plain("count %u", &logger, 3u));
    EXPECT_EQ(KIV_OK, encoded(nullptr, &logger, KIV_LOG_TAG_END));
    // This setting is shared by the whole process. With it the plain record changes to mode 1 and
    // the other one to mode 3, which is refused, and both carry the engine's build and revision.
    KivBasSetLogProgramInfo(KIV_LOG_ENGINE_BUILD_NUMBER, KIV_LOG_ENGINE_REVISION, true);
    EXPECT_EQ(KIV_OK, plain(nullptr, &logger, KIV_LOG_TAG_SIZE, 1u, KIV_LOG_TAG_END));
    EXPECT_EQ(KIV_E_NOT_SUPPORTED, encoded(nullptr, &logger, KIV_LOG_TAG_SIZE, 1u, KIV_LOG_TAG_END));
    // The daemon's values are put back before the first ASSERT, which could leave the test early
    // and pass the engine's values on to the tests that follow.
    KivBasSetLogProgramInfo(KIV_LOG_DAEMON_BUILD_NUMBER, KIV_LOG_DAEMON_REVISION, false);

    const auto records = logger.Records();
    ASSERT_EQ(4u, records.size());
    const struct {
        int level;
        int line;
        unsigned build;
        unsigned revision;
        int textMode;
        const char* plainText;
    } expected[] = {
        {KIV_LOG_LEVEL_ERROR, 41, 850, 135706, 0, "count 3"},
        {KIV_LOG_LEVEL_DEBUG, 42, 850, 135706, 0, ""},
        {KIV_LOG_LEVEL_ERROR, 41, 798, 125671, 1, "'SIZE:0x00000001'"},
        {KIV_LOG_LEVEL_DEBUG, 42, 798, 125671, 3, "'SIZE:0x00000001'"},
    };
    for (unsigned i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].level, records[i].level);
        EXPECT_EQ(kSourceId, records[i].sourceFileId);
        EXPECT_EQ(expected[i].line, records[i].line);
        EXPECT_EQ(expected[i].build, records[i].buildNumber);
        EXPECT_EQ(expected[i].revision, records[i].revision);
        EXPECT_EQ(expected[i].textMode, records[i].textMode);
        EXPECT_EQ(expected[i].plainText, records[i].plainText);
        EXPECT_TRUE(records[i].hasArguments);
    }
    EXPECT_FALSE(records[1].hasFormat);
    // Mode 1 really scrambled the message: the stored text begins with the marker, while plainText
    // above still holds the readable form.
    EXPECT_EQ('a', records[2].message.at(0));
}

TEST(KivBasLoggerBase, LogExVariantsDropTheirExtraArgument)
{
    kivtest::TestLogger logger;
    KivBasLoggerBase& base = logger;
    // The values 1, 2 and 12345 are all different, so if the extra argument took the place of
    // build or revision, the checks below would show it.
    EXPECT_EQ(KIV_OK, base.LogEx(KIV_LOG_LEVEL_WARN, "one", "id1", 10, 1, 2, 12345, 0, nullptr));
    // LogEx2 has its extra argument in the same place, here -1, and the fields on either side of
    // it must arrive unshifted.
    EXPECT_EQ(KIV_OK, base.LogEx2(KIV_LOG_LEVEL_FATAL, "two", "id2", 20, 3, 4, -1, 0, nullptr));
    const auto records = logger.Records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ("one", records[0].message);
    EXPECT_EQ(KIV_LOG_LEVEL_WARN, records[0].level);
    EXPECT_EQ(10, records[0].line);
    EXPECT_EQ(1u, records[0].buildNumber);
    EXPECT_EQ(2u, records[0].revision);
    EXPECT_EQ("two", records[1].message);
    EXPECT_EQ("id2", records[1].sourceFileId);
    EXPECT_EQ(4u, records[1].revision);
    EXPECT_STREQ("KIV8.TEST", base.GetName());
}

}  // namespace
