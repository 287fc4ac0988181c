// The daemon's messages reach the logger of the same name in the in-process
// log manager as well: with their text when they carry arguments, as a bare
// record otherwise.
#include "tcpd/KivTcpDaemon.h"

#include "base/daemon/KivBasIniFile.h"
#include "base/daemon/KivBasLogManager.h"
#include "daemon/KivLogTestSupport.h"
#include "support/KivTestLogger.h"
#include "support/KivTestTempFolder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class LoggingDaemon : public KivTcpDaemon {
public:
    explicit LoggingDaemon(KivBasLoggerBase* messages) { logger = messages; }
    using KivTcpDaemon::LogText;
};

TEST(KivTcpDaemonLog, MessagesGoToTheLogManagersLoggerOfTheSameNameToo)
{
    kivtest::TempFolder folder;
    KivBasLogManagerSingleton::Pointer manager = KivBasLogManagerSingleton::GetInstanceSmPtr();
    ASSERT_FALSE(manager.IsEmpty());
    ASSERT_EQ(manager->SetLogFolder(folder.Path().c_str()), KIV_OK);
    // The level, source line and text of every record, one a line.
    const std::string configuration =
        "[root]\n[lines]\nType = Layout\nLayoutType = Custom\nFormat = \"%severity|%line|%msg\"\n"
        "[file]\nType = Appender\nAppenderType = File\nFileName = tcpd.log\nLayout = lines\n"
        "[KIV8.TCPD]\nType = Logger\nAdditive = false\nSeverity = INFO\nAddAppenders = file\n";
    KivBasIniFile document;
    ASSERT_EQ(document.LoadFromMemory(configuration.c_str()), KIV_OK);
    ASSERT_EQ(manager->ApplyConfiguration(document), KIV_OK);

    kivtest::TestLogger messages(KivTcpDaemon::LOGGER_NAME);
    const int withArguments = __LINE__ + 4;
    const int withoutArguments = withArguments + 1;
    {
        LoggingDaemon daemon(&messages);
        daemon.LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Listening on SMTP port: %d", 2525);
        daemon.LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Address is not from AF_INET.");
        // Below the manager's level: the daemon's own logger has it, the manager's does not.
        daemon.LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Sending SCAN path response.");
    }
    EXPECT_EQ(messages.Messages().size(), 3u);
    ASSERT_EQ(manager->CloseAllAppenders(), KIV_OK);
    EXPECT_EQ(kivtest::ReadFile(folder.Path() + "/tcpd.log"),
              "INFO|" + std::to_string(withArguments) + "|Listening on SMTP port: 2525\nERROR|" +
                  std::to_string(withoutArguments) + "|\n");
    ASSERT_EQ(manager->ResetConfiguration(), KIV_OK);
}

}  // namespace
