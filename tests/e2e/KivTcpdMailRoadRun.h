// The set-up of the mail-road tests: kivtcpd's core run by
// kiv_tcpd_mail_runner against the kivscand stand-in and kivspamd, mails
// written into the installation, and the runner's answers.
#pragma once

#include "KivStandInRun.h"
#include "KivTcpdRun.h"

#include <thread>

namespace kivtest {

constexpr const char* kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
constexpr const char* kDetection = "EICAR-Test-File";

class TcpdMailRoad : public Tcpd {
protected:
    // kivspamd registers with the watchdog too.
    TcpdMailRoad() { watchedComponents = {"TcpDaemon", "AntiSpam"}; }

    // The core started with kivscand under control, without spam checks
    // unless kivspamd was started; runnerArguments go to the runner.
    void Start(const std::string& control, std::vector<Setting> settings = {},
               const std::vector<std::string>& runnerArguments = {})
    {
        InstallScanDaemon(control);
        if (!spamd)
            settings.push_back({"spamEnabled", "no"});
        Configure(settings);
        StartTcpd(KIV_TCPD_MAIL_RUNNER, runnerArguments);
        ASSERT_EQ(component->ReadLine(), "ready 0x0");
    }
    std::string ScanRecordPath() const { return installation.folder / "kivscand.record"; }

    std::string Mail(const std::string& name, const std::string& body)
    {
        const std::string path = installation.folder / name;
        std::ofstream(path) << "From: a@example.com\r\nTo: b@example.com\r\nSubject: test\r\n\r\n" << body << "\r\n";
        return path;
    }

    std::string Ask(const std::string& command)
    {
        EXPECT_TRUE(component->WriteLine(command));
        return component->ReadLine();
    }
    // Asks until the answer is the one awaited (within a generous bound):
    // for a state that the core reaches on its own threads.
    bool AskUntil(const std::string& command, const std::string& awaited)
    {
        const auto end = std::chrono::steady_clock::now() + kRecordBound;
        while (Ask(command) != awaited) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(kRecordPoll);
        }
        return true;
    }
    // Shuts the core down; the log is complete afterwards.
    void Stop() { EXPECT_EQ(component->Wait(), 0); }
    // The logged messages that start with prefix and hold part.
    long CountLogged(const std::string& prefix, const std::string& part) const
    {
        long count = 0;
        for (const std::string& message : Messages())
            count += message.rfind(prefix, 0) == 0 && message.find(part) != std::string::npos ? 1 : 0;
        return count;
    }
};

}  // namespace kivtest
