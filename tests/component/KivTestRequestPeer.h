// The python3 server of the request/response tests' protocol on a pipe of a
// temporary installation, driven line by line.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/KivBasSrvConnectionTestSupport.h"
#include "server/KivBasSrvTestSupport.h"
#include "support/KivTestChild.h"
#include "support/KivTestEvents.h"

namespace kivtest {

inline const char* const kRequestPipe = "kiv-rr-test";

// The peer's commands and lines are those of kiv_request_peer.py.
class RequestPeer {
public:
    RequestPeer() : m_program({KIV_PYTHON3, KIV_REQUEST_PEER, PipePath(kRequestPipe)})
    {
        EXPECT_TRUE(m_program.Started());
        EXPECT_EQ(m_program.ReadLine(), "READY");
    }
    ~RequestPeer()
    {
        m_program.WriteLine("quit");
        EXPECT_EQ(m_program.Wait(), 0);
    }

    void Command(const std::string& command) { EXPECT_TRUE(m_program.WriteLine(command)); }
    // Takes the next connection and agrees on version 1, which it offers.
    void AcceptAndAgree()
    {
        Command("accept");
        Command("hello 1");
        EXPECT_EQ(Line(), "HELLO KIVRRTEST 1");
        EXPECT_EQ(Line(), "AGREED 1");
    }
    std::string Line() { return m_program.ReadLine(); }
    // The command's lines up to and including the first that starts with last.
    std::vector<std::string> Run(const std::string& command, const std::string& last)
    {
        Command(command);
        std::vector<std::string> lines;
        for (;;) {
            lines.push_back(Line());
            if (lines.back().rfind(last, 0) == 0 || lines.back().empty())
                return lines;
        }
    }

private:
    Program m_program;
};

}  // namespace kivtest
