// A private Postfix instance in front of kivtcpd for the end-to-end tests:
// its folders in a temporary folder, its main.cf and master.cf filled in from
// the templates in tests/e2e/postfix/, its commands run on that instance, and
// its stop at the end. Postfix starts only as root; the tests skip otherwise.
#pragma once

#include "KivTcpdSinkRun.h"

#include <pwd.h>

namespace kivtest {

constexpr const char* kPostfix = "/usr/sbin/postfix";
constexpr const char* kPostqueue = "/usr/sbin/postqueue";
constexpr const char* kPostconf = "/usr/sbin/postconf";
// The account Postfix's services run as; they write their data folder.
constexpr const char* kMailOwner = "postfix";
// The private instance's lines that every road shares.
constexpr const char* kInstanceMain = "instance-main.cf";
constexpr const char* kInstanceMaster = "instance-master.cf";

// The text with each "@NAME@" replaced by its value.
inline std::string Filled(const std::string& text, const std::vector<Setting>& values)
{
    std::string filled = text;
    for (const Setting& value : values) {
        const std::string placeholder = "@" + value.name + "@";
        for (auto at = filled.find(placeholder); at != std::string::npos; at = filled.find(placeholder, at))
            filled.replace(at, placeholder.size(), value.value);
    }
    return filled;
}

class TcpdPostfixRun : public TcpdSink {
protected:
    void SetUp() override
    {
        if (getuid() != 0)
            GTEST_SKIP() << "Postfix starts only as root";
        TcpdSink::SetUp();
        ASSERT_TRUE(postfix.Ok());
        // Postfix's services, under their own account, reach their folders.
        ASSERT_EQ(chmod(postfix.Path().c_str(), 0755), 0);
        for (const char* folder : {"conf", "queue", "data"})
            ASSERT_EQ(mkdir((postfix / folder).c_str(), 0755), 0) << folder;
        const passwd* owner = getpwnam(kMailOwner);
        ASSERT_NE(owner, nullptr);
        ASSERT_EQ(chown((postfix / "data").c_str(), owner->pw_uid, static_cast<gid_t>(-1)), 0);
    }
    void TearDown() override
    {
        if (IsSkipped())
            return;
        if (postfixStarted) {
            EXPECT_EQ(PostfixTool(kPostfix, {"stop"}).first, 0);
            const auto end = std::chrono::steady_clock::now() + kRecordBound;
            while (PostfixTool(kPostfix, {"status"}).first == 0 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(kRecordPoll);
            EXPECT_NE(PostfixTool(kPostfix, {"status"}).first, 0) << "Postfix still runs";
        }
        TcpdSink::TearDown();
        if (HasFailure())
            std::cout << "Postfix's log:\n" << ReadFile(postfix / "maillog");
    }

    // One of Postfix's commands on the test's instance: its exit status and
    // what it printed.
    std::pair<int, std::string> PostfixTool(const char* tool, const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{tool, "-c", postfix / "conf"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Program program(argv);
        EXPECT_TRUE(program.Started()) << tool;
        std::string output;
        for (std::string line = program.ReadLine(); !line.empty(); line = program.ReadLine())
            output += line + "\n";
        return {program.Wait(), output};
    }

    // Writes main.cf and master.cf, each the instance's template followed by
    // the road's (none for master.cf when empty), with the values given and
    // the instance's own filled in.
    void WritePostfixConfiguration(const std::string& roadMain, const std::string& roadMaster,
                                   const std::vector<Setting>& values)
    {
        std::vector<Setting> all{{"FOLDER", postfix.Path()}, {"SMTPD_PORT", smtpdPort}, {"SINK_PORT", sinkPort}};
        all.insert(all.end(), values.begin(), values.end());
        const std::vector<std::pair<std::string, std::vector<std::string>>> files{
            {"main.cf", {kInstanceMain, roadMain}}, {"master.cf", {kInstanceMaster, roadMaster}}};
        for (const auto& [file, templates] : files) {
            std::string text;
            for (const std::string& name : templates)
                if (!name.empty())
                    text += ReadFile(std::string(KIV_POSTFIX_TEMPLATES) + "/" + name);
            std::ofstream(postfix / ("conf/" + file)) << Filled(text, all);
        }
    }

    // Starts Postfix on the configuration written.
    void StartPostfix()
    {
        const auto [status, output] = PostfixTool(kPostfix, {"start"});
        ASSERT_EQ(status, 0) << output << ReadFile(postfix / "maillog");
        postfixStarted = true;
    }

    // Postfix's queue, one line per mail (postqueue's JSON lines); false
    // when it could not be listed.
    bool ReadQueue(std::vector<std::string>& entries)
    {
        const auto [status, output] = PostfixTool(kPostqueue, {"-j"});
        entries = Lines(output);
        return status == 0;
    }

    // Awaits Postfix's queue being empty: every mail it took is delivered
    // or gone.
    bool QueueEmpties()
    {
        const auto end = std::chrono::steady_clock::now() + kRecordBound;
        for (;;) {
            std::vector<std::string> entries;
            if (ReadQueue(entries) && entries.empty())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(kRecordPoll);
        }
    }

    TempFolder postfix;
    bool postfixStarted = false;
    const std::string smtpdPort = std::to_string(FreeLocalPort());
};

}  // namespace kivtest
