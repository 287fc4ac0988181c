// Watchers and element callbacks for the store client's tests: each records
// what it is told as a line in a shared log ("<name> <event> <path>
// <content>"), which a test reads or awaits from any thread.
#pragma once

#include "base/comm/KivBasCommAssociativeMemoryCallbacks.h"
#include "base/comm/KivBasCommPhysicalConnections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivtest {

// Generous: events are awaited, never timed.
constexpr std::chrono::seconds kEventWait{60};

class EventLog {
public:
    void Add(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(line);
        m_threads.push_back(std::this_thread::get_id());
        m_changed.notify_all();
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    // Waits until the line has been logged count times; false when it never was.
    bool Await(const std::string& line, size_t count = 1)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kEventWait, [&] {
            return static_cast<size_t>(std::count(m_lines.begin(), m_lines.end(), line)) >= count;
        });
    }
    // The thread that logged the line first.
    std::thread::id ThreadOf(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = std::find(m_lines.begin(), m_lines.end(), line);
        return found == m_lines.end() ? std::thread::id() : m_threads[found - m_lines.begin()];
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
        m_threads.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    std::vector<std::thread::id> m_threads;
};

// The sub-key names of a key, joined by ",", "-" for none.
inline std::string SubKeys(const KivBasCommAssociativeMemoryKeyParameters& parameters)
{
    std::string names;
    const auto& keys = parameters.GetSubKeys();
    for (auto it = keys.Begin(); it != keys.End(); ++it)
        names += (names.empty() ? "" : ",") + std::string((*it).Key.GetValue());
    return names.empty() ? "-" : names;
}

// The whole content of a value as text.
inline std::string Content(IKivBasCommAssociativeMemoryValue& value)
{
    KivBasSeekableStream& stream = value.GetStream();
    long long size = 0;
    EXPECT_EQ(stream.GetSize(size), KIV_OK);
    std::string text(static_cast<size_t>(size), '\0');
    if (size > 0) {
        EXPECT_EQ(stream.Read(0, reinterpret_cast<unsigned char*>(text.data()), static_cast<unsigned int>(size)),
                  KIV_OK);
    }
    return text;
}

class RecordingKeyWatcher : public KivBasCommAssociativeMemoryKeyWatcherBase {
public:
    RecordingKeyWatcher(EventLog& log, std::string name) : m_log(log), m_name(std::move(name)) {}
    void OnKeyConnected(const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryKeyParameters& p) override
    {
        Log("connected", path, SubKeys(p));
    }
    void OnKeyDisconnected(const KivBasStringBase<char>& path) override { Log("disconnected", path, ""); }
    void OnKeyChanged(const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryKeyParameters& p) override
    {
        Log("changed", path, SubKeys(p));
    }
    // Runs inside the next callback, once.
    std::function<void()> during;

private:
    void Log(const char* event, const KivBasStringBase<char>& path, const std::string& content)
    {
        m_log.Add(m_name + " " + event + " " + path.GetValue() + (content.empty() ? "" : " " + content));
        if (during) {
            std::function<void()> once;
            once.swap(during);
            once();
        }
    }

    EventLog& m_log;
    std::string m_name;
};

class RecordingValueWatcher : public KivBasCommAssociativeMemoryValueWatcherBase {
public:
    RecordingValueWatcher(EventLog& log, std::string name) : m_log(log), m_name(std::move(name)) {}
    void OnValueConnected(const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryValueParameters&,
                          IKivBasCommAssociativeMemoryValue& value) override
    {
        Log("connected", path, "[" + Content(value) + "]", &value);
    }
    void OnValueDisconnected(const KivBasStringBase<char>& path) override { Log("disconnected", path, "", nullptr); }
    void OnValueChanged(const KivBasStringBase<char>& path, const KivBasCommAssociativeMemoryValueParameters&,
                        IKivBasCommAssociativeMemoryValue& value) override
    {
        Log("changed", path, "[" + Content(value) + "]", &value);
    }
    // Runs inside the next callback, once, with its value (null on a loss).
    std::function<void(IKivBasCommAssociativeMemoryValue*)> during;

private:
    void Log(const char* event, const KivBasStringBase<char>& path, const std::string& content,
             IKivBasCommAssociativeMemoryValue* value)
    {
        m_log.Add(m_name + " " + event + " " + path.GetValue() + (content.empty() ? "" : " " + content));
        if (during) {
            std::function<void(IKivBasCommAssociativeMemoryValue*)> once;
            once.swap(during);
            once(value);
        }
    }

    EventLog& m_log;
    std::string m_name;
};

// An element's connection callback: "<name> established" or "<name> closed".
class RecordingElement : public detail::KivBasCommAssociativeMemoryConnectionUpdateCallback {
public:
    using Connection = KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>;

    RecordingElement(EventLog& log, std::string name) : m_log(log), m_name(std::move(name)) {}
    void ConnectionClosed() override { m_log.Add(m_name + " closed"); }
    void ConnectionEstablished(const Connection& connection) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connection = connection;
        }
        m_log.Add(m_name + " established");
    }
    // The connection it was last told of.
    Connection LastConnection()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_connection;
    }

private:
    EventLog& m_log;
    std::string m_name;
    std::mutex m_mutex;
    Connection m_connection;
};

}  // namespace kivtest
