// Helpers of the server framework's tests: a pipe that closes itself, a
// one-way signal between threads with a bounded wait (so that a broken wake-up
// fails the test instead of hanging it), and a poll loop run on its own thread.
#pragma once

#include "base/server/KivBasSrvEventManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kivtest {

// How long a test waits for something that must happen before it calls it a
// failure; never a measurement.
constexpr std::chrono::seconds kSignalBound{60};

// Memory ran out: the framework's own code, or ENOMEM's code from the lock
// layer, whose waits allocate too.
inline bool IsOutOfMemory(int result)
{
    return result == KIV_E_OUT_OF_MEMORY || result == KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOMEM);
}

class Pipe {
public:
    Pipe()
    {
        int ends[2] = {-1, -1};
        if (pipe2(ends, O_CLOEXEC) == 0) {
            readEnd = ends[0];
            writeEnd = ends[1];
        }
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe()
    {
        CloseRead();
        CloseWrite();
    }

    bool WriteByte() const
    {
        const char byte = 'x';
        return write(writeEnd, &byte, 1) == 1;
    }
    void Drain() const
    {
        const int flags = fcntl(readEnd, F_GETFL);
        fcntl(readEnd, F_SETFL, flags | O_NONBLOCK);
        char chunk[64];
        while (read(readEnd, chunk, sizeof chunk) > 0) {
        }
        fcntl(readEnd, F_SETFL, flags);
    }
    void CloseRead()
    {
        if (readEnd >= 0)
            close(readEnd);
        readEnd = -1;
    }
    void CloseWrite()
    {
        if (writeEnd >= 0)
            close(writeEnd);
        writeEnd = -1;
    }

    int readEnd = -1;
    int writeEnd = -1;
};

// Counts notifications; a waiter asks for a count to be reached.
class Signal {
public:
    void Notify()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        ++m_count;
        m_changed.notify_all();
    }
    bool WaitFor(unsigned int count = 1)
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        return m_changed.wait_for(guard, kSignalBound, [&] { return m_count >= count; });
    }
    unsigned int Count()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned int m_count = 0;
};

// Runs the manager's loop on a thread of its own; the destructor cancels the
// loop and joins the thread.
class LoopThread {
public:
    explicit LoopThread(KivBasSrvEventManager& manager) : m_manager(manager)
    {
        m_thread = std::thread([this] { m_result = m_manager.Run(); });
        m_id = m_thread.get_id();
    }
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;
    ~LoopThread() { Stop(); }

    int Stop()
    {
        if (m_thread.joinable()) {
            m_manager.Cancel();
            m_thread.join();
            m_manager.Cleanup();
        }
        return m_result;
    }
    // The loop thread's id, also after Stop.
    std::thread::id Id() const { return m_id; }

private:
    KivBasSrvEventManager& m_manager;
    std::thread m_thread;
    std::thread::id m_id;
    int m_result = KIV_OK;
};

// A handler whose start call (Handle with null) runs a function on the loop.
template <class F>
class OnLoop : public KivBasSrvEventHandler {
public:
    explicit OnLoop(F function) : m_function(function) {}
    int Handle(KivBasSrvEvent* event) override
    {
        if (event == nullptr)
            m_function();
        return KIV_OK;
    }

private:
    F m_function;
};

// Runs function on the manager's loop thread and waits until it has run.
template <class F>
bool RunOnLoop(KivBasSrvEventManager& manager, F function)
{
    Signal done;
    auto body = [&] {
        function();
        done.Notify();
    };
    OnLoop<decltype(body)> handler(body);
    if (manager.RegisterEventHandler(&handler) < 0)
        return false;
    return done.WaitFor();
}

}  // namespace kivtest
