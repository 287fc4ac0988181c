// The anti-spam stand-in kivspamstub as the TCP daemon meets it: its work
// channel registered through the watchdog stand-in under /Components/AntiSpam,
// spoken to by the python3 KIVASPAM client with real mail descriptors, driven
// by its control file and read back through its record file.
#include "KivStandInRun.h"

#include <sys/stat.h>

namespace kivtest {
namespace {

constexpr const char* kChannel = "/Components/AntiSpam/WorkChannel";

class SpamDaemon : public StandInRun {
protected:
    SpamDaemon() { watchedComponents = {"AntiSpam"}; }
    void TearDown() override
    {
        // A daemon still running is stopped, and must end well: a sanitizer
        // report in it makes its status non-zero.
        if (spamDaemon && spamDaemon->Pid() > 0) {
            EXPECT_TRUE(spamDaemon->Signal(SIGTERM));
            EXPECT_EQ(spamDaemon->Wait(), 0);
        }
        StandInRun::TearDown();
    }

    std::vector<std::string> Record() const { return Lines(ReadFile(Path("kivspamstub.record"))); }

    void StartSpamDaemon()
    {
        spamDaemon = std::make_unique<Program>(std::vector<std::string>{KIV_SPAM_DAEMON});
        ASSERT_TRUE(spamDaemon->Started());
        ASSERT_TRUE(WaitForLine(Path("kivspamstub.record"), std::string("REGISTERED ") + kChannel));
        ConnectStore();
    }

    // The client's lines; its exit status must be 0.
    std::vector<std::string> Client(const std::vector<std::string>& steps)
    {
        return ChannelClient(KIV_SPAM_PEER, kChannel, steps);
    }

    // "<device> <inode>" of the file, as the record gives a received descriptor.
    std::string FileIdentity(const std::string& name) const
    {
        struct stat status;
        EXPECT_EQ(stat(Path(name).c_str(), &status), 0) << name;
        return std::to_string(status.st_dev) + " " + std::to_string(status.st_ino);
    }

    std::unique_ptr<Program> spamDaemon;
};

TEST_F(SpamDaemon, AnswersEachMailAsItsControlFileSays)
{
    WriteFile("kivspamstub.control", "# every mail scores 3 unless marked\nscore 3\n"
                                     "score 80 BUY NOW\nphishing yes your password\n"
                                     "result 0xE0010001 BROKEN\nsilence yes NEVER\n"
                                     "ruleversion 2024.1 rules\nruletime 133000000000000000\n");
    // Markers count only within the first 100000 bytes that are scored.
    WriteFile("clean", "Subject: hi\r\n\r\nhello\r\n" + std::string(100000, 'x') + "BUY NOW");
    WriteFile("spam", "Subject: offer\r\n\r\nBUY NOW\r\n");
    WriteFile("phish", "Subject: bank\r\n\r\nsend your password\r\n");
    WriteFile("broken", "Subject: x\r\n\r\nBROKEN BUY NOW\r\n");
    WriteFile("silent", "Subject: x\r\n\r\nNEVER\r\n");
    StartSpamDaemon();

    // The silent mail is never answered, while the requests after it are.
    EXPECT_EQ(Client({"hello:4", "scan:1:" + Path("clean"), "scan:2:" + Path("spam"), "scan:3:" + Path("silent"),
                      "scan:4:" + Path("broken"), "rules:5", "scan:6:" + Path("phish"), "read", "read", "read",
                      "read", "read"}),
              (std::vector<std::string>{"AGREED 4", "103 1 00000000 3 0", "103 2 00000000 80 0",
                                        "103 4 e0010001 - -", "109 5 00000000 2024.1 rules 133000000000000000",
                                        "103 6 00000000 3 1"}));
    const std::string pid = std::to_string(spamDaemon->Pid());
    ASSERT_TRUE(spamDaemon->Signal(SIGTERM));
    EXPECT_EQ(spamDaemon->Wait(), 0);
    EXPECT_EQ(Record(), (std::vector<std::string>{"START " + pid,
                                                  std::string("REGISTERED ") + kChannel,
                                                  "HELLO 4",
                                                  "AGREED 4",
                                                  "SCAN 1 " + FileIdentity("clean"),
                                                  "ANSWERED 1 00000000 3 0",
                                                  "SCAN 2 " + FileIdentity("spam"),
                                                  "ANSWERED 2 00000000 80 0",
                                                  "SCAN 3 " + FileIdentity("silent"),
                                                  "SILENT 3",
                                                  "SCAN 4 " + FileIdentity("broken"),
                                                  "ANSWERED 4 e0010001 80 0",
                                                  "RULEVERSION 5",
                                                  "SCAN 6 " + FileIdentity("phish"),
                                                  "ANSWERED 6 00000000 3 1",
                                                  "END"}));
    spamDaemon.reset();
}

TEST_F(SpamDaemon, EndsAConnectionOnWhatItCannotServe)
{
    WriteFile("kivspamstub.control", "version 2\n");
    StartSpamDaemon();
    // A descriptor of anything but a regular file is no mail.
    EXPECT_EQ(Client({"hello:4", "rules:7", "read", "scan:8:" + Path("bin"), "closed"}),
              (std::vector<std::string>{"REFUSED 4", "REFUSED 3", "AGREED 2",
                                        "109 7 00000000 1.0 116444736000000000", "CLOSED"}));
    // A response sent to it, which no client sends.
    EXPECT_EQ(Client({"hello:2", "raw:6700010000000000000003", "closed"}),
              (std::vector<std::string>{"AGREED 2", "CLOSED"}));
    char failed[sizeof("FAILED 102 ffffffff")];
    std::snprintf(failed, sizeof(failed), "FAILED 102 %08x", static_cast<unsigned int>(KIV_E_INVALID_DATA));
    const std::vector<std::string> record = Record();
    EXPECT_NE(std::find(record.begin(), record.end(), failed), record.end());
    EXPECT_NE(std::find(record.begin(), record.end(), "REFUSED 103"), record.end());
    // Still serving after both.
    EXPECT_EQ(Client({"hello:1", "rules:9", "read"}),
              (std::vector<std::string>{"AGREED 1", "109 9 00000000 1.0 116444736000000000"}));
}

TEST_F(SpamDaemon, RefusesAControlFileItCannotUse)
{
    for (const char* line : {"version 5", "version 0", "register maybe", "score 256", "score -1", "score",
                             "phishing perhaps", "result soon", "delay -5", "silence often", "ruleversion",
                             "ruletime -1", "speed 3"}) {
        SCOPED_TRACE(line);
        WriteFile("kivspamstub.control", std::string(line) + "\n");
        Program refused({KIV_SPAM_DAEMON});
        EXPECT_EQ(refused.Wait(), 2);
    }
}

}  // namespace
}  // namespace kivtest
