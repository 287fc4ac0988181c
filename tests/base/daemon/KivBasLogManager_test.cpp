// The log manager: loggers by name, building loggers, appenders and layouts
// from INI configurations (files and memory), merging, saving, factories.
#include "base/daemon/KivBasLogManager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/KivBasPlatform.h"
#include "base/daemon/KivBasLogFileAppender.h"
#include "base/daemon/KivBasLogSyslogAppender.h"
#include "KivLogTestSupport.h"
#include "support/KivTestTempFolder.h"

namespace {

using kivtest::ReadFile;

// A log stamp ("2026-03-05 07:08:09,045") with its digits masked.
constexpr const char* kMaskedStamp = "DDDD-DD-DD DD:DD:DD,DDD";

// Only digits within the 23 characters from position are masked, and a text that ends sooner stops
// the loop. Separators stay as they are, so "2026-03-05 07:08:09,045" becomes kMaskedStamp, while
// a stamp with a wrong separator or width still fails the comparison.
std::string MaskStamp(std::string text, size_t position)
{
    for (size_t i = position; i < text.size() && i < position + std::strlen(kMaskedStamp); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            text[i] = 'D';
        }
    }
    return text;
}

std::string Host()
{
    KivBasStringBase<char> host;
    EXPECT_EQ(KivBasPlatform::GetComputer(host), KIV_OK);
    return host.GetValue();
}

// Parse errors are checked apart from the returned result, so a slip in a test's INI text shows up
// as such and is not taken for an error of ApplyConfiguration.
int Apply(KivBasLogManager& manager, const std::string& text)
{
    KivBasIniFile document;
    EXPECT_EQ(document.LoadFromMemory(text.c_str()), KIV_OK);
    EXPECT_EQ(document.GetParseErrors().GetSize(), 0u) << text;
    return manager.ApplyConfiguration(document);
}

// An unknown name is no error for GetLogger: it gives KIV_OK and a null logger, so a caller that
// isn't sure of the name has to check the pointer. The static_cast is unchecked and relies on the
// manager holding KivBasLogger objects.
KivBasLogger* Find(KivBasLogManager& manager, const char* name)
{
    KivBasLoggerBase* logger = nullptr;
    EXPECT_EQ(manager.GetLogger(logger, name), KIV_OK);
    return static_cast<KivBasLogger*>(logger);
}

// The result of FindAppender is dropped on purpose of brevity: callers compare the pointer, which
// starts as null, to see whether the appender exists.
KivBasLogAppender* Appender(KivBasLogManager& manager, const char* name)
{
    KivBasLogAppender* appender = nullptr;
    manager.GetAppenders().FindAppender(name, appender);
    return appender;
}

int Log(KivBasLoggerBase* logger, int level, const char* text)
{
    return logger->Log(level, text, "mgr.cpp", 3, 850, 135706, 0, nullptr);
}

// Members are destroyed in reverse order, so the manager and the log files it may hold open go
// before the folder that contains them. Keep m_folder declared first.
class LogManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.Ok()); }
    kivtest::TempFolder m_folder;
    KivBasLogManager m_manager{static_cast<int>(KIV_LOG_MANAGER_OPTIONS)};
};

TEST_F(LogManagerTest, LoggersByNameBeforeAnyConfiguration)
{
    KivBasLoggerBase* logger = nullptr;
    // Asking for an unknown logger succeeds with a null pointer and creates nothing; the root
    // exists without any configuration, and its name is matched without regard to case.
    EXPECT_EQ(m_manager.GetLogger(logger, "KIV8.TCPD"), KIV_OK);
    EXPECT_EQ(logger, nullptr);
    EXPECT_EQ(m_manager.GetLogger(logger, "root"), KIV_OK);
    ASSERT_NE(logger, nullptr);
    EXPECT_STREQ(logger->GetName(), "root");
    KivBasLoggerBase* upper = nullptr;
    EXPECT_EQ(m_manager.GetLogger(upper, "ROOT"), KIV_OK);
    EXPECT_EQ(upper, logger);
    // Lookups alone, even the first one that brings up the root, do not count as a stored
    // configuration.
    EXPECT_FALSE(m_manager.HasStoredConfiguration());
}

// The lookup of a tree with only its root takes no lock; the first logger
// made by name must end that shortcut.
TEST_F(LogManagerTest, ALoggerCreatedByNameIsFoundFromThenOn)
{
    KivBasLoggerBase* logger = nullptr;
    ASSERT_EQ(m_manager.GetLogger(logger, "KIV8.TCPD"), KIV_OK);
    ASSERT_EQ(logger, nullptr);
    KivBasLogger* created = nullptr;
    // Creating "KIV8.TCPD" also creates the missing parent "KIV8" on the way, which the lookup
    // below finds as a logger of its own. The logger that was null a moment ago must now be the
    // very object returned here.
    ASSERT_EQ(m_manager.GetOrCreateLogger(created, "KIV8.TCPD"), KIV_OK);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(m_manager.GetLogger(logger, "KIV8.TCPD"), KIV_OK);
    EXPECT_EQ(logger, created);
    KivBasLoggerBase* parent = nullptr;
    EXPECT_EQ(m_manager.GetLogger(parent, "KIV8"), KIV_OK);
    ASSERT_NE(parent, nullptr);
    EXPECT_STREQ(parent->GetName(), "KIV8");
    KivBasLoggerBase* root = nullptr;
    EXPECT_EQ(m_manager.GetLogger(root, "Root"), KIV_OK);
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->GetName(), "root");
}

TEST_F(LogManagerTest, RootOnlyConfiguration)
{
    ASSERT_EQ(Apply(m_manager, "[root]\nSeverity = DEBUG\n"), KIV_OK);
    KivBasLogger* root = Find(m_manager, "root");
    EXPECT_EQ(root->GetLevel(), KIV_LOG_LEVEL_DEBUG);
    EXPECT_TRUE(root->GetAppenders().IsEmpty());
    KivBasLogLayout* layout = nullptr;
    // The default layout is there although the configuration has no layout section. A null name is
    // refused with an error of its own rather than being treated as a name that isn't found.
    EXPECT_EQ(m_manager.FindLayout("defaultLayout", layout), KIV_OK);
    EXPECT_EQ(m_manager.FindLayout(nullptr, layout), KIV_E_LOG_NO_LAYOUT_NAME);
    EXPECT_TRUE(m_manager.HasStoredConfiguration());
}

TEST_F(LogManagerTest, BuildsAppendersLayoutsAndLoggers)
{
    ASSERT_EQ(m_manager.SetLogFolder(m_folder.Path().c_str()), KIV_OK);
    // The first folder wins: a second call reports KIV_OK but leaves the folder unchanged, so
    // success here doesn't mean that the new path is in use.
    ASSERT_EQ(m_manager.SetLogFolder("/elsewhere"), KIV_OK);
    EXPECT_STREQ(m_manager.GetLogFolder(), m_folder.Path().c_str());
    // Several rules are packed into this text. "DEFAULTLAYOUT" must find defaultLayout despite its
    // case, [KIV8] has no severity and must inherit WARN from the root, and [ignored] has no Type,
    // so it must be skipped without an error even though it names an appender type.
    const std::string config =
        "[root]\nSeverity = WARN\nAddAppenders = plain\n"
        "[plain]\nType = Appender\nAppenderType = File\nFileName = plain.log\nLayout = DEFAULTLAYOUT\n"
        "[short]\nType = Layout\nLayoutType = Fw\n"
        "[dated]\nType = Appender\nAppenderType = RollingFile\nFileName = dated.log\nLayout = short\n"
        "[KIV8]\nType = Logger\n"
        "[KIV8.TCPD]\nType = Logger\nAdditive = false\nSeverity = DEBUG\nAddAppenders = \"dated; plain\"\n"
        "[ignored]\nAppenderType = Null\n";
    ASSERT_EQ(Apply(m_manager, config), KIV_OK);

    KivBasLogger* tcpd = Find(m_manager, "KIV8.TCPD");
    ASSERT_NE(tcpd, nullptr);
    EXPECT_EQ(tcpd->GetLevel(), KIV_LOG_LEVEL_DEBUG);
    ASSERT_EQ(tcpd->GetAppenders().GetSize(), 2u);
    // Appenders are attached in the order of the list, so "dated" comes first, and the logger
    // refers to the same object that the manager finds by name.
    EXPECT_EQ(tcpd->GetAppenders()[0], Appender(m_manager, "dated"));
    EXPECT_EQ(Find(m_manager, "KIV8")->GetLevel(), KIV_LOG_LEVEL_WARN);
    EXPECT_EQ(Appender(m_manager, "ignored"), nullptr);
    KivBasLogLayout* layout = nullptr;
    ASSERT_EQ(m_manager.FindLayout("defaultLayout", layout), KIV_OK);
    EXPECT_EQ(Appender(m_manager, "plain")->GetLayout(), layout);

    // Both the root and this logger list "plain". Additive = false keeps the event from climbing
    // to the root, so plain.log gets the line once. The line break in the text becomes a vertical
    // tab, which keeps the record on a single line.
    ASSERT_EQ(Log(tcpd, KIV_LOG_LEVEL_DEBUG, "first\nsecond"), KIV_OK);
    // The test logs from its main thread, whose thread id on Linux equals the process id, so one
    // number serves for both PID and THID below.
    const std::string pid = std::to_string(getpid());
    // The stamp starts at 18 because "[KIV8.TCPD] DEBUG " is 11 + 1 + 5 + 1 characters long. A
    // different logger name or level would move it.
    EXPECT_EQ(MaskStamp(ReadFile(m_folder / "plain.log"), 18),
              "[KIV8.TCPD] DEBUG " + std::string(kMaskedStamp) + " " + Host() + " PID:" + pid + " THID:" + pid +
                  " ID:mgr.cpp:3.850.135706 MSG:first\vsecond\n");
    EXPECT_EQ(MaskStamp(ReadFile(m_folder / "dated.log"), 0),
              std::string(kMaskedStamp) + " " + Host() + " first\vsecond\n");

    // Saved: the Fw layout as Custom with its pattern.
    KivBasIniFile saved;
    ASSERT_EQ(m_manager.SaveConfiguration(saved), KIV_OK);
    KivBasIniFileItemPointer item;
    ASSERT_EQ(saved.GetItem(item, "short", "LayoutType"), KIV_OK);
    EXPECT_STREQ(item->GetValueText().GetValue(), "Custom");
    ASSERT_EQ(saved.GetItem(item, "short", "Format"), KIV_OK);
    EXPECT_STREQ(item->GetValueText().GetValue(), "%date %time %hostname %msg");
    ASSERT_EQ(saved.GetItem(item, "KIV8.TCPD", "AddAppenders"), KIV_OK);
    // Saving normalizes the list: it was read as "dated; plain" and is written with a bare comma,
    // in the same order.
    EXPECT_STREQ(item->GetValueText().GetValue(), "dated,plain");

    // A second load of the same text reconfigures the same objects.
    KivBasLogAppender* before = Appender(m_manager, "plain");
    // Loggers and appenders keep their identity across loads, so code that holds a pointer from an
    // earlier lookup can go on using it after a reload.
    ASSERT_EQ(Apply(m_manager, config), KIV_OK);
    EXPECT_EQ(Appender(m_manager, "plain"), before);
    EXPECT_EQ(Find(m_manager, "KIV8.TCPD"), tcpd);
}

TEST_F(LogManagerTest, AppenderListsAndTheirErrors)
{
    struct Case {
        const char* list;
        int result;
        unsigned int attached;
    };
    // Semicolon and comma both separate names, and blanks around a name are dropped. An empty name
    // counts as one that isn't found, and the list stops at the first such name: "a;;b" attaches
    // a, fails on the empty name and never reaches b, so one appender is attached.
    const Case cases[] = {
        {"a; b", KIV_OK, 2}, {"a,b", KIV_OK, 2}, {"a;;b", KIV_E_LOG_APPENDER_NOT_FOUND, 1},
        {"a;", KIV_E_LOG_APPENDER_NOT_FOUND, 1}, {"a;nobody", KIV_E_LOG_APPENDER_NOT_FOUND, 1},
    };
    for (const Case& c : cases) {
        // Objects survive from load to load within a manager, so each row needs a fresh one for
        // its count of attached appenders to start at zero.
        KivBasLogManager manager(static_cast<int>(KIV_LOG_MANAGER_OPTIONS));
        const std::string config = std::string("[root]\n[a]\nType = Appender\nAppenderType = Null\n") +
                                   "[b]\nType = Appender\nAppenderType = Null\n" +
                                   "[x]\nType = Logger\nAddAppenders = \"" + c.list + "\"\n";
        EXPECT_EQ(Apply(manager, config), c.result) << c.list;
        EXPECT_EQ(Find(manager, "x")->GetAppenders().GetSize(), c.attached) << c.list;
    }
}

TEST_F(LogManagerTest, SectionErrors)
{
    struct Case {
        const char* config;
        int result;
    };
    // A missing item and an unknown value are told apart: without LayoutType or AppenderType the
    // load gives the INI error, while a type or layout name that nothing matches gives the error
    // of its own kind.
    const Case cases[] = {
        {"[l]\nType = Layout\n", KIV_E_INI_NOT_FOUND},
        {"[l]\nType = Layout\nLayoutType = Pretty\n", KIV_E_LOG_LAYOUT_NOT_FOUND},
        {"[a]\nType = Appender\n", KIV_E_INI_NOT_FOUND},
        {"[a]\nType = Appender\nAppenderType = Pipe\n", KIV_E_LOG_APPENDER_NOT_FOUND},
        {"[a]\nType = Appender\nAppenderType = Null\nLayout = none\n", KIV_E_LOG_LAYOUT_NOT_FOUND},
    };
    for (const Case& c : cases) {
        KivBasLogManager manager(static_cast<int>(KIV_LOG_MANAGER_OPTIONS));
        EXPECT_EQ(Apply(manager, std::string("[root]\n") + c.config), c.result) << c.config;
    }
}

TEST_F(LogManagerTest, MissingRootClosesAppendersAndFails)
{
    ASSERT_EQ(m_manager.SetLogFolder(m_folder.Path().c_str()), KIV_OK);
    ASSERT_EQ(Apply(m_manager, "[root]\n[foot]\nType = Layout\nLayoutType = Custom\nFormat = %msg\nFooter = --end\n"
                               "[f]\nType = Appender\nAppenderType = File\nFileName = f.log\nLayout = foot\n"
                               "[a]\nType = Logger\nAddAppenders = f\n"),
              KIV_OK);
    ASSERT_EQ(Log(Find(m_manager, "a"), KIV_LOG_LEVEL_ERROR, "before"), KIV_OK);
    // The reset closes the appender, and closing writes the layout's footer, hence "--end" after
    // the first line. The logger and its appender stay in place and can still be used.
    ASSERT_EQ(m_manager.ResetConfiguration(), KIV_OK);
    EXPECT_FALSE(m_manager.HasStoredConfiguration());
    EXPECT_EQ(ReadFile(m_folder / "f.log"), "before\n--end\n");
    // Logging after the reset opens the file again and adds to it; the earlier text and footer are
    // kept.
    ASSERT_EQ(Log(Find(m_manager, "a"), KIV_LOG_LEVEL_ERROR, "again"), KIV_OK);
    // A document without [root] fails, yet the appenders have been closed by then: the second
    // "--end" proves it. A failed load is therefore not without effect.
    EXPECT_EQ(Apply(m_manager, "[other]\nType = Logger\n"), KIV_E_INI_NOT_FOUND);
    EXPECT_EQ(ReadFile(m_folder / "f.log"), "before\n--end\nagain\n--end\n");
}

TEST_F(LogManagerTest, LoadsRecomputeInheritedLevels)
{
    ASSERT_EQ(Apply(m_manager, "[root]\n[a]\nType = Logger\n[a.b]\nType = Logger\n"), KIV_OK);
    // With no severity anywhere in the configuration, the root's level is INFO, and it passes down
    // through a to a.b.
    EXPECT_EQ(Find(m_manager, "a.b")->GetLevel(), KIV_LOG_LEVEL_INFO);
    // This text names neither a nor a.b. Both loggers remain from the first load, and their
    // inherited levels must follow the root's new one instead of staying at INFO.
    ASSERT_EQ(Apply(m_manager, "[root]\nSeverity = ERROR\n"), KIV_OK);
    EXPECT_EQ(Find(m_manager, "a")->GetLevel(), KIV_LOG_LEVEL_ERROR);
    EXPECT_EQ(Find(m_manager, "a.b")->GetLevel(), KIV_LOG_LEVEL_ERROR);
    // The nearest ancestor with a severity decides: a.b takes FATAL from a, not the root's level.
    // Additive = no concerns the passing on of events and doesn't stop the level from being
    // inherited.
    ASSERT_EQ(Apply(m_manager, "[root]\n[a]\nType = Logger\nAdditive = no\nSeverity = FATAL\n"), KIV_OK);
    EXPECT_EQ(Find(m_manager, "a.b")->GetLevel(), KIV_LOG_LEVEL_FATAL);
}

// The null appender's own LoadConfiguration accepts only the type name "Null", so without this
// override a section with the type "Mine" would be refused.
class OwnAppender : public KivBasLogNullAppender {
public:
    int LoadConfiguration(const KivBasIniFileSection&) override { return KIV_OK; }
};

TEST_F(LogManagerTest, AppenderFactoriesOfTheProgram)
{
    // The factory lives in this test body and is destroyed before the fixture's manager, so it has
    // to be unregistered before the body ends.
    KivBasLogAppenderSimpleFactory<OwnAppender> own;
    // The built-in type names are reserved in any case, though the program's own names are matched
    // exactly: "mine" doesn't find the factory "Mine" further down. A name registered twice gets a
    // different error from a reserved one.
    EXPECT_EQ(m_manager.RegisterAppenderFactory("file", &own), KIV_E_INVALID_ARG);
    EXPECT_EQ(m_manager.RegisterAppenderFactory("ROLLINGFILE", &own), KIV_E_INVALID_ARG);
    EXPECT_EQ(m_manager.RegisterAppenderFactory("Mine", &own), KIV_OK);
    EXPECT_EQ(m_manager.RegisterAppenderFactory("Mine", &own), KIV_E_LOG_FACTORY_REGISTERED);
    ASSERT_EQ(Apply(m_manager, "[root]\n[m]\nType = Appender\nAppenderType = Mine\n"), KIV_OK);
    EXPECT_NE(dynamic_cast<OwnAppender*>(Appender(m_manager, "m")), nullptr);
    EXPECT_EQ(Apply(m_manager, "[root]\n[n]\nType = Appender\nAppenderType = mine\n"),
              KIV_E_LOG_APPENDER_NOT_FOUND);
    // A built-in type and a name that was never registered are refused with the same error.
    EXPECT_EQ(m_manager.UnregisterAppenderFactory("Syslog"), KIV_E_INVALID_ARG);
    EXPECT_EQ(m_manager.UnregisterAppenderFactory("Other"), KIV_E_INVALID_ARG);
    EXPECT_EQ(m_manager.UnregisterAppenderFactory("Mine"), KIV_OK);
}

TEST_F(LogManagerTest, SavedConfigurationLoadsIntoAnotherManager)
{
    ASSERT_EQ(m_manager.SetLogFolder(m_folder.Path().c_str()), KIV_OK);
    // The stream is a temporary that is destroyed at the end of this statement, so the file is
    // flushed and closed before the manager loads it.
    std::ofstream(m_folder / "log.ini")
        << "[root]\nSeverity = ERROR\nAddAppenders = out\n"
        << "[out]\nType = Appender\nAppenderType = RollingFile\nFileName = out.log\nSize = 4096\nFilesCount = 2\n"
        << "[sys]\nType = Appender\nAppenderType = Syslog\nIdent = kiv test\nFacility = LOG_MAIL\n"
        << "[KIV8.ASPAM]\nType = Logger\nAdditive = false\nSeverity = DETAIL\n";
    ASSERT_EQ(m_manager.LoadConfiguration((m_folder / "log.ini").c_str()), KIV_OK);
    ASSERT_EQ(m_manager.SaveConfiguration((m_folder / "saved.ini").c_str(), false), KIV_OK);

    KivBasLogManager second(static_cast<int>(KIV_LOG_MANAGER_OPTIONS));
    ASSERT_EQ(second.LoadConfiguration((m_folder / "saved.ini").c_str()), KIV_OK);
    EXPECT_EQ(Find(second, "root")->GetLevel(), KIV_LOG_LEVEL_ERROR);
    EXPECT_EQ(Find(second, "KIV8.ASPAM")->GetLevel(), KIV_LOG_LEVEL_DETAIL);
    auto* rolling = dynamic_cast<KivBasLogFileRollingAppender*>(Appender(second, "out"));
    ASSERT_NE(rolling, nullptr);
    EXPECT_EQ(rolling->GetSizeLimit(), 4096);
    EXPECT_EQ(rolling->GetFilesCount(), 2u);
    auto* sys = dynamic_cast<KivBasLogSyslogAppender*>(Appender(second, "sys"));
    ASSERT_NE(sys, nullptr);
    EXPECT_STREQ(sys->GetIdent().GetValue(), "kiv test");
    EXPECT_EQ(sys->GetFacility(), LOG_MAIL);

    // The second manager saves the same text again.
    ASSERT_EQ(second.SaveConfiguration((m_folder / "again.ini").c_str(), false), KIV_OK);
    // Comparing the two saved files byte for byte catches whatever a round trip would drop,
    // reorder or write differently, including items that the checks above don't read.
    EXPECT_EQ(ReadFile(m_folder / "again.ini"), ReadFile(m_folder / "saved.ini"));
}

// Threads log while the configuration is loaded again and again: the loads
// close and reopen the appender, and no line is lost or doubled.
TEST_F(LogManagerTest, LoggingGoesOnDuringReloads)
{
    ASSERT_EQ(m_manager.SetLogFolder(m_folder.Path().c_str()), KIV_OK);
    const std::string config = "[root]\n[msg]\nType = Layout\nLayoutType = Custom\nFormat = %msg\n"
                               "[f]\nType = Appender\nAppenderType = File\nFileName = busy.log\nLayout = msg\n"
                               "[busy]\nType = Logger\nAddAppenders = f\n";
    ASSERT_EQ(Apply(m_manager, config), KIV_OK);
    // The pointer is looked up once and used by all writers throughout the reloads, which works
    // because a load keeps existing loggers.
    KivBasLogger* busy = Find(m_manager, "busy");
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The loop variable t is copied because it changes and ends while the threads run. The
        // rest is captured by reference and outlives them, as they are joined before the test
        // returns.
        writers.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                const std::string text = std::to_string(t) + ":" + std::to_string(i);
                EXPECT_EQ(Log(busy, KIV_LOG_LEVEL_INFO, text.c_str()), KIV_OK);
            }
        });
    }
    for (int load = 0; load < 20; ++load) {
        EXPECT_EQ(Apply(m_manager, config), KIV_OK);
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    std::istringstream lines(ReadFile(m_folder / "busy.log"));
    std::set<std::string> seen;
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        seen.insert(line);
    }
    // Both numbers are needed. The texts "0:0" to "3:199" are all different, which makes 4 * 200 =
    // 800; if one line were lost and another doubled, the count would still be 800 but the set
    // would hold only 799.
    EXPECT_EQ(count, kThreads * kLines);
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST(LogManagerStart, ThreadsThatStartItTogetherShareOneRoot)
{
    KivBasLogManager manager(static_cast<int>(KIV_LOG_MANAGER_OPTIONS));
    constexpr int kThreads = 8;
    // The vector has its full size before the threads start, so each of them writes its own
    // element and needs no lock; growing it meanwhile would move the elements.
    std::vector<KivBasLoggerBase*> roots(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Nothing has used the manager before, so the threads compete for its first lookup. Each
        // must get a root, and the same one, whichever of them does the initialization.
        threads.emplace_back([&manager, &roots, t] { EXPECT_EQ(manager.GetLogger(roots[t], "root"), KIV_OK); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(manager.IsInitialized());
    for (KivBasLoggerBase* root : roots) {
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root, roots[0]);
    }
}

TEST(LogManagerSingleton, OneManagerPerProcess)
{
    KivBasLogManagerSingleton::Pointer first = KivBasLogManagerSingleton::GetInstanceSmPtr();
    KivBasLogManagerSingleton::Pointer second = KivBasLogManagerSingleton::GetInstanceSmPtr();
    ASSERT_FALSE(first.IsEmpty());
    // Two separate requests must lead to the same object, not merely to equal ones, so the
    // addresses are compared.
    EXPECT_EQ(first.Get(), second.Get());
    KivBasLoggerBase* root = nullptr;
    EXPECT_EQ(first->GetLogger(root, "Root"), KIV_OK);
    EXPECT_NE(root, nullptr);
}

}  // namespace
