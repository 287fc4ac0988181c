// The log-module loaders against the stand-in modules: a daemon-like program
// takes its loggers from libkivlogd through the object factory and its
// component logger from libkivlog found on the library path; the records must
// appear exactly in the modules' files. Missing or failing modules leave the
// loggers null and the program running.
#include "base/daemon/KivLogLibraryLoaders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "KivLogTestSupport.h"
#include "support/KivTestChild.h"
#include "support/KivTestTempFolder.h"

namespace {

using kivtest::ReadFile;

// A temporary installation: lib/ with the stand-in log module when asked
// for, and log/ where the modules write.
class Installation {
public:
    // Links only libkivlogd into lib/. The other library, libkivlog, is found through
    // LD_LIBRARY_PATH, so a test decides by its environment whether the component logger exists.
    explicit Installation(bool withLogModule)
    {
        EXPECT_TRUE(m_folder.Ok());
        EXPECT_EQ(mkdir((m_folder / "lib").c_str(), 0755), 0);
        EXPECT_EQ(mkdir((m_folder / "log").c_str(), 0755), 0);
        if (withLogModule) {
            const std::string module = std::string(KIV_PLATFORM_MODULE_DIR) + "/libkivlogd.so";
            EXPECT_EQ(symlink(module.c_str(), (m_folder / "lib/libkivlogd.so").c_str()), 0);
        }
    }
    std::string Root() const { return m_folder.Path(); }
    std::string Log(const char* file) const { return ReadFile(m_folder / ("log/" + std::string(file))); }

private:
    kivtest::TempFolder m_folder;
};

// Runs the program with its environment and arguments; its one line of output.
std::string RunUser(const std::vector<std::string>& environment, const std::vector<std::string>& arguments = {})
{
    // env first drops inherited values of both variables, then sets the given ones, then starts
    // the program. It expects its arguments in that order, and a test that leaves out
    // LD_LIBRARY_PATH really runs without it.
    std::vector<std::string> argv = {"env", "-u", "LD_LIBRARY_PATH", "-u", "KIV_STANDIN_LOG_FAIL"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(KIV_LOG_MODULE_USER);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    kivtest::Program program(argv);
    EXPECT_TRUE(program.Started());
    const std::string line = program.ReadLine();
    // The exit code is checked for all callers, so a test with missing modules also proves that
    // the program ended normally.
    EXPECT_EQ(program.Wait(), 0);
    return line;
}

TEST(LogModules, DaemonRecordsAppearExactlyInTheModuleFiles)
{
    Installation installation(true);
    const std::string line = RunUser({"KIV8INSTDIR=" + installation.Root(),
                                      std::string("LD_LIBRARY_PATH=") + KIV_PLATFORM_MODULE_DIR});
    EXPECT_EQ(line, "trace=set message=set same=yes component=set");
    // The whole file is compared, so an extra or missing record fails too. The quote in "it's" is
    // doubled, the DWORD has 8 hex digits and the QWORD 16. The parts of the last message are
    // joined by \v, which keeps the record on one line of the file.
    EXPECT_EQ(installation.Log("kivlogd.log"),
              "trace KIV8.TCPD DEBUG TcpDaemon.cpp:10 \n"
              "message KIV8.TCPD INFO TcpDaemon.cpp:20 'STR:it''s', 'DWORD:0x000000ff', 'BOOL:TRUE', "
              "'QWORD:0x0000000100000000'\n"
              "message KIV8.TCPD WARN TcpDaemon.cpp:30 first line\vsecond line 2\v\vthird\n");
    EXPECT_EQ(installation.Log("kivlog.log"),
              "component /Components/TcpDaemon ERROR Component.cpp:40 component TcpDaemon stopped\n");
}

// Threads that find no log object at the same moment share one load of the
// library and one object; every line arrives.
TEST(LogModules, ConcurrentFirstRequestsShareOneLogObject)
{
    Installation installation(true);
    constexpr int kThreads = 8;
    EXPECT_EQ(RunUser({"KIV8INSTDIR=" + installation.Root(), std::string("LD_LIBRARY_PATH=") + KIV_PLATFORM_MODULE_DIR},
                      {"KIV8.TCPD", "/Components/TcpDaemon", std::to_string(kThreads)}),
              "trace=set message=set same=yes component=set");
    std::istringstream lines(installation.Log("kivlog.log"));
    // The workers may write in any order, so each gets a flag instead of a fixed place.
    std::vector<bool> seen(kThreads, false);
    int count = 0;
    // Counts all lines, matching or not. The flags alone would miss a line that was written twice
    // or torn apart.
    for (std::string line; std::getline(lines, line); ++count) {
        for (int t = 0; t < kThreads; ++t) {
            if (line == "component /Components/TcpDaemon INFO Worker.cpp:" + std::to_string(t) + " worker " +
                            std::to_string(t)) {
                seen[t] = true;
            }
        }
    }
    // The eight worker lines and one further component record, nine in all.
    EXPECT_EQ(count, kThreads + 1);
    EXPECT_EQ(seen, std::vector<bool>(kThreads, true));
}

TEST(LogModules, WithoutModulesTheDaemonRunsSilently)
{
    // lib/ stays empty and no library path is passed, so neither module can be found.
    Installation installation(false);
    EXPECT_EQ(RunUser({"KIV8INSTDIR=" + installation.Root()}), "trace=null message=null same=yes component=null");
    EXPECT_EQ(installation.Log("kivlogd.log"), "");
    EXPECT_EQ(installation.Log("kivlog.log"), "");
}

TEST(LogModules, AFailingTraceLoggerLeavesTheMessageLogger)
{
    Installation installation(true);
    // The failure is limited to the trace logger. The component logger is null for another reason:
    // no LD_LIBRARY_PATH is passed here.
    EXPECT_EQ(RunUser({"KIV8INSTDIR=" + installation.Root(), "KIV_STANDIN_LOG_FAIL=trace"}),
              "trace=null message=set same=yes component=null");
    const std::string records = installation.Log("kivlogd.log");
    EXPECT_EQ(records.find("trace "), std::string::npos);
    EXPECT_NE(records.find("message KIV8.TCPD WARN"), std::string::npos);
}

TEST(LogModules, ModuleObjectIsTakenOnceAndRetriedAfterFailure)
{
    // The environment variable and the loaded module belong to the whole process, so a child keeps
    // them away from other tests.
    kivtest::RunInChild([] {
        kivtest::TempFolder folder;
        ASSERT_TRUE(folder.Ok());
        ASSERT_EQ(mkdir((folder / "lib").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((folder / "log").c_str(), 0755), 0);
        setenv("KIV8INSTDIR", folder.Path().c_str(), 1);
        KivLinuxLogLibraryLoader loader;
        KivBasLoggerBase* logger = nullptr;
        // lib/ is still empty, so loading fails. The failed call must leave the logger null and
        // the loader not loaded.
        EXPECT_LT(loader.GetLogger(true, "a", logger), 0);
        EXPECT_EQ(logger, nullptr);
        EXPECT_FALSE(loader.IsLoaded());

        const std::string module = std::string(KIV_PLATFORM_MODULE_DIR) + "/libkivlogd.so";
        // The module appears only now, and the same loader object has to try again instead of
        // remembering the failure.
        ASSERT_EQ(symlink(module.c_str(), (folder / "lib/libkivlogd.so").c_str()), 0);
        ASSERT_EQ(loader.GetLogger(true, "a", logger), KIV_OK);
        ASSERT_NE(logger, nullptr);
        IKivLogModule* first = loader.GetModule();
        KivBasLoggerBase* other = nullptr;
        ASSERT_EQ(loader.GetLogger(false, "b", other), KIV_OK);
        // The second request reuses the module object already taken, yet returns a logger of its
        // own.
        EXPECT_EQ(loader.GetModule(), first);
        EXPECT_NE(other, logger);
        EXPECT_STREQ(first->GetModuleName(), "libkivlogd.so");
    });
}

TEST(LogModules, LogLibraryLoaderNames)
{
    KivBasSharedLibraryLoader_KivLog loader;
    KivBasStringBase<char> name;
    EXPECT_EQ(loader.GetLibraryName(name), KIV_OK);
    EXPECT_STREQ(name.GetValue(), "libkivlog.so");
    EXPECT_EQ(loader.GetOptions(), 0);
    // Asking for the name and options loads nothing, so there is no log object yet.
    EXPECT_EQ(loader.GetLogObject(), nullptr);
}

}  // namespace
