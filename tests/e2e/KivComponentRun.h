// The end-to-end set-up of the component tests: a fresh installation folder
// (with the dump-tool stand-in in its bin folder), the watchdog stand-in
// serving the store root with the component "Test", the test component
// program, and the python3 command client on the component's channels.
#pragma once

#include "base/comm/Kiv8CommRootConnectionParameters.h"
#include "component/KivConfigWatcher.h"
#include "server/KivBasSrvConnectionTestSupport.h"
#include "server/KivBasSrvTestSupport.h"
#include "support/KivTestChild.h"
#include "support/KivTestPython.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kivtest {

// The waits of the test component, short enough for a test that expects one
// to run out.
constexpr const char* kComponentWaitMs = "3000";
// What the watchdog stand-in answers to RunUpdate in these tests.
constexpr int kRunUpdateResult = static_cast<int>(0xE0019309u);

inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line))
        lines.push_back(line);
    return lines;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// The texts of one logger's messages in the log stand-in's file (of one
// level, or of all).
inline std::vector<std::string> LoggedMessages(const std::string& file, const std::string& logger,
                                               const std::string& level = "")
{
    std::vector<std::string> messages;
    const std::string prefix = "message " + logger + " " + level;
    for (const std::string& line : Lines(ReadFile(file))) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        // Level and source:line come before the text.
        std::string::size_type text = line.find(' ', prefix.size());
        text = text == std::string::npos ? text : line.find(' ', text + 1);
        if (text != std::string::npos)
            messages.push_back(line.substr(text + 1));
    }
    return messages;
}

// The whole lines of the log file at the level, of every logger and source,
// plain messages and typed records alike.
inline std::vector<std::string> LoggedRecords(const std::string& file, const std::string& level)
{
    std::vector<std::string> records;
    for (const std::string& line : Lines(ReadFile(file))) {
        std::istringstream fields(line);
        std::string kind, logger, recordLevel;
        fields >> kind >> logger >> recordLevel;
        if (recordLevel == level)
            records.push_back(line);
    }
    return records;
}

// Records what the store holds under the watched paths, as "<leaf>=<value>":
// texts for the values whose names end in "Text", 32-bit numbers for the rest.
class ValueRecorder : public KivConfigWatcher {
public:
    explicit ValueRecorder(KivBasCommAssociativeMemory* store) : KivConfigWatcher(store, false) {}
    ~ValueRecorder() { UnwatchAll(); }

    int OnConfigValueChanged(const KivBasStringBase<char>& path, IKivBasCommAssociativeMemoryValue& value) override
    {
        std::string leaf = path.GetValue();
        leaf = leaf.substr(leaf.rfind('/') + 1);
        std::string content;
        if (leaf.size() > 4 && leaf.compare(leaf.size() - 4, 4, "Text") == 0) {
            KivBasStringBase<char> text;
            if (KIV_FAILED(value.GetStringValue(text)))
                return KIV_OK;
            content = text.GetValue();
        } else {
            int number = 0;
            // An empty value (not written yet) has no number.
            if (KIV_FAILED(value.GetInt32Value(number)))
                return KIV_OK;
            content = std::to_string(number);
        }
        std::lock_guard<std::mutex> guard(m_mutex);
        m_records.push_back(leaf + "=" + content);
        m_changed.notify_all();
        return KIV_OK;
    }

    // Waits (within a generous bound) until the record has been seen.
    bool WaitFor(const std::string& record)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, std::chrono::seconds(60), [&] {
            return std::find(m_records.begin(), m_records.end(), record) != m_records.end();
        });
    }
    std::vector<std::string> Records()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_records;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_records;
};

// Tells when the store has reached a key, so that an element under it
// connects at once.
class KeyConnection : public KivBasCommAssociativeMemoryKeyWatcherBase {
public:
    void OnKeyConnected(const KivBasStringBase<char>&, const KivBasCommAssociativeMemoryKeyParameters&) override
    {
        connected.Notify();
    }
    Signal connected;
};

class ComponentRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(installation.folder.Ok());
        ASSERT_EQ(mkdir((installation.folder / "bin").c_str(), 0700), 0);
        ASSERT_EQ(symlink(KIV_DUMP_STAND_IN, (installation.folder / "bin/kivdump").c_str()), 0);
        StartWatchdog();
    }
    void TearDown() override
    {
        store.Destroy();
        if (component) {
            component->Signal(SIGTERM);
            component->Wait();
        }
        ASSERT_TRUE(watchdog->Signal(SIGTERM));
        EXPECT_EQ(watchdog->Wait(), 0);
    }

    void StartWatchdog()
    {
        char result[16];
        std::snprintf(result, sizeof(result), "0x%08x", static_cast<unsigned int>(runUpdateResult));
        std::vector<std::string> argv{KIV_WATCHDOG, "-r", result, "-o", WatchdogRecord()};
        argv.insert(argv.end(), watchdogOptions.begin(), watchdogOptions.end());
        argv.insert(argv.end(), watchedComponents.begin(), watchedComponents.end());
        watchdog = std::make_unique<Program>(argv);
        ASSERT_TRUE(watchdog->Started());
        ASSERT_EQ(watchdog->ReadLine(), "READY");
    }

    // Starts the test component; with ready, reads up to its "READY" and
    // takes the names of its two channels' pipes.
    void StartComponent(bool ready = true, const std::vector<std::string>& options = {})
    {
        std::vector<std::string> argv{KIV_TEST_COMPONENT, "-t", kComponentWaitMs};
        argv.insert(argv.end(), options.begin(), options.end());
        component = std::make_unique<Program>(argv);
        ASSERT_TRUE(component->Started());
        if (ready)
            ReadUntil("READY");
    }

    // Reads the component's output up to the first line that begins with
    // prefix, noting the channel names on the way; the line, or empty at the
    // end of the output.
    std::string ReadUntil(const std::string& prefix)
    {
        for (;;) {
            const std::string line = component->ReadLine();
            output.push_back(line);
            if (line.empty())
                return line;
            if (line.rfind("COMMAND ", 0) == 0)
                commandPipe = installation.RunFolder() + "/" + line.substr(8);
            if (line.rfind("UNSECURED ", 0) == 0)
                unsecuredPipe = installation.RunFolder() + "/" + line.substr(10);
            if (line.rfind("PID ", 0) == 0)
                componentPid = line.substr(4);
            if (line.rfind(prefix, 0) == 0)
                return line;
            EXPECT_NE(line.rfind("FAILED", 0), 0u) << line;
        }
    }

    // Reads the rest of the component's output; its exit status.
    int EndOfComponent()
    {
        for (std::string line = component->ReadLine(); !line.empty(); line = component->ReadLine())
            output.push_back(line);
        return component->Wait();
    }
    bool Printed(const std::string& line) const
    {
        return std::find(output.begin(), output.end(), line) != output.end();
    }

    // Runs the python3 command client: its output lines.
    std::vector<std::string> Command(const std::string& pipe, const std::vector<std::string>& actions,
                                     const std::vector<std::string>& options = {})
    {
        std::vector<std::string> arguments = options;
        arguments.push_back(pipe);
        arguments.insert(arguments.end(), actions.begin(), actions.end());
        std::string text;
        EXPECT_EQ(RunPythonScript(KIV_PYTHON3, KIV_COMMAND_CLIENT_PY, arguments, text), 0) << text;
        return Lines(text);
    }

    std::string WatchdogRecord() const { return installation.folder / "watchdog.txt"; }

    // A store client of this process, connected to the watchdog's root.
    void ConnectStore()
    {
        const KivBasCommConnectionParameters* root = Kiv8CommRootConnectionParameters::GetConnectionParameters();
        ASSERT_NE(root, nullptr);
        ASSERT_EQ(store.Initialize(*root), KIV_OK);
    }

    // The components whose keys the watchdog serves; a fixture changes them
    // in its constructor.
    std::vector<std::string> watchedComponents{"Test"};
    // What the watchdog answers to RunUpdate; a fixture may change it in its
    // constructor.
    int runUpdateResult = kRunUpdateResult;
    // Further options of the watchdog, set likewise.
    std::vector<std::string> watchdogOptions;
    InstallationFolder installation;
    KivBasCommAssociativeMemory store;
    std::unique_ptr<Program> watchdog;
    std::unique_ptr<Program> component;
    std::vector<std::string> output;
    std::string commandPipe;
    std::string unsecuredPipe;
    std::string componentPid;
};

}  // namespace kivtest
