// A daemon core for the line servers' tests: answers versions and rule
// queries from settable values, records every mail and scan it is handed, and
// reports scan results from a thread of its own, as the core does.
#pragma once

#include "base/KivBasTime.h"
#include "support/KivTestLogger.h"
#include "tcpd/frontends/ITcpdLineServerOwner.h"
#include "tcpd/frontends/TcpdKivHandler.h"
#include "tcpd/frontends/TcpdResult.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivtest {

// One report of the scan daemon as the core passes it on.
struct ScanReport {
    // Partial and Final go to AddScanResponse with object and detection; Finished goes to
    // SignalScanFinished and uses just result.
    enum Kind { Partial, Final, Finished } kind;
    std::string object;
    std::string detection;
    int result = 0;
};

// What the core answers; the test changes it between commands.
struct LineServerAnswers {
    int receiveSize = 4096;
    bool spamEnabled = true;
    int versionResult = KIV_OK;
    std::string uboVersion = "7.1.2";
    std::string spamVersion = "3.2.1";
    uint64_t spamTime = 0;
    int spamResult = KIV_OK;
    int updateResult = KIV_OK;
    // What CheckMailFile returns. A failure here ends the call before the session hears anything,
    // while mailResult below is what the session is told.
    int submitResult = KIV_OK;
    int mailResult = KIV_OK;
    // False accepts the mail but never signals its result to the session.
    bool mailAnswers = true;
    // Runs before a dropped mail's input is deleted.
    std::function<void()> beforeDrop;
    // A failure is returned by the scan calls, and no reports are replayed.
    int scanResult = KIV_OK;
    std::vector<ScanReport> reports;
};

class RecordingLineServerOwner : public ITcpdLineServerOwner {
public:
    // A std::thread destroyed while joinable ends the process, so each replay is joined before the
    // members go. The vector is walked without the lock: no scan may be started any more by then.
    ~RecordingLineServerOwner()
    {
        for (std::thread& thread : m_threads)
            thread.join();
    }

    // The server's thread reads the answers under the same lock.
    void Change(const std::function<void(LineServerAnswers&)>& change)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        // Runs with m_mutex held, which isn't recursive: a change that calls Calls or Called would
        // deadlock.
        change(m_answers);
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_calls;
    }
    // Compares whole records, arguments included: "update" can match, "mail" alone can't.
    bool Called(const std::string& call)
    {
        const std::vector<std::string> calls = Calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // What DeleteDroppedInput returned for the last dropped mail.
    int DropDeleted()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_dropDeleted;
    }

    KivBasLoggerBase* GetTypedLogger() override { return &typedLogger; }
    KivBasLoggerBase* GetTextLogger() override { return &textLogger; }
    int GetReceiveSize() override { return Answers().receiveSize; }
    bool IsSpamCheckingEnabled() override { return Answers().spamEnabled; }

    int GetProgramVersion(int& major, int& minor, int& build) override
    {
        // On a failure the three numbers stay untouched.
        const int result = Answers().versionResult;
        if (KIV_SUCCEEDED(result)) {
            major = 8;
            minor = 5;
            build = 123;
        }
        return result;
    }
    int GetUboVersion(KivBasStringBase<char>& version) override
    {
        // The temporary copy of the answers lives to the end of this statement, so c_str stays
        // valid during Assign.
        const int assigned = version.Assign(Answers().uboVersion.c_str());
        return KIV_FAILED(assigned) ? assigned : KIV_OK;
    }
    int GetUboDate(KivTimeStruct& date) override
    {
        date.year = 2026;
        date.month = KIV_DECEMBER;
        date.day = 1;
        return KIV_OK;
    }

    // As the core: the session learns the result before the call returns.
    int CheckMailFile(const KivBasStringBase<char>& inFile, const KivBasStringBase<char>& outFile,
                      KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, LineMailKind kind) override
    {
        // Recorded before the result is looked at, so a refused mail is listed too.
        Record("mail " + std::string(inFile.GetValue()) + " " + outFile.GetValue() + " " + std::to_string(kind));
        // A copy, so m_mutex is free while beforeDrop and the session run; beforeDrop may
        // therefore call Change or Calls.
        const LineServerAnswers answers = Answers();
        auto* session = dynamic_cast<TcpdKivHandler*>(handler.Get());
        if (KIV_FAILED(answers.submitResult) || session == nullptr)
            return KIV_FAILED(answers.submitResult) ? answers.submitResult : KIV_E_TCPD_FAILURE;
        if (answers.mailResult == KIV_I_TCPD_DROPPED) {
            if (answers.beforeDrop)
                answers.beforeDrop();
            // Called without the lock, which is then taken just to store the result. That happens
            // before SignalMailFinished, so a test that waits for the session's answer finds
            // DropDeleted up to date.
            const int deleted = session->DeleteDroppedInput();
            std::lock_guard<std::mutex> guard(m_mutex);
            m_dropDeleted = deleted;
        }
        if (answers.mailAnswers)
            session->SignalMailFinished(answers.mailResult);
        return answers.submitResult;
    }
    void RemoveHandlerMails(KivBasSmartPointer<KivBasSrvProtocolHandler>&) override { Record("remove"); }

    int ScanPaths(const char* const* paths, int count, KivBasSmartPointer<KivBasSrvProtocolHandler>& handler) override
    {
        // Only the first path is listed, so count must be at least 1: two paths /a and /b give
        // "paths 2 /a".
        Record("paths " + std::to_string(count) + " " + paths[0]);
        return Replay(handler);
    }
    int ScanFile(const char* path, const char* reportName,
                 KivBasSmartPointer<KivBasSrvProtocolHandler>& handler) override
    {
        Record("file " + std::string(path) + " " + reportName);
        return Replay(handler);
    }
    int GetSpamVersion(KivBasStringBase<char>& version, uint64_t& reloadTime) override
    {
        // Both outputs are set even when spamResult is a failure; a failed Assign takes precedence
        // over it.
        const LineServerAnswers answers = Answers();
        reloadTime = answers.spamTime;
        const int assigned = version.Assign(answers.spamVersion.c_str());
        return KIV_FAILED(assigned) ? assigned : answers.spamResult;
    }
    int UpdateSpamDatabase() override
    {
        Record("update");
        return Answers().updateResult;
    }

    TestLogger typedLogger{"KIV8.TCPD"};
    TestLogger textLogger{"KIV8.TCPD.TEXT"};

private:
    LineServerAnswers Answers()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_answers;
    }
    void Record(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_calls.push_back(call);
    }
    // The reports arrive from another thread, which holds the session as the
    // core's record does.
    int Replay(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler)
    {
        const LineServerAnswers answers = Answers();
        if (KIV_FAILED(answers.scanResult))
            return answers.scanResult;
        // Two sessions may start scans at once, and m_threads is shared between them.
        std::lock_guard<std::mutex> guard(m_mutex);
        // The answers are captured by value, so a later Change doesn't alter a replay under way.
        // The reports may reach the session before or after the scan call returns.
        m_threads.emplace_back([held = KivBasSmartPointer<KivBasSrvProtocolHandler>(handler), answers] {
            auto* session = dynamic_cast<TcpdKivHandler*>(held.Get());
            for (const ScanReport& report : answers.reports) {
                if (report.kind == ScanReport::Finished)
                    session->SignalScanFinished(report.result);
                else
                    session->AddScanResponse(report.detection.c_str(), report.object.c_str(),
                                             report.kind == ScanReport::Partial);
            }
        });
        return KIV_OK;
    }

    // Guards the members below; the destructor alone goes through m_threads without it.
    std::mutex m_mutex;
    LineServerAnswers m_answers;
    std::vector<std::string> m_calls;
    int m_dropDeleted = KIV_OK;
    std::vector<std::thread> m_threads;
};

}  // namespace kivtest
