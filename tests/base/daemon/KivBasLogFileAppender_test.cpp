// File and rolling file appenders on real files: level filter, header and
// footer, settings, roll-over with backups, a roll-over that cannot move the
// log, and two processes sharing one rolling log.
#include "base/daemon/KivBasLogFileAppender.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/daemon/KivBasLogLevel.h"
#include "KivLogTestSupport.h"
#include "support/KivTestChild.h"
#include "support/KivTestTempFolder.h"

namespace {

using kivtest::ItemValue;
using kivtest::PathExists;
using kivtest::PatternLayout;
using kivtest::ReadFile;
using kivtest::SetItem;
using kivtest::WriteFile;

// Exercises plain and rolling file appenders on files in a temporary folder owned by the fixture.
// Configure initializes an appender, points it at that folder and loads its settings from a
// section; Log then sends one event through it, and the tests compare the bytes on disk. A file is
// opened by the first line that is really written, so headers, footers and roll-overs show up in
// the content. The last test forks two writers that share nothing but the log and its lock.
int Log(KivBasLogAppender& appender, const std::string& message, int level = KIV_LOG_LEVEL_INFO)
{
    KivBasLogEvent event;
    EXPECT_EQ(event.message.Assign(message.c_str()), KIV_OK);
    event.level = level;
    return appender.AppendEvent(event);
}

// The test framework builds a new fixture object for each test, so fixed names such as "a.log" do
// not collide between tests.
class FileAppenderTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // folder.
    void SetUp() override { ASSERT_TRUE(m_folder.Ok()); }

    // The folder is set before the section is loaded, so a relative "FileName" ends up inside it.
    // A failed ASSERT in here leaves this helper only; the calling test continues.
    template <class Appender>
    void Configure(Appender& appender, std::vector<std::pair<const char*, const char*>> settings)
    {
        ASSERT_EQ(appender.Initialize("out"), KIV_OK);
        ASSERT_EQ(appender.SetFolder(m_folder.Path().c_str()), KIV_OK);
        KivBasIniFileSection section;
        for (const auto& setting : settings) {
            SetItem(section, setting.first, setting.second);
        }
        ASSERT_EQ(appender.LoadConfigurationLocked(section), KIV_OK);
    }

    kivtest::TempFolder m_folder;
};

TEST_F(FileAppenderTest, LevelAndLayoutFilter)
{
    KivBasLogFileAppender appender;
    Configure(appender, {{"FileName", "a.log"}, {"BreakSeverity", "warn"}});
    // Without a layout even a FATAL event is dropped quietly: the call returns KIV_OK and no file
    // appears.
    EXPECT_EQ(Log(appender, "no layout", KIV_LOG_LEVEL_FATAL), KIV_OK);
    EXPECT_FALSE(PathExists(m_folder / "a.log"));
    PatternLayout layout;
    appender.SetLayout(&layout.layout);
    // INFO (200000) is below the WARN threshold (300000). The event is filtered before the file is
    // opened, so a log that gets no lines is not created.
    EXPECT_EQ(Log(appender, "too low", KIV_LOG_LEVEL_INFO), KIV_OK);
    EXPECT_FALSE(PathExists(m_folder / "a.log"));
    EXPECT_EQ(Log(appender, "kept", KIV_LOG_LEVEL_WARN), KIV_OK);
    EXPECT_EQ(ReadFile(m_folder / "a.log"), "kept\n");
}

TEST_F(FileAppenderTest, HeaderAndFooterFollowOpeningAndClosing)
{
    KivBasLogFileAppender appender;
    Configure(appender, {{"FileName", "a.log"}});
    PatternLayout layout("%msg", "--head", "--foot");
    appender.SetLayout(&layout.layout);
    EXPECT_EQ(Log(appender, "one"), KIV_OK);
    EXPECT_EQ(Log(appender, "two"), KIV_OK);
    KivBasIniFileSection section;
    SetItem(section, "FileName", "a.log");
    // Loading settings again closes the open file, which writes the footer. The next line reopens
    // it for appending, so the old content stays and a second header follows.
    ASSERT_EQ(appender.LoadConfigurationLocked(section), KIV_OK);
    EXPECT_EQ(Log(appender, "three"), KIV_OK);
    EXPECT_EQ(ReadFile(m_folder / "a.log"), "--head\none\ntwo\n--foot\n--head\nthree\n");

    // Clearing leaves the footer only: the header of the opening is cut away.
    EXPECT_EQ(appender.ClearTarget(), KIV_OK);
    EXPECT_EQ(ReadFile(m_folder / "a.log"), "--foot\n");
    EXPECT_FALSE(appender.IsOpen());
}

TEST_F(FileAppenderTest, NewLogFilesAreNotWorldWritable)
{
    const std::string folder = m_folder.Path();
    // The umask belongs to the whole process, so it is changed in a child only. With a mask of 0
    // nothing is taken away from the mode the appender asks for, so 0644 is the appender's own
    // choice and not an effect of the environment.
    kivtest::RunInChild([&] {
        umask(0);
        KivBasLogFileAppender appender;
        ASSERT_EQ(appender.Initialize("out"), KIV_OK);
        ASSERT_EQ(appender.SetFolder(folder.c_str()), KIV_OK);
        ASSERT_EQ(appender.SetFileName("p.log"), KIV_OK);
        PatternLayout layout;
        appender.SetLayout(&layout.layout);
        ASSERT_EQ(Log(appender, "x"), KIV_OK);
        struct stat st;
        ASSERT_EQ(stat((folder + "/p.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
    });
}

// Folder and name are joined with exactly one slash whether or not the folder ends in one. An
// absolute name ignores the folder, and an empty folder leaves the name relative. Both setters
// work before Initialize.
TEST_F(FileAppenderTest, FileNamesResolveAgainstTheFolder)
{
    struct Case {
        const char* folder;
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"/var/log/x", "a.log", "/var/log/x/a.log"},
        {"/var/log/x/", "a.log", "/var/log/x/a.log"},
        {"/var/log/x", "/tmp/b.log", "/tmp/b.log"},
        {"", "c.log", "c.log"},
    };
    for (const Case& c : cases) {
        KivBasLogFileAppender appender;
        ASSERT_EQ(appender.SetFolder(c.folder), KIV_OK);
        ASSERT_EQ(appender.SetFileName(c.name), KIV_OK);
        KivBasStringBase<char> name;
        ASSERT_EQ(appender.GetFileName(name), KIV_OK);
        EXPECT_STREQ(name.GetValue(), c.expected);
    }
}

TEST_F(FileAppenderTest, SettingsAndTypeChecks)
{
    // The same section is offered to both kinds of appender. Without a type either one takes it;
    // otherwise the type must match exactly, so "file" in lower case fits neither. The plain
    // appender accepts "SharedFile" as well as "File".
    struct Case {
        const char* type;  // null: no "AppenderType"
        const char* immediate;
        int fileResult;
        int rollingResult;
        bool immediateOn;
    };
    const Case cases[] = {
        {nullptr, "yes", KIV_OK, KIV_OK, true},
        {"File", "true", KIV_OK, KIV_E_LOG_WRONG_APPENDER_TYPE, true},
        {"SharedFile", "1", KIV_OK, KIV_E_LOG_WRONG_APPENDER_TYPE, true},
        {"RollingFile", "Yes", KIV_E_LOG_WRONG_APPENDER_TYPE, KIV_OK, false},
        {"file", "no", KIV_E_LOG_WRONG_APPENDER_TYPE, KIV_E_LOG_WRONG_APPENDER_TYPE, false},
    };
    for (const Case& c : cases) {
        KivBasIniFileSection section;
        SetItem(section, "FileName", "a.log");
        SetItem(section, "ImmediateWrite", c.immediate);
        if (c.type != nullptr) {
            SetItem(section, "AppenderType", c.type);
        }
        KivBasLogFileAppender file;
        KivBasLogFileRollingAppender rolling;
        ASSERT_EQ(file.Initialize("f"), KIV_OK);
        ASSERT_EQ(rolling.Initialize("r"), KIV_OK);
        EXPECT_EQ(file.LoadConfiguration(section), c.fileResult) << (c.type ? c.type : "-");
        EXPECT_EQ(rolling.LoadConfiguration(section), c.rollingResult) << (c.type ? c.type : "-");
        // The flag is looked at only after a successful load, since a refused section says nothing
        // about it. "yes", "true" and "1" each switch it on.
        if (c.fileResult == KIV_OK) {
            EXPECT_EQ(file.GetImmediateWrite(), c.immediateOn) << c.immediate;
        }
    }
    KivBasIniFileSection noName;
    KivBasLogFileAppender file;
    ASSERT_EQ(file.Initialize("f"), KIV_OK);
    SetItem(noName, "BreakSeverity", "ERROR");
    // The file name is required. When it is missing the load fails and the level stays at ALL,
    // although the section asks for ERROR.
    EXPECT_EQ(file.LoadConfiguration(noName), KIV_E_INI_NOT_FOUND);
    EXPECT_EQ(file.GetLevel(), KIV_LOG_LEVEL_ALL);
}

TEST_F(FileAppenderTest, RollingSizeAndCountSettings)
{
    struct Case {
        const char* size;
        const char* count;
        int result;
        long long limit;
        unsigned int files;
    };
    // Sizes may be hexadecimal: 0x200000 is 2097152. A size that cannot be read, such as "2M",
    // falls back to the default without an error, but an unreadable or too large count fails the
    // load. Such a failure does not undo the size: the limit is 500 afterwards, while the count
    // keeps its default.
    const Case cases[] = {
        {"0x200000", "3", KIV_OK, 0x200000, 3},
        {"2M", "4", KIV_OK, KIV_LOG_DEFAULT_SIZE_LIMIT, 4},
        {"500", "x", KIV_E_INVALID_ARG, 500, KIV_LOG_DEFAULT_FILES_COUNT},
        {"500", "99999999", KIV_E_INVALID_ARG, 500, KIV_LOG_DEFAULT_FILES_COUNT},
    };
    for (const Case& c : cases) {
        KivBasLogFileRollingAppender rolling;
        ASSERT_EQ(rolling.Initialize("r"), KIV_OK);
        KivBasIniFileSection section;
        SetItem(section, "FileName", "a.log");
        SetItem(section, "Size", c.size);
        SetItem(section, "FilesCount", c.count);
        EXPECT_EQ(rolling.LoadConfiguration(section), c.result) << c.size << " " << c.count;
        EXPECT_EQ(rolling.GetSizeLimit(), c.limit) << c.size;
        EXPECT_EQ(rolling.GetFilesCount(), c.files) << c.count;
    }

    KivBasLogFileRollingAppender rolling;
    Configure(rolling, {{"FileName", "a.log"}, {"Size", "-5"}, {"FilesCount", "2"}, {"BreakSeverity", "DEBUG"}});
    KivBasIniFileSection saved;
    ASSERT_EQ(rolling.SaveConfiguration(saved), KIV_OK);
    // A negative limit is kept and written back as it was given.
    EXPECT_EQ(ItemValue(saved, "Size"), "-5");
    EXPECT_EQ(ItemValue(saved, "FilesCount"), "2");
    EXPECT_EQ(ItemValue(saved, "AppenderType"), "RollingFile");
    // The name was loaded as "a.log" but is saved as a full path, so loading the saved section
    // elsewhere does not depend on the folder setting.
    EXPECT_EQ(ItemValue(saved, "FileName"), m_folder / "a.log");
    // This item was not configured; saving writes the value in force, not just what was loaded.
    EXPECT_EQ(ItemValue(saved, "ImmediateWrite"), "false");
    EXPECT_EQ(ItemValue(saved, "BreakSeverity"), "DEBUG");
    EXPECT_EQ(ItemValue(saved, "Type"), "Appender");
    EXPECT_EQ(std::string(saved.GetName().GetValue()), "out");
}

TEST_F(FileAppenderTest, RollOverShiftsBackups)
{
    KivBasLogFileRollingAppender rolling;
    Configure(rolling, {{"FileName", "r.log"}, {"Size", "100"}, {"FilesCount", "2"}});
    PatternLayout layout("%msg", "--head", "--foot");
    rolling.SetLayout(&layout.layout);
    const std::string log = m_folder / "r.log";
    // Backup 1 is the newest. With a count of 2 the roll-over moves ".1" to ".2", where it takes
    // the place of "old two", and the log itself becomes ".1".
    WriteFile(log + ".1", "old one\n");
    WriteFile(log + ".2", "old two\n");
    // 99 characters and a line feed make 100 bytes, so the log is at its limit before "first"
    // arrives. The size is checked before the line is written, which is why "first" starts the new
    // file.
    WriteFile(log, std::string(99, 'x') + "\n");

    EXPECT_EQ(Log(rolling, "first"), KIV_OK);
    EXPECT_EQ(ReadFile(log + ".2"), "old one\n");
    // Opened for the line, then again under the lock to check the size anew:
    // each opening and closing leaves its header and footer.
    EXPECT_EQ(ReadFile(log + ".1"), std::string(99, 'x') + "\n--head\n--foot\n--head\n--foot\n");
    EXPECT_EQ(ReadFile(log), "--head\nfirst\n");
    EXPECT_TRUE(PathExists(log + ".lock"));

    // Below the limit nothing moves.
    EXPECT_EQ(Log(rolling, "second"), KIV_OK);
    // The file held 13 bytes before this line, well below 100. No second header appears because it
    // simply stayed open.
    EXPECT_EQ(ReadFile(log), "--head\nfirst\nsecond\n");
}

TEST_F(FileAppenderTest, NoBackupsWithFilesCountZero)
{
    KivBasLogFileRollingAppender rolling;
    Configure(rolling, {{"FileName", "r.log"}, {"Size", "10"}, {"FilesCount", "0"}});
    PatternLayout layout;
    rolling.SetLayout(&layout.layout);
    const std::string log = m_folder / "r.log";
    // These 11 bytes exceed the limit of 10. With no backups allowed the old content is discarded
    // instead of moved, and "fresh" begins an empty log.
    WriteFile(log, "0123456789\n");
    EXPECT_EQ(Log(rolling, "fresh"), KIV_OK);
    EXPECT_EQ(ReadFile(log), "fresh\n");
    EXPECT_FALSE(PathExists(log + ".1"));
}

TEST_F(FileAppenderTest, LoweringFilesCountDeletesSurplusBackups)
{
    KivBasLogFileRollingAppender rolling;
    Configure(rolling, {{"FileName", "r.log"}});
    const std::string log = m_folder / "r.log";
    for (int n = 1; n <= 10; ++n) {
        WriteFile(log + "." + std::to_string(n), "b\n");
    }
    KivBasIniFileSection section;
    SetItem(section, "FileName", "r.log");
    SetItem(section, "FilesCount", "3");
    // The surplus goes while the settings are loaded; no line is logged here, so no roll-over is
    // involved. Backups 4 to 10 disappear, the two-digit suffix included.
    ASSERT_EQ(rolling.LoadConfigurationLocked(section), KIV_OK);
    for (int n = 1; n <= 10; ++n) {
        EXPECT_EQ(PathExists(log + "." + std::to_string(n)), n <= 3) << n;
    }
}

TEST_F(FileAppenderTest, FailedRollOverKeepsTheLog)
{
    KivBasLogFileRollingAppender rolling;
    Configure(rolling, {{"FileName", "r.log"}, {"Size", "10"}, {"FilesCount", "1"}});
    PatternLayout layout;
    rolling.SetLayout(&layout.layout);
    const std::string log = m_folder / "r.log";
    // A folder with content where backup 1 must go: neither deleted nor replaced.
    ASSERT_EQ(mkdir((log + ".1").c_str(), 0755), 0);
    WriteFile(log + ".1/keep", "k");
    WriteFile(log, "0123456789\n");
    // The log is over its limit before both lines, and the roll-over fails both times. Even so
    // each call returns KIV_OK and appends to the old log: the size limit gives way and no line is
    // lost.
    EXPECT_EQ(Log(rolling, "one"), KIV_OK);
    EXPECT_EQ(Log(rolling, "two"), KIV_OK);
    EXPECT_EQ(ReadFile(log), "0123456789\none\ntwo\n");
    EXPECT_EQ(ReadFile(log + ".1/keep"), "k");
}

// Two processes that both find the log full: one rolls it, the other waits for
// the lock, finds the new file below the limit and writes there.
TEST_F(FileAppenderTest, TwoProcessesRollOnce)
{
    const std::string log = m_folder / "shared.log";
    std::string prefill;
    // Larger than all that both writers add, so only the first line rolls.
    for (int i = 0; i < 1000; ++i) {
        prefill += "prefill line " + std::to_string(i) + "\n";
    }
    WriteFile(log, prefill);
    // The limit equals the size of the prefill, 16890 bytes, and reaching it is enough to roll.
    // The writers add 3490 bytes each, 6980 together, so the new file does not fill up again.
    const std::string limit = std::to_string(prefill.size());
    constexpr int kLines = 200;

    // This pipe is a starting gate and carries no data. Each child blocks in read until every
    // write end is closed, which happens when the parent closes its own after both forks.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child must drop its inherited copy of the write end. While it stayed open, read
            // would not see the end of the pipe and the child would wait for itself.
            close(go[1]);
            char start;
            // A result of 0 is the end of the pipe and thus the start signal. A byte or an error
            // is unexpected.
            if (read(go[0], &start, 1) != 0) {
                _exit(3);
            }
            // Each child creates its appender after the fork, so the two have separate objects and
            // descriptors and can meet only through the file system, like unrelated programs.
            KivBasLogFileRollingAppender rolling;
            KivBasIniFileSection section;
            SetItem(section, "FileName", log.c_str());
            SetItem(section, "Size", limit.c_str());
            SetItem(section, "FilesCount", "3");
            if (rolling.Initialize("shared") < 0 || rolling.LoadConfigurationLocked(section) < 0) {
                _exit(2);
            }
            PatternLayout layout;
            rolling.SetLayout(&layout.layout);
            for (int i = 0; i < kLines; ++i) {
                if (Log(rolling, "writer " + std::to_string(writer) + " line " + std::to_string(i)) < 0) {
                    _exit(1);
                }
            }
            // _exit skips the exit handlers and stream buffers inherited from the test runner. It
            // also runs no destructors, so the lines must have reached the file without the
            // appender being closed.
            _exit(0);
        }
        children.push_back(pid);
    }
    close(go[0]);
    close(go[1]);  // both start at once
    // Both writers have to be finished before the files are read.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    // A second roll-over would have pushed the prefill on to ".2" and left writer lines in ".1".
    EXPECT_EQ(ReadFile(log + ".1"), prefill);
    EXPECT_FALSE(PathExists(log + ".2"));
    std::istringstream lines(ReadFile(log));
    std::set<std::string> seen;
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        seen.insert(line);
    }
    // The line count and the number of different lines must both be 400. Together with the lookup
    // of each expected text this rules out lost, doubled and torn lines.
    EXPECT_EQ(count, 2 * kLines);
    EXPECT_EQ(seen.size(), static_cast<size_t>(2 * kLines));
    for (int writer = 0; writer < 2; ++writer) {
        for (int i = 0; i < kLines; ++i) {
            EXPECT_EQ(seen.count("writer " + std::to_string(writer) + " line " + std::to_string(i)), 1u);
        }
    }
}

}  // namespace
