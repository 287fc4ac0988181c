// A thread-safe record of the events a handler saw on its loop thread, in
// order, with a bounded wait for a count of them.
#pragma once

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "server/KivBasSrvTestSupport.h"

namespace kivtest {

class Events {
public:
    void Add(const std::string& text)
    {
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_texts.push_back(text);
        }
        m_signal.Notify();
    }
    bool WaitFor(unsigned int count) { return m_signal.WaitFor(count); }
    // Waits, each step within WaitFor's bound, until the text is among them.
    bool WaitForText(const std::string& text)
    {
        for (;;) {
            const std::vector<std::string> texts = Texts();
            if (std::find(texts.begin(), texts.end(), text) != texts.end())
                return true;
            if (!WaitFor(static_cast<unsigned int>(texts.size()) + 1))
                return false;
        }
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_texts;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_texts;
    Signal m_signal;
};

// A result code as eight lower-case hexadecimal digits.
inline std::string CodeText(int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned int>(code));
    return text;
}

}  // namespace kivtest
