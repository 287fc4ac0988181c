// The daemon core of kivtcpd in a process of its own, driven line by line: it
// starts like kivtcpd in the installation of $KIV8INSTDIR, then submits the
// mails named on its input and prints each outcome, so a test can run the
// mail road against the real watchdog and checker stand-ins.
//
// Its one optional argument is the wait of a lost scan for its scan channel
// in milliseconds, so a test need not wait the daemon's own.
//
// Input, one command a line; each prints one line:
//   mail IN OUT     CheckMailFile as KIV_MAIL    "result 0x<code> answer 0x<code given to the session>"
//   milter IN OUT   CheckMilterMail              "result 0x<code> changes <n> recipients <address|->"
//   statistic       the counters                 "checked <n> spam <n> phishing <n> infected <n> dropped <n>"
//   pool            the mail pool                "pool <records> ids <IDs in use>"
//   channels        the checker channels         "scan <0|1> spam <0|1>" (1: connected)
//   database        the virus database followed  "database <version> <YYYY-MM-DD>"
// First line "ready 0x<code>" after start-up (a failed one ends the program);
// at the end of the input it shuts the daemon down and prints "end 0x<code>".
#include "base/server/KivBasSrvLockGuard.h"
#include "component/KivCrashHandler.h"
#include "component/KivTcpdStatistic.h"
#include "tcpd/KivTcpDaemon.h"
#include "tcpd/frontends/TcpdKivHandler.h"
#include "tests/tcpd/frontends/TcpdLineServerOwner.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char* PROGRAM_NAME = "kivtcpd";

// The core with what only a test sets or looks at: the lost scan's wait, the
// pool and the IDs in use, and the checker channels' state.
class RunnerDaemon : public KivTcpDaemon {
public:
    // Before Initialize.
    void SetScanChannelLostTimeout(int ms) { scanChannelLostTimeoutMs = ms; }

    int PrintPool()
    {
        unsigned int records = 0;
        {
            const Guard guard(mailPoolMutex, Guard::MustAcquire);
            records = mailPool.GetSize();
        }
        std::printf("pool %u ids %u\n", records, Ids::InUse(mailIdAllocator));
        std::fflush(stdout);
        return KIV_OK;
    }
    int PrintDatabase()
    {
        KivBasStringBase<char> version;
        KivTimeStruct date{};
        int result = GetUboVersion(version);
        if (KIV_SUCCEEDED(result))
            result = GetUboDate(date);
        if (KIV_FAILED(result))
            return result;
        std::printf("database %s %04u-%02d-%02u\n", version.GetValue(), date.year, static_cast<int>(date.month),
                    date.day);
        std::fflush(stdout);
        return KIV_OK;
    }
    int PrintChannels()
    {
        std::printf("scan %d spam %d\n", scanChannelConnected ? 1 : 0, spamChannelConnected ? 1 : 0);
        std::fflush(stdout);
        return KIV_OK;
    }

private:
    using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
    // The allocator's set of IDs in use, read under its own mutex.
    struct Ids : KivBasIdAllocator {
        static unsigned int InUse(KivBasIdAllocator& allocator)
        {
            const Guard guard(allocator.*(&Ids::mutex), Guard::MustAcquire);
            return (allocator.*(&Ids::usedIds)).GetSize();
        }
    };
};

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

// A scan-port session that keeps the result the core answers it, with the
// port's checks of the files it names.
class RecordingSession : public TcpdKivHandler {
public:
    RecordingSession() : TcpdKivHandler(&LineOwner()) {}
    int Schedule(KivBasSrvRequest*) override { return KIV_OK; }
    int Answer() const { return m_mailResult; }
    int CheckFiles(const KivBasStringBase<char>& in, const KivBasStringBase<char>& out)
    {
        return m_mailFiles.Check(in.GetValue(), out.GetValue());
    }

private:
    // Gives the session its loggers and greeting.
    static kivtest::RecordingLineServerOwner& LineOwner()
    {
        static kivtest::RecordingLineServerOwner owner;
        return owner;
    }
};

void Print(const char* format, unsigned int code, const std::string& rest = "")
{
    std::printf(format, code);
    std::printf("%s\n", rest.c_str());
    std::fflush(stdout);
}

int Submit(RunnerDaemon& daemon, const std::string& command, const std::string& in, const std::string& out)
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
        if (KIV_FAILED(result = handler.Attach(session)) || KIV_FAILED(result = session->Initialize()) ||
            KIV_FAILED(result = session->CheckFiles(inFile, outFile)))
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

int PrintStatistic(RunnerDaemon& daemon)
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

int Serve(RunnerDaemon& daemon)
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
        else if (command == "pool")
            result = daemon.PrintPool();
        else if (command == "channels")
            result = daemon.PrintChannels();
        else if (command == "database")
            result = daemon.PrintDatabase();
        if (KIV_FAILED(result))
            Print("error 0x%x", static_cast<unsigned int>(result));
    }
    return KIV_OK;
}

int Run(int lostScanWaitMs)
{
    int result = KivStartSignalDispatcher();
    if (KIV_FAILED(result))
        return result;
    RunnerDaemon daemon;
    if (lostScanWaitMs > 0)
        daemon.SetScanChannelLostTimeout(lostScanWaitMs);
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

int main(int argc, char** argv)
{
    std::setlocale(LC_CTYPE, "C.UTF-8");
    const int result = KivInstallCrashHandler(PROGRAM_NAME);
    if (KIV_FAILED(result))
        return 2;
    const int lostScanWaitMs = argc > 1 ? std::atoi(argv[1]) : 0;
    return KIV_FAILED(Run(lostScanWaitMs)) ? 1 : 0;
}
