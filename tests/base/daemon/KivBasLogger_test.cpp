// Loggers and the logger tree: names, parents, inherited levels, dispatch up
// the tree with additivity, configuration sections and the log call itself.
#include "base/daemon/KivBasLogger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>
#include "KivLogTestSupport.h"

namespace {

using kivtest::SetItem;

// The fixture's tree and the stand-alone loggers are built with this one value, and
// LogBuildsTheMessage relies on it: under it, line breaks in a message are expected to come out as
// vertical tabs.
constexpr int kSingleLine = 5;

// Records "appender:logger:message" for every event it is given.
class RecordingAppender : public KivBasLogAppender {
public:
    // The log is kept by reference, so the vector must outlive the appender. Appenders that share
    // one vector write into it in call order, which is how the tests see the order of dispatch.
    RecordingAppender(const char* name, std::vector<std::string>& log) : m_log(log)
    {
        EXPECT_EQ(Initialize(name), KIV_OK);
        SetLayout(&m_layout);
    }
    // Ignores the text handed over beside the event and records the event's own message, so
    // expectations don't depend on the layout. The middle field is the logger the call was made
    // on, not the one the appender hangs on: an appender r on the root records "r:a.b:one" for an
    // event of a.b.
    int Append(const KivBasLogEvent& event, const char*, int) override
    {
        m_log.push_back(std::string(GetName().GetValue()) + ":" + event.loggerName.GetValue() + ":" +
                        event.message.GetValue());
        return KIV_OK;
    }

private:
    KivBasDefaultLogLayout m_layout;
    std::vector<std::string>& m_log;
};

KivBasLogger* Get(KivBasLoggerTree& tree, const char* name)
{
    KivBasLogger* logger = nullptr;
    // A non-fatal check: after a failure the test goes on, and the caller gets whatever logger
    // holds, null if the call left it alone.
    EXPECT_EQ(tree.GetOrCreateLogger(name, logger), KIV_OK) << name;
    return logger;
}

int LogText(KivBasLogger* logger, int level, const char* text)
{
    // The last argument is the argument list. Null means there are no values to format into the
    // text.
    return logger->Log(level, text, "test.cpp", 1, 850, 135706, 0, nullptr);
}

int LogFormatted(KivBasLogger* logger, int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    va_list copy;
    // Log receives the address of a copy, so whatever it consumes leaves arguments as it was. Both
    // va_start and va_copy need their own va_end before the return.
    va_copy(copy, arguments);
    const int r = logger->Log(level, format, "test.cpp", 1, 850, 135706, 0, &copy);
    va_end(copy);
    va_end(arguments);
    return r;
}

class LoggerTreeTest : public ::testing::Test {
protected:
    // Each test gets a fresh tree. A fatal failure here keeps the test body from running on a tree
    // that isn't initialized.
    void SetUp() override { ASSERT_EQ(m_tree.Initialize(kSingleLine), KIV_OK); }
    KivBasLoggerTree m_tree;
};

TEST_F(LoggerTreeTest, NamesAndParents)
{
    KivBasLogger* logger = nullptr;
    // A space makes a name invalid and the out pointer stays null, while a tab is accepted.
    EXPECT_EQ(m_tree.GetOrCreateLogger("with space", logger), KIV_E_LOG_BAD_LOGGER_NAME);
    EXPECT_EQ(logger, nullptr);
    EXPECT_NE(Get(m_tree, "with\ttab"), nullptr);

    EXPECT_EQ(m_tree.FindLogger("ROOT", logger), KIV_OK);
    EXPECT_EQ(logger, m_tree.GetRoot());
    // An unknown name isn't an error for FindLogger: it succeeds and reports the absence through a
    // null pointer, so callers must check both.
    EXPECT_EQ(m_tree.FindLogger("nobody", logger), KIV_OK);
    EXPECT_EQ(logger, nullptr);

    // Only a.b is asked for, yet a must exist afterwards: creating a logger also creates the
    // missing ancestor named by the part before the dot.
    KivBasLogger* ab = Get(m_tree, "a.b");
    KivBasLogger* a = nullptr;
    ASSERT_EQ(m_tree.FindLogger("a", a), KIV_OK);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ab->GetParent(), a);
    EXPECT_TRUE(ab->IsInitialized());
    EXPECT_TRUE(ab->IsAdditive());
    EXPECT_EQ(a->GetParent(), m_tree.GetRoot());
    EXPECT_EQ(Get(m_tree, "a.b"), ab);

    // The empty part between the dots breaks the chain: x is created, but x..y hangs directly
    // under the root and not under x.
    KivBasLogger* doubled = Get(m_tree, "x..y");
    KivBasLogger* x = nullptr;
    ASSERT_EQ(m_tree.FindLogger("x", x), KIV_OK);
    EXPECT_NE(x, nullptr);
    EXPECT_EQ(doubled->GetParent(), m_tree.GetRoot());

    // The prefix "root" stands for the root itself, so root.x becomes its child, yet the logger
    // keeps its full name.
    KivBasLogger* underRoot = Get(m_tree, "root.x");
    EXPECT_NE(underRoot, m_tree.GetRoot());
    EXPECT_EQ(underRoot->GetParent(), m_tree.GetRoot());
    EXPECT_STREQ(underRoot->GetName(), "root.x");
}

TEST_F(LoggerTreeTest, EventsClimbWhileAdditive)
{
    std::vector<std::string> log;
    RecordingAppender onRoot("r", log);
    RecordingAppender onA("a", log);
    RecordingAppender onAB("ab", log);
    ASSERT_EQ(m_tree.GetRoot()->SetLevel(KIV_LOG_LEVEL_WARN), KIV_OK);
    KivBasLogger* ab = Get(m_tree, "a.b");
    KivBasLogger* a = Get(m_tree, "a");
    ASSERT_EQ(m_tree.GetRoot()->AddAppender(&onRoot), KIV_OK);
    ASSERT_EQ(a->AddAppender(&onA), KIV_OK);
    ASSERT_EQ(ab->AddAppender(&onAB), KIV_OK);

    // The event visits the logger's own appenders first, then those of a, then those of the root.
    // ERROR passes the WARN threshold that both loggers inherit.
    EXPECT_EQ(LogText(ab, KIV_LOG_LEVEL_ERROR, "one"), KIV_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"ab:a.b:one", "a:a.b:one", "r:a.b:one"}));

    log.clear();
    // Additivity is asked of each logger on the way up: a still hands the event to its own
    // appender, but the climb ends there and the root sees nothing.
    ASSERT_EQ(a->SetAdditive(false), KIV_OK);
    EXPECT_EQ(LogText(ab, KIV_LOG_LEVEL_ERROR, "two"), KIV_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"ab:a.b:two", "a:a.b:two"}));

    // One appender on a and on the root sees an event of additive a twice.
    log.clear();
    ASSERT_EQ(a->SetAdditive(true), KIV_OK);
    // onA now stands behind onRoot in the root's list, so the expected order also shows that
    // appenders of one logger run in the order they were added.
    ASSERT_EQ(m_tree.GetRoot()->AddAppender(&onA), KIV_OK);
    EXPECT_EQ(LogText(a, KIV_LOG_LEVEL_ERROR, "three"), KIV_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"a:a:three", "r:a:three", "a:a:three"}));
}

TEST_F(LoggerTreeTest, LevelsInheritAndPropagate)
{
    KivBasLogger* a = Get(m_tree, "a");
    KivBasLogger* ab = Get(m_tree, "a.b");
    KivBasLogger* abc = Get(m_tree, "a.b.c");
    KivBasLogger* ad = Get(m_tree, "a.d");
    EXPECT_EQ(abc->GetLevel(), KIV_LOG_LEVEL_INFO);

    // Additivity has to go first, because an additive logger would keep its parent's level and
    // ignore the SetLevel that follows.
    ASSERT_EQ(ad->SetAdditive(false), KIV_OK);
    ASSERT_EQ(ad->SetLevel(KIV_LOG_LEVEL_FATAL), KIV_OK);
    ASSERT_EQ(a->SetAdditive(false), KIV_OK);
    ASSERT_EQ(a->SetLevel(KIV_LOG_LEVEL_WARN), KIV_OK);
    // The new level of a reaches ab and, through it, abc. It stops at ad, which is no longer
    // additive and keeps FATAL.
    EXPECT_EQ(ab->GetLevel(), KIV_LOG_LEVEL_WARN);
    EXPECT_EQ(abc->GetLevel(), KIV_LOG_LEVEL_WARN);
    EXPECT_EQ(ad->GetLevel(), KIV_LOG_LEVEL_FATAL);

    // An additive logger keeps its parent's level whatever it is given.
    ASSERT_EQ(ab->SetLevel(KIV_LOG_LEVEL_ERROR), KIV_OK);
    EXPECT_EQ(ab->GetLevel(), KIV_LOG_LEVEL_WARN);
    EXPECT_EQ(ab->GetEffectiveLevel(), KIV_LOG_LEVEL_WARN);
    EXPECT_TRUE(ab->IsWarnEnabled());
    EXPECT_FALSE(ab->IsInfoEnabled());

    // Reset puts back additivity and the INFO level but keeps the loggers: the pointers fetched
    // before it are used again below.
    ASSERT_EQ(m_tree.Reset(), KIV_OK);
    EXPECT_TRUE(a->IsAdditive());
    EXPECT_EQ(ad->GetLevel(), KIV_LOG_LEVEL_INFO);
    EXPECT_EQ(abc->GetLevel(), KIV_LOG_LEVEL_INFO);
}

TEST_F(LoggerTreeTest, ConfigurationSections)
{
    struct Case {
        const char* additive;  // null: missing
        const char* severity;  // null: missing
        bool isAdditive;
        int level;
    };
    // Additivity is matched by case: "false", "no" and "0" switch it off, but "False" leaves it
    // on. Severity ignores case, an unknown word such as "warning" gives OFF, and a missing one
    // leaves INFO.
    const Case cases[] = {
        {"False", "ERROR", true, KIV_LOG_LEVEL_ERROR},  {"false", "error", false, KIV_LOG_LEVEL_ERROR},
        {"no", "warning", false, KIV_LOG_LEVEL_OFF},    {"0", nullptr, false, KIV_LOG_LEVEL_INFO},
        {nullptr, "Debug", true, KIV_LOG_LEVEL_DEBUG},
    };
    for (const Case& c : cases) {
        // This logger belongs to no tree, so there is no parent whose level could replace the
        // configured one, even where it stays additive.
        KivBasLogger logger(kSingleLine);
        ASSERT_EQ(logger.Initialize("l"), KIV_OK);
        KivBasIniFileSection section;
        if (c.additive != nullptr) {
            SetItem(section, "Additive", c.additive);
        }
        if (c.severity != nullptr) {
            SetItem(section, "Severity", c.severity);
        }
        ASSERT_EQ(logger.LoadConfiguration(section), KIV_OK);
        EXPECT_EQ(logger.IsAdditive(), c.isAdditive) << (c.additive ? c.additive : "-");
        EXPECT_EQ(logger.GetLevel(), c.level) << (c.severity ? c.severity : "-");
    }

    std::vector<std::string> log;
    RecordingAppender first("first", log);
    RecordingAppender second("second", log);
    KivBasLogger* plain = Get(m_tree, "plain");
    KivBasIniFileSection saved;
    // A logger with default settings saves just its Type; additivity, severity and appenders are
    // left out.
    ASSERT_EQ(plain->SaveConfiguration(saved), KIV_OK);
    EXPECT_EQ(saved.GetItems().GetSize(), 1u);
    EXPECT_TRUE(saved.HasItem("Type"));

    // Added in reverse alphabetical order, so that "second,first" below proves the saved list
    // follows the order of adding and isn't sorted.
    ASSERT_EQ(m_tree.GetRoot()->AddAppender(&second), KIV_OK);
    ASSERT_EQ(m_tree.GetRoot()->AddAppender(&first), KIV_OK);
    KivBasIniFileSection root;
    // The root writes its additivity and severity though the test set neither, and it also names
    // the section.
    ASSERT_EQ(m_tree.GetRoot()->SaveConfiguration(root), KIV_OK);
    KivBasIniFileItemPointer item;
    ASSERT_EQ(root.GetItem("Additive", item), KIV_OK);
    EXPECT_STREQ(item->GetValueText().GetValue(), "false");
    ASSERT_EQ(root.GetItem("Severity", item), KIV_OK);
    EXPECT_STREQ(item->GetValueText().GetValue(), "INFO");
    ASSERT_EQ(root.GetItem("AddAppenders", item), KIV_OK);
    EXPECT_STREQ(item->GetValueText().GetValue(), "second,first");
    EXPECT_STREQ(root.GetName().GetValue(), "root");
}

TEST_F(LoggerTreeTest, LogBuildsTheMessage)
{
    std::vector<std::string> log;
    RecordingAppender appender("rec", log);
    KivBasLogger* logger = Get(m_tree, "KIV8.TCPD");
    ASSERT_EQ(logger->AddAppender(&appender), KIV_OK);
    // Keeps the events from climbing, so one appender on this logger sees each of them exactly
    // once.
    ASSERT_EQ(logger->SetAdditive(false), KIV_OK);
    // Each break character is replaced one for one, the trailing one included, so the message
    // keeps its length.
    EXPECT_EQ(LogText(logger, KIV_LOG_LEVEL_INFO, "two\nlines\r"), KIV_OK);
    EXPECT_EQ(LogFormatted(logger, KIV_LOG_LEVEL_INFO, "%s=%d", "n", 5), KIV_OK);
    // A null format switches to pairs of tag and value, ended by KIV_LOG_TAG_END, without which
    // the reader wouldn't know where to stop. Each pair is quoted, a quote inside is doubled, and
    // a DWORD gets eight hex digits: 255 becomes 0x000000ff.
    EXPECT_EQ(LogFormatted(logger, KIV_LOG_LEVEL_INFO, nullptr, KIV_LOG_TAG_STR, "it's", KIV_LOG_TAG_DWORD, 255u,
                           KIV_LOG_TAG_END),
              KIV_OK);
    EXPECT_EQ(log, (std::vector<std::string>{"rec:KIV8.TCPD:two\vlines\v", "rec:KIV8.TCPD:n=5",
                                             "rec:KIV8.TCPD:'STR:it''s', 'DWORD:0x000000ff'"}));
}

}  // namespace
