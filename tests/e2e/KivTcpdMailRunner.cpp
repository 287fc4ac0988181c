// The daemon core of kivtcpd in a process of its own, driven line by line: it
// starts like kivtcpd in the installation of $KIV8INSTDIR, then submits the
// mails named on its input and prints each outcome, so a test can run the
// mail road against the real watchdog and checker stand-ins.
//
// Input, one command a line; each prints one line:
//   mail IN OUT     CheckMailFile as KIV_MAIL    "result 0x<code> answer 0x<code given to the session>"
//   milter IN OUT   CheckMilterMail              "result 0x<code> changes <n> recipients <address|->"
//   statistic       the counters                 "checked <n> spam <n> phishing <n> infected <n> dropped <n>"
//   scan PATH       ScanPaths with the one path  "scan 0x<code> [0x<scan result> {<detection>|<object>|final}]"
//   scanfile PATH NAME  ScanFile, reported as NAME   the same
//   spamver         GetSpamVersion               "spamver 0x<code> <version>|<reload time>"
//   spamupdate      UpdateSpamDatabase           "spamupdate 0x<code>"
// First line "ready 0x<code>" after start-up (a failed one ends the program);
// at the end of the input it shuts the daemon down and prints "end 0x<code>".
#include "component/KivCrashHandler.h"
#include "component/KivTcpdStatistic.h"
#include "tcpd/KivTcpDaemon.h"
#include "tcpd/frontends/TcpdKivHandler.h"

#include <clocale>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* PROGRAM_NAME = "kivtcpd";

// Records the recipients change a milter mail asks for.
class RecordingChange : public IMailContentChangeCB {
public:
    int ChangeHeader(const char*, const char*) override { return KIV_OK; }
    int ChangeRecipients(const char* address) override
    {
        recipients = address;
        return KIV_OK;
    }
    std::string recipients = "-";
};

// How long a scan is waited for, and the slices of that wait.
constexpr int SCAN_WAIT_MS = 60000;
constexpr int SCAN_WAIT_SLICE_MS = 100;

// A scan-port session that keeps what the core answers it.
class RecordingSession : public TcpdKivHandler {
public:
    int Schedule(KivBasSrvRequest*) override { return KIV_OK; }
    int Answer() const { return m_mailResult; }

    // Until the scan ends: a final infection or a final result.
    int WaitForScan()
    {
        for (int waited = 0; !ScanEnded(); waited += SCAN_WAIT_SLICE_MS) {
            if (waited >= SCAN_WAIT_MS)
                return KIV_W_TIMEOUT;
            m_scanResponseAdded.InternalWait(SCAN_WAIT_SLICE_MS);
        }
        return KIV_OK;
    }
    // "0x<result> {<detection>|<object>|final or partial}".
    std::string ScanOutcome()
    {
        char code[16];
        std::snprintf(code, sizeof code, "0x%x", static_cast<unsigned int>(m_scanResult));
        std::string text = code;
        for (const std::string& response : Responses())
            text += " " + response;
        return text;
    }

private:
    bool ScanEnded()
    {
        if (m_scanFinished.InternalWait(0) == KIV_OK)
            return true;
        for (const std::string& response : Responses())
            if (response.size() > 6 && response.compare(response.size() - 6, 6, "|final") == 0)
                return true;
        return false;
    }
    std::vector<std::string> Responses()
    {
        std::vector<std::string> texts;
        m_responsesLock.Acquire();
        for (unsigned int i = 0; i < m_scanResponses.GetSize(); ++i)
            texts.push_back(std::string(m_scanResponses[i]->detection.GetValue()) + "|" +
                            m_scanResponses[i]->objectName.GetValue() + (m_scanResponses[i]->partial ? "|partial" : "|final"));
        m_responsesLock.Release();
        return texts;
    }
};

void Print(const char* format, unsigned int code, const std::string& rest = "")
{
    std::printf(format, code);
    std::printf("%s\n", rest.c_str());
    std::fflush(stdout);
}

int Submit(KivTcpDaemon& daemon, const std::string& command, const std::string& in, const std::string& out)
{
    KivBasStringBase<char> inFile;
    KivBasStringBase<char> outFile;
    int result = inFile.Assign(in.c_str());
    if (KIV_SUCCEEDED(result))
        result = outFile.Assign(out.c_str());
    if (KIV_FAILED(result))
        return result;
    if (command == "mail") {
        KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
        auto* session = new (std::nothrow) RecordingSession();
        if (KIV_FAILED(result = handler.Attach(session)) || KIV_FAILED(result = session->Initialize()))
            return result;
        result = daemon.CheckMailFile(inFile, outFile, handler, KivTcpDaemon::KIV_MAIL);
        char answer[32];
        std::snprintf(answer, sizeof answer, " answer 0x%x", static_cast<unsigned int>(session->Answer()));
        Print("result 0x%x", static_cast<unsigned int>(result), answer);
        return KIV_OK;
    }
    RecordingChange change;
    uint32_t changes = 0;
    result = daemon.CheckMilterMail(inFile, outFile, changes, &change);
    Print("result 0x%x", static_cast<unsigned int>(result),
          " changes " + std::to_string(changes) + " recipients " + change.recipients);
    return KIV_OK;
}

// A scan of one path or of one file under a report name; the session's
// records leave the pool afterwards, as the scan port's do.
int Scan(KivTcpDaemon& daemon, const std::string& path, const std::string& reportName, bool file)
{
    KivBasSmartPointer<KivBasSrvProtocolHandler> handler;
    auto* session = new (std::nothrow) RecordingSession();
    int result = handler.Attach(session);
    if (KIV_FAILED(result) || KIV_FAILED(result = session->Initialize()))
        return result;
    const char* paths[] = {path.c_str()};
    result = file ? daemon.ScanFile(path.c_str(), reportName.c_str(), handler) : daemon.ScanPaths(paths, 1, handler);
    std::string outcome;
    if (KIV_SUCCEEDED(result)) {
        const int waited = session->WaitForScan();
        outcome = " " + (KIV_FAILED(waited) ? std::string("unended") : session->ScanOutcome());
    }
    daemon.RemoveHandlerMails(handler);
    Print("scan 0x%x", static_cast<unsigned int>(result), outcome);
    return KIV_OK;
}

int PrintSpamVersion(KivTcpDaemon& daemon)
{
    KivBasStringBase<char> version;
    uint64_t reloadTime = 0;
    const int result = daemon.GetSpamVersion(version, reloadTime);
    Print("spamver 0x%x", static_cast<unsigned int>(result),
          std::string(" ") + version.GetValue() + "|" + std::to_string(reloadTime));
    return KIV_OK;
}

int PrintUpdate(KivTcpDaemon& daemon)
{
    Print("spamupdate 0x%x", static_cast<unsigned int>(daemon.UpdateSpamDatabase()));
    return KIV_OK;
}

int PrintStatistic(KivTcpDaemon& daemon)
{
    KivStatistic* counters = nullptr;
    const int result = daemon.GetStatistic(counters);
    auto* statistic = dynamic_cast<KivTcpdStatistic*>(counters);
    if (KIV_FAILED(result) || statistic == nullptr)
        return KIV_FAILED(result) ? result : KIV_E_FAILED;
    const KivTcpdStatistic::Counters c = statistic->GetCounters();
    std::printf("checked %u spam %u phishing %u infected %u dropped %u\n", c.checked, c.spam, c.phishing, c.infected,
                c.dropped);
    std::fflush(stdout);
    return KIV_OK;
}

int Serve(KivTcpDaemon& daemon)
{
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        std::string command, in, out;
        fields >> command >> in >> out;
        int result = KIV_E_INVALID_ARG;
        if (command == "mail" || command == "milter")
            result = Submit(daemon, command, in, out);
        else if (command == "statistic")
            result = PrintStatistic(daemon);
        else if (command == "scan" || command == "scanfile")
            result = Scan(daemon, in, out, command == "scanfile");
        else if (command == "spamver")
            result = PrintSpamVersion(daemon);
        else if (command == "spamupdate")
            result = PrintUpdate(daemon);
        if (KIV_FAILED(result))
            Print("error 0x%x", static_cast<unsigned int>(result));
    }
    return KIV_OK;
}

int Run()
{
    int result = KivStartSignalDispatcher();
    if (KIV_FAILED(result))
        return result;
    KivTcpDaemon daemon;
    result = daemon.Initialize();
    Print("ready 0x%x", static_cast<unsigned int>(result));
    if (KIV_FAILED(result))
        return result;
    Serve(daemon);
    result = daemon.UnInitialize();
    Print("end 0x%x", static_cast<unsigned int>(result));
    return result;
}

}  // namespace

int main()
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const int result = KivInstallCrashHandler(PROGRAM_NAME);
    if (KIV_FAILED(result))
        return 2;
    return KIV_FAILED(Run()) ? 1 : 0;
}
