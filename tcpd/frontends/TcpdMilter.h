// The milter front end: registers the filter "kivdmilter" with libmilter,
// opens its socket, runs libmilter's main loop on a thread of its own and
// submits every mail an MTA passes through it to the daemon core.
#pragma once

#include <atomic>

#include "base/KivBasStringBase.h"
#include "base/KivBasThread.h"
#include "tcpd/frontends/ITcpdMilterOwner.h"
#include "tcpd/frontends/TcpdResult.h"

inline const char* const KIV_LOG_SOURCE_MILTER = "KIV8.TCPD.MILTER";

class TcpdMilterConnection;
struct smfi_str;

namespace detail {
struct TcpdMilterCallbacks;
}

// Each MTA connection streams its mails into a record of its own (a mail
// file, an envelope file, the recipients); at the end of a message the mail
// file goes to the owner's check, and the outcome becomes the milter's reply:
// continue (after the owner's changes), discard for a dropped mail, temporary
// failure whenever the mail could not be collected or checked.
//
// libmilter's state is the process's, and its loop does not run again once
// it has ended: one TcpdMilter per process, initialised and started once.
//
// libmilter's own thread takes SIGHUP, SIGTERM and SIGINT when they are
// blocked on every other thread, and ends its main loop for each of them. An
// end of the loop that Stop did not ask for is logged at ERROR and stops the
// daemon through its owner: so a SIGHUP that libmilter takes stops the daemon
// rather than reloading it.
class TcpdMilter : public KivBasThread {
public:
    // Stop's wait for the main loop, which looks at its stop flag only between
    // waits for the MTA.
    static constexpr int STOP_WAIT_MS = 30000;

    // owner is not owned and outlives the milter.
    explicit TcpdMilter(ITcpdMilterOwner* owner);
    // Stops the milter first.
    ~TcpdMilter() override;

    // Registers the filter and opens the socket: KIV_E_TCPD_FAILURE without a
    // socket, KIV_E_TCPD_MILTER_SOCKET for a socket libmilter cannot take or
    // open, KIV_E_TCPD_MILTER_REGISTER when the registration fails. A "local:"
    // socket left by an earlier run is removed first; another file of that
    // name is kept (and the socket then does not open).
    int Initialize();
    // Starts the thread of the main loop; KIV_E_TCPD_WRONG_STATE when not initialised.
    int Start();
    // Ends the main loop, waits for the thread and gives libmilter up: the wait's
    // result; 0 at once when not initialised.
    int Stop();

    // Runs libmilter's main loop: 0, or KIV_E_TCPD_NO_RESULT when it failed.
    int ThreadProcedure() override;

private:
    friend struct detail::TcpdMilterCallbacks;

    // The end of a message: submits the collected mail and applies a
    // rewritten body; libmilter's answer.
    int EndOfMessage(smfi_str* context, TcpdMilterConnection& connection);
    // Removes the owner's output file; one that was never written is no failure.
    void DeleteOutput(const KivBasStringBase<char>& path);

    ITcpdMilterOwner* m_owner;
    KivBasLoggerBase* m_logger = nullptr;
    bool m_initialized = false;
    // libmilter takes the socket text as a writable string.
    KivBasStringBase<char> m_socket;
    // Set by Stop before it ends the loop: an end without it was not asked for.
    std::atomic<bool> m_stopping{false};
};
