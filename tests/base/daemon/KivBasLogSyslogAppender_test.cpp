// Syslog and null appenders. The syslog appender talks to a real rsyslogd that
// the test starts on a private socket; the logging child sees that socket as
// /dev/log in a mount namespace of its own, so the system's syslog is untouched.
#include "base/daemon/KivBasLogSyslogAppender.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/daemon/KivBasLogLevel.h"
#include "KivLogTestSupport.h"
#include "support/KivTestChild.h"
#include "support/KivTestTempFolder.h"

namespace {

using kivtest::PathExists;
using kivtest::ReadFile;
using kivtest::SetItem;

// How long the test waits without any change in the folder before it gives up.
constexpr int kQuietLimitMs = 30000;
// The child uses 0 for success and 1 for a failure, so this value has to differ from both for the
// parent to turn it into a skipped test.
constexpr int kSkipExitStatus = 77;

// Waits, woken by changes in the folder, until done() holds.
bool WaitInFolder(const std::string& folder, const std::function<bool()>& done)
{
    // The watch is in place before done() is first called. A change that comes between the check
    // and the poll is then queued and wakes the poll at once; with the order reversed it could be
    // missed.
    const int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
        return false;
    }
    while (!done()) {
        pollfd p{fd, POLLIN, 0};
        // The limit applies to each wait and starts afresh with every event, so a busy folder can
        // keep the loop going for longer than 30 seconds in total. Both a timeout and a poll error
        // end the loop.
        if (poll(&p, 1, kQuietLimitMs) <= 0) {
            break;
        }
        // The events themselves are not looked at. Reading them only empties the queue so that the
        // next poll can block again; done() judges the real state of the folder.
        char events[4096];
        if (read(fd, events, sizeof events) < 0) {
            break;
        }
    }
    close(fd);
    // The condition is tested once more, so a change that arrived just as the wait ended still
    // counts.
    return done();
}

// The event goes straight to the appender, with no logger in between, so only the message and the
// level are filled in.
int Log(KivBasLogAppender& appender, const char* message, int level)
{
    KivBasLogEvent event;
    EXPECT_EQ(event.message.Assign(message), KIV_OK);
    event.level = level;
    return appender.AppendEvent(event);
}

TEST(SyslogAppender, FacilityAndPriorityReachARealSyslogDaemon)
{
    if (access("/usr/sbin/rsyslogd", X_OK) != 0) {
        GTEST_SKIP() << "rsyslogd is not installed";
    }
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string socket = folder / "log";
    const std::string out = folder / "out.log";
    // The daemon leaves the system's log socket alone and listens only on the one in the test
    // folder. The template writes facility and severity as numbers, then tag and message, which
    // makes each record one line that can be compared exactly. The temporary stream closes the
    // file before the daemon reads it.
    std::ofstream(folder / "rsyslog.conf")
        << "global(workDirectory=\"" << folder.Path() << "\")\n"
        << "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
        << "input(type=\"imuxsock\" Socket=\"" << socket << "\")\n"
        << "template(name=\"kiv\" type=\"string\" string=\"%syslogfacility%,%syslogseverity%,%syslogtag%%msg%\\n\")\n"
        << "*.* action(type=\"omfile\" file=\"" << out << "\" template=\"kiv\")\n";
    kivtest::Program daemon(
        {"/usr/sbin/rsyslogd", "-n", "-f", folder / "rsyslog.conf", "-i", folder / "rsyslogd.pid"});
    ASSERT_TRUE(daemon.Started());
    // The child must not log before the daemon has created its socket, since its /dev/log link
    // would lead nowhere.
    ASSERT_TRUE(WaitInFolder(folder.Path(), [&] { return PathExists(socket); }));

    const int status = kivtest::ChildExitStatus([&] {
        // The order matters. The child first gets its own mount namespace, then makes all mounts
        // private so that nothing spreads back to the parent's, and only then covers /dev with an
        // empty tmpfs where the link can be created. Where this isn't permitted, the test is
        // skipped rather than failed.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0 || symlink(socket.c_str(), "/dev/log") != 0) {
            return kSkipExitStatus;
        }
        struct Case {
            const char* facility;  // null: no "Facility"
            int level;
            const char* message;
        };
        const Case cases[] = {
            {nullptr, KIV_LOG_LEVEL_WARN, "daemon warning"},
            {"LOG_LOCAL3", KIV_LOG_LEVEL_ERROR, "local3 error"},
            {"LOG_MAIL", KIV_LOG_LEVEL_INFO, "mail info"},
            {"LOG_USER", KIV_LOG_LEVEL_FATAL, "user fatal"},
            {"LOG_LOCAL7", KIV_LOG_LEVEL_DEBUG, "local7 debug"},
            // Unknown or wrongly cased names keep the facility: LOG_DAEMON.
            {"log_local3", KIV_LOG_LEVEL_INFO, "still daemon"},
        };
        kivtest::PatternLayout pattern;
        KivBasLogCustomLayout& layout = pattern.layout;
        for (const Case& c : cases) {
            // Each row has its own appender, destroyed at the end of the pass, so every case has
            // to bring its ident and facility again and none is carried over from the row before.
            KivBasLogSyslogAppender appender;
            KivBasIniFileSection section;
            SetItem(section, "AppenderType", "Syslog");
            SetItem(section, "Ident", "kivtest");
            if (c.facility != nullptr) {
                SetItem(section, "Facility", c.facility);
            }
            if (appender.Initialize("sys") < 0 || appender.LoadConfigurationLocked(section) < 0) {
                return 1;
            }
            appender.SetLayout(&layout);
            if (Log(appender, c.message, c.level) != KIV_OK) {
                return 1;
            }
        }
        // Every appender has gone; syslog still has the ident they gave it.
        syslog(LOG_INFO | LOG_DAEMON, "%s", "after the appenders");
        KivBasLogSyslogAppender last;
        last.Initialize("last");
        KivBasIniFileSection section;
        SetItem(section, "Ident", "kivtest");
        last.LoadConfigurationLocked(section);
        last.SetLayout(&layout);
        // This is the last message sent, so once the parent finds its text in the output, the
        // earlier ones have been written too.
        return Log(last, "end of test", KIV_LOG_LEVEL_INFO) == KIV_OK ? 0 : 1;
    });
    if (status == kSkipExitStatus) {
        daemon.Signal(SIGTERM);
        GTEST_SKIP() << "no private mount namespace for /dev/log";
    }
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(WaitInFolder(folder.Path(), [&] { return ReadFile(out).find("end of test") != std::string::npos; }));
    // The daemon is stopped and waited for before the file is compared, so it can't still be
    // writing.
    daemon.Signal(SIGTERM);
    daemon.Wait();

    // The first number is the facility code and the second the severity: LOG_LOCAL3 is 19 and an
    // error is 3, which gives "19,3". FATAL arrives as 2, critical, and not as 0 or 1.
    EXPECT_EQ(ReadFile(out),
              "3,4,kivtest: daemon warning\n"
              "19,3,kivtest: local3 error\n"
              "2,6,kivtest: mail info\n"
              "1,2,kivtest: user fatal\n"
              "23,7,kivtest: local7 debug\n"
              "3,6,kivtest: still daemon\n"
              "3,6,kivtest: after the appenders\n"
              "3,6,kivtest: end of test\n");
}

TEST(SyslogAppender, SavesNamedFacilitiesOnly)
{
    KivBasLogSyslogAppender appender;
    ASSERT_EQ(appender.Initialize("sys"), KIV_OK);
    KivBasIniFileSection section;
    // Nothing has been loaded, so this shows the defaults: an appender that was never configured
    // saves LOG_DAEMON.
    ASSERT_EQ(appender.SaveConfiguration(section), KIV_OK);
    KivBasIniFileItemPointer item;
    ASSERT_EQ(section.GetItem("Facility", item), KIV_OK);
    EXPECT_STREQ(item->GetValueText().GetValue(), "LOG_DAEMON");
    ASSERT_EQ(section.GetItem("AppenderType", item), KIV_OK);
    EXPECT_STREQ(item->GetValueText().GetValue(), "Syslog");

    // The highest facility with a name is LOG_LOCAL7, code 23. For 25 the save still succeeds but
    // leaves the item out.
    appender.SetFacility(25 << 3);  // a code without a name
    KivBasIniFileSection unnamed;
    ASSERT_EQ(appender.SaveConfiguration(unnamed), KIV_OK);
    EXPECT_FALSE(unnamed.HasItem("Facility"));
    EXPECT_TRUE(unnamed.HasItem("Ident"));

    KivBasIniFileSection wrong;
    SetItem(wrong, "AppenderType", "Console");
    EXPECT_EQ(appender.LoadConfiguration(wrong), KIV_E_LOG_WRONG_APPENDER_TYPE);
}

TEST(NullAppender, NeedsItsTypeAndWritesNothing)
{
    KivBasLogNullAppender appender;
    ASSERT_EQ(appender.Initialize("null"), KIV_OK);
    KivBasIniFileSection section;
    EXPECT_EQ(appender.LoadConfiguration(section), KIV_E_LOG_WRONG_APPENDER_TYPE);
    // The type name is matched with its case, so "null" is refused just like a missing type.
    SetItem(section, "AppenderType", "null");
    EXPECT_EQ(appender.LoadConfiguration(section), KIV_E_LOG_WRONG_APPENDER_TYPE);
    SetItem(section, "AppenderType", "Null");
    // "BreakSeverity" is not read: the level stays ALL.
    SetItem(section, "BreakSeverity", "ERROR");
    EXPECT_EQ(appender.LoadConfiguration(section), KIV_OK);
    EXPECT_EQ(appender.GetLevel(), KIV_LOG_LEVEL_ALL);
    KivBasLogCustomLayout layout;
    appender.SetLayout(&layout);
    // The event is dropped but reported as a success, so a logger using this appender sees no
    // error.
    EXPECT_EQ(Log(appender, "gone", KIV_LOG_LEVEL_FATAL), KIV_OK);
}

}  // namespace
