// Gates that hold work items on the threads that run them until the test opens
// them: the order in which items entered, how many were inside at once, and
// bounded waits for an item to enter (a lost item fails instead of hanging).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

namespace kivtest {

class Gates {
public:
    // How long anything is awaited before the test calls it lost; never a measurement.
    static constexpr std::chrono::seconds kBound{60};

    // On the item's thread: enters, then waits until its gate (or every gate)
    // opens. False when the bound ran out.
    bool Pass(int key)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered.push_back(key);
        ++m_inside;
        m_mostInside = m_inside > m_mostInside ? m_inside : m_mostInside;
        m_changed.notify_all();
        return m_changed.wait_for(lock, kBound, [&] { return m_allOpen || m_open.count(key) != 0; });
    }
    // On the item's thread when its work is done.
    void Leave()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_inside;
        m_changed.notify_all();
    }

    void Open(int key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open.insert(key);
        m_changed.notify_all();
    }
    // Every gate, also of items still to come.
    void OpenAll()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_allOpen = true;
        m_changed.notify_all();
    }

    bool AwaitEntered(int key)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kBound, [&] { return HasEntered(key); });
    }
    bool Entered(int key)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return HasEntered(key);
    }
    std::vector<int> EnteredOrder()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entered;
    }
    // The most items inside at one time.
    int MostInside()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_mostInside;
    }

private:
    bool HasEntered(int key) const
    {
        for (int entered : m_entered) {
            if (entered == key) {
                return true;
            }
        }
        return false;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<int> m_entered;
    std::set<int> m_open;
    bool m_allOpen = false;
    int m_inside = 0;
    int m_mostInside = 0;
};

}  // namespace kivtest
