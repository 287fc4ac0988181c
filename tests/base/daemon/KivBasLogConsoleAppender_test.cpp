// The console appender writing to real standard output and standard error of
// a child process, by its "Target" setting.
#include "base/daemon/KivBasLogConsoleAppender.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "KivLogTestSupport.h"
#include "support/KivTestChild.h"
#include "support/KivTestTempFolder.h"

namespace {

using kivtest::ReadFile;
using kivtest::SetItem;

// Runs a console appender in a child process whose descriptors 1 and 2 point to two files, then
// reads both files in the parent to see which stream got the line. The child reports through its
// exit status: 2 when redirecting failed, 1 when the appender failed, 0 on success. The second
// test needs no child, because it only saves and loads settings and logs nothing.
TEST(ConsoleAppender, TargetChoosesTheStream)
{
    struct Case {
        const char* target;  // null: no "Target"
        bool toError;
    };
    // An unknown target such as "elsewhere" goes to standard error, while a missing one means
    // standard output.
    const Case cases[] = {{"System.out", false}, {"System.err", true}, {"elsewhere", true}, {nullptr, false}};
    for (const Case& c : cases) {
        kivtest::TempFolder folder;
        ASSERT_TRUE(folder.Ok());
        const std::string out = folder / "out";
        const std::string err = folder / "err";
        // Redirecting in a child leaves the test runner's own output streams untouched.
        const int status = kivtest::ChildExitStatus([&] {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) {
                return 2;
            }
            KivBasLogConsoleAppender appender;
            KivBasIniFileSection section;
            SetItem(section, "AppenderType", "Console");
            if (c.target != nullptr) {
                SetItem(section, "Target", c.target);
            }
            kivtest::PatternLayout layout("<%msg>");
            if (appender.Initialize("con") < 0 || appender.LoadConfigurationLocked(section) < 0) {
                return 1;
            }
            appender.SetLayout(&layout.layout);
            KivBasLogEvent event;
            event.message.Assign("line");
            const int r = appender.AppendEvent(event);
            // Text still held in stdio buffers would be missing from the files if the child ended
            // without flushing.
            std::fflush(nullptr);
            return r == KIV_OK ? 0 : 1;
        });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(ReadFile(c.toError ? err : out), "<line>\n") << (c.target ? c.target : "-");
        // The other stream must stay empty, which rules out a line written to both.
        EXPECT_EQ(ReadFile(c.toError ? out : err), "") << (c.target ? c.target : "-");
    }
}

TEST(ConsoleAppender, SectionRoundTrip)
{
    KivBasLogConsoleAppender appender;
    ASSERT_EQ(appender.Initialize("con", "System.err"), KIV_OK);
    EXPECT_TRUE(appender.WritesToStandardError());
    KivBasIniFileSection saved;
    ASSERT_EQ(appender.SaveConfiguration(saved), KIV_OK);
    KivBasIniFileItemPointer item;
    ASSERT_EQ(saved.GetItem("Target", item), KIV_OK);
    EXPECT_STREQ(item->GetValueText().GetValue(), "System.err");
    // With the type changed to that of another appender, the otherwise valid section is refused.
    SetItem(saved, "AppenderType", "Syslog");
    EXPECT_EQ(appender.LoadConfiguration(saved), KIV_E_LOG_WRONG_APPENDER_TYPE);
}

}  // namespace
