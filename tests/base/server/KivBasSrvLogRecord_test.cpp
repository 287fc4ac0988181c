// Tests of the framework's log records, through the recording test logger:
// the call carries a null format, the source id, the line, the level, the
// program's version numbers and text mode, and the typed items in order; a
// logger that does not admit the level gets nothing and no item is computed.
#include "base/server/KivBasSrvLogRecord.h"

#include "../support/KivTestLogger.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kivtest::LogRecord;
using kivtest::TestLogger;

// Logs one record with three items and checks it twice over: field by field as the logger received
// it, and as the readable text that the test logger makes of the items.
TEST(KivBasSrvLogRecord, RecordCarriesSourceLineLevelVersionAndTypedItems)
{
    TestLogger logger;
    int object = 0;
    const char* path = "/Components/TcpDaemon";
    const char* source = KIV_LOG_SOURCE_COMM_INTERNALS;
    // One line: the line of a macro call spread over several is the compiler's choice.
    const int line = __LINE__ + 1;
    KIV_SRV_LOG(&logger, source, KIV_LOG_LEVEL_ERROR, KivLogObject(&object), KivLogString(path), KivLogErrorCode(KIV_E_NOT_CONNECTED));
    const std::vector<LogRecord> records = logger.Records();
    // Ends the test here if nothing was recorded, since the next line would index an empty vector.
    ASSERT_EQ(records.size(), 1u);
    const LogRecord& record = records[0];
    EXPECT_FALSE(record.hasFormat);
    EXPECT_TRUE(record.hasArguments);
    EXPECT_EQ(record.level, KIV_LOG_LEVEL_ERROR);
    EXPECT_EQ(record.sourceFileId, "E3079932-677E-11DC-9218-66666D89563");
    // Holds only while the logging call stands on the line straight after the declaration of line;
    // anything put between the two, even a comment, makes this fail.
    EXPECT_EQ(record.line, line);
    // This test sets no program info itself, so both version numbers depend on the setting in
    // force when it runs. A test that changes the setting has to put it back.
    EXPECT_EQ(record.buildNumber, 850u);
    EXPECT_EQ(record.revision, 135706u);
    EXPECT_EQ(record.textMode, 0);
    char identity[16];
    // The object item is written as a 32-bit size, so only the low half of a 64-bit address
    // survives: 0x7ffd12345678 is expected as 12345678.
    snprintf(identity, sizeof identity, "%08x", static_cast<unsigned int>(reinterpret_cast<uintptr_t>(&object)));
    EXPECT_EQ(record.plainText, std::string("'SIZE:0x") + identity +
                                    "', 'STR:/Components/TcpDaemon', 'ERRORCODE:0xe0010127'");
}

// The program info is set by a call that names no logger, so it is shared by the tests in this
// process and is switched only around the one logging call.
TEST(KivBasSrvLogRecord, EngineSettingGivesItsVersionAndScrambledTextMode)
{
    KivBasSetLogProgramInfo(KIV_LOG_ENGINE_BUILD_NUMBER, KIV_LOG_ENGINE_REVISION, true);
    TestLogger logger;
    KIV_SRV_LOG(&logger, KIV_LOG_SOURCE_COMM_MESSAGES, KIV_LOG_LEVEL_DEBUG, KivLogSize(3));
    // Restored before the first assertion, because a failing ASSERT returns at once and would
    // leave the engine's setting to the tests that follow.
    KivBasSetLogProgramInfo(KIV_LOG_DAEMON_BUILD_NUMBER, KIV_LOG_DAEMON_REVISION, false);
    const std::vector<LogRecord> records = logger.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].buildNumber, 798u);
    EXPECT_EQ(records[0].revision, 125671u);
    EXPECT_EQ(records[0].textMode, 1);
    EXPECT_EQ(records[0].sourceFileId, "FBD4C8E5-4B08-4c71-B694-D814BA0B559A");
    EXPECT_EQ(records[0].plainText, "'SIZE:0x00000003'");
    EXPECT_NE(records[0].message, records[0].plainText);
}

// Runs a table of calls, since the items differ in type and each call has to be spelled out. Each
// lambda captures nothing and so converts to the plain function pointer in Case.
TEST(KivBasSrvLogRecord, EveryItemKindReachesTheLoggerWithItsValue)
{
    // Three bytes with a zero in the middle and no terminator, so only the explicit count can give
    // the full text. It is static so that a lambda without captures may use it.
    static const char counted[] = {'a', '\0', 'b'};
    // The expected texts pin width and sign: KivLogByte(0x1234) keeps 0x34, KivLogWord(0x12345)
    // keeps 2345 and has no 0x prefix, KivLogFileSize(-2) fills 64 bits, and a quote inside a
    // string is doubled. A call without items still gives a record, with empty text.
    struct Case {
        std::string expected;
        void (*write)(TestLogger&);
    } cases[] = {
        {"'ERRORCODE:0xa0010004'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogErrorCode(KIV_W_TIMEOUT)); }},
        {"'SIZE:0xffffffff'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogSize(0xFFFFFFFFu)); }},
        {"'FILESIZE:0xfffffffffffffffe'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogFileSize(-2)); }},
        {"'INT8:0xff'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogInt8(-1)); }},
        {"'BYTE:0x34'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogByte(0x1234)); }},
        {"'INT16:0xfffe'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogInt16(-2)); }},
        {"'WORD:2345'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogWord(0x12345)); }},
        {"'INT32:0xffffffff'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogInt32(-1)); }},
        {"'DWORD:0x000000ff'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogDWord(255)); }},
        {"'INT64:0x8000000000000000'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogInt64(static_cast<long long>(0x8000000000000000ull))); }},
        {"'QWORD:0x0000000100000002'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogQWord(0x100000002ull)); }},
        {"'BOOL:TRUE', 'BOOL:FALSE'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogBool(true), KivLogBool(false)); }},
        {"'CHAR:0xe9'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogChar('\xe9')); }},
        {"'STR:it''s'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogString("it's")); }},
        {"'TIME:2026-12-17'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogTime("2026-12-17")); }},
        {"'STR:a\\0b', 'SIZE:0x00000007'", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1, KivLogCountedString(counted, 3), KivLogSize(7)); }},
        {"", [](TestLogger& l) { KIV_SRV_LOG(&l, KIV_LOG_SOURCE_PIPE_PROTOCOL, 1); }},
    };
    for (const Case& c : cases) {
        // A new logger for each case, so that exactly one record is expected every time.
        TestLogger logger;
        c.write(logger);
        const std::vector<LogRecord> records = logger.Records();
        ASSERT_EQ(records.size(), 1u) << c.expected;
        EXPECT_EQ(records[0].plainText, c.expected);
        EXPECT_EQ(records[0].sourceFileId, "ADE62554-0772-4c28-8FD7-BA8521444B70");
    }
}

TEST(KivBasSrvLogRecord, DoubleItemTakesTwoWordsAndTheNextItemFollowsIt)
{
    TestLogger logger;
    KIV_SRV_LOG(&logger, KIV_LOG_SOURCE_COMM_CLIENT, KIV_LOG_LEVEL_DEBUG, KivLogDouble(0.5), KivLogSize(9));
    const std::vector<LogRecord> records = logger.Records();
    ASSERT_EQ(records.size(), 1u);
    // Finding the text at position 0 makes this a prefix test; the digits after 5.0 and the
    // exponent are left open.
    EXPECT_EQ(records[0].plainText.rfind("'DOUBLE:5.0", 0), 0u) << records[0].plainText;
    // The 9 comes out intact only if reading resumes exactly behind the double; a wrong width
    // would shift the size item.
    EXPECT_NE(records[0].plainText.find("', 'SIZE:0x00000009'"), std::string::npos) << records[0].plainText;
    EXPECT_EQ(records[0].sourceFileId, "E3079932-677E-ABDC-9218-7777D89563");
}

// Counts the evaluations of a log argument; the test that uses it sets it to zero first.
int g_computed = 0;
const char* Computed()
{
    ++g_computed;
    return "computed";
}

// Passes a call with a side effect as the item, so the counter shows whether the macro evaluated
// its arguments before it decided to log.
TEST(KivBasSrvLogRecord, LevelBelowTheLoggersOrNoLoggerWritesAndComputesNothing)
{
    TestLogger logger("KIV8.TEST", KIV_LOG_LEVEL_INFO);
    g_computed = 0;
    KIV_SRV_LOG(&logger, KIV_LOG_SOURCE_COMM_INTERNALS, KIV_LOG_LEVEL_DEBUG, KivLogString(Computed()));
    KIV_SRV_LOG(&logger, KIV_LOG_SOURCE_COMM_INTERNALS, KIV_LOG_LEVEL_DETAIL, KivLogString(Computed()));
    // The cast gives the null pointer a logger type. The level is ERROR here, so it is the absent
    // logger that stops the call.
    KIV_SRV_LOG(static_cast<KivBasLoggerBase*>(nullptr), KIV_LOG_SOURCE_COMM_INTERNALS, KIV_LOG_LEVEL_ERROR,
                KivLogString(Computed()));
    EXPECT_EQ(g_computed, 0);
    EXPECT_TRUE(logger.Records().empty());

    // A level equal to the logger's own is admitted, and the new level set below applies from the
    // next call on.
    KIV_SRV_LOG(&logger, KIV_LOG_SOURCE_COMM_INTERNALS, KIV_LOG_LEVEL_INFO, KivLogString(Computed()));
    logger.SetLevel(KIV_LOG_LEVEL_DEBUG);
    KIV_SRV_LOG(&logger, KIV_LOG_SOURCE_COMM_INTERNALS, KIV_LOG_LEVEL_DEBUG, KivLogString(Computed()));
    // One evaluation for each of the two admitted calls; a macro that expanded its argument twice
    // would count more.
    EXPECT_EQ(g_computed, 2);
    const std::vector<LogRecord> records = logger.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, KIV_LOG_LEVEL_INFO);
    EXPECT_EQ(records[1].level, KIV_LOG_LEVEL_DEBUG);
    EXPECT_EQ(records[1].plainText, "'STR:computed'");
}

}  // namespace
