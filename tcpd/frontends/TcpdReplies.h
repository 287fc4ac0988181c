// The fixed replies of the two line servers (SMTP proxy and scan port): one
// table indexed by reply id, each text ending in CR LF and sent unchanged.
#pragma once

#include "base/KivBasStringBase.h"

class ITcpdLineServerOwner;
struct TcpdTextLog;

enum TcpdReplyId : int {
    TCPD_REPLY_SCAN_CLEAN = 0,
    TCPD_REPLY_MAIL_PROCESSED = 1,
    TCPD_REPLY_MAIL_DROPPED = 2,
    TCPD_REPLY_CLOSING = 3,
    TCPD_REPLY_OK = 4,
    TCPD_REPLY_RESET = 5,
    TCPD_REPLY_RULES_UPDATED = 6,
    TCPD_REPLY_RULES_RELOADED = 7,
    TCPD_REPLY_MESSAGE_DROPPED = 8,
    TCPD_REPLY_START_DATA = 9,
    TCPD_REPLY_FILE_NOT_FOUND = 10,
    TCPD_REPLY_NO_MESSAGE_BUFFER = 11,
    TCPD_REPLY_TIMEOUT = 12,
    TCPD_REPLY_LOCAL_ERROR = 13,
    TCPD_REPLY_TRY_LATER = 14,
    TCPD_REPLY_TOO_MANY_RECIPIENTS = 15,
    TCPD_REPLY_UNRECOGNIZED = 16,
    TCPD_REPLY_LINE_TOO_LONG = 17,
    TCPD_REPLY_NO_ENGINE = 18,
    TCPD_REPLY_NO_VERSION = 19,
    TCPD_REPLY_BAD_ADDRESS = 20,
    TCPD_REPLY_HELO_NEEDS_DOMAIN = 21,
    TCPD_REPLY_BAD_ARGUMENTS = 22,
    TCPD_REPLY_NOT_IMPLEMENTED = 23,
    TCPD_REPLY_OBSOLETE = 24,
    TCPD_REPLY_HELO_MISSING = 25,
    TCPD_REPLY_HELO_REPEATED = 26,
    TCPD_REPLY_NEED_MAIL = 27,
    TCPD_REPLY_NEED_RCPT = 28,
    TCPD_REPLY_SENDER_REPEATED = 29,
    TCPD_REPLY_PROCESSING_ERROR = 30,
    TCPD_REPLY_GARBAGE = 31,
    TCPD_REPLY_COUNT = 32,
};

// A fixed text of the line servers (a reply or a keyword) and its length.
struct TcpdFixedText {
    const char* text;
    // Bytes of text, a final CR LF included.
    unsigned int length;
};

template <unsigned int N>
constexpr TcpdFixedText TcpdMakeFixedText(const char (&text)[N])
{
    return TcpdFixedText{text, N - 1};
}

using TcpdReply = TcpdFixedText;

// The row of id; an id outside the table gives the "local error" row, so a
// caller's mistake never sends nothing.
const TcpdReply& TcpdGetReply(int id);

// The SMTP answer to an infected mail: the one final reply the table lacks.
inline constexpr char TCPD_SMTP_INFECTED_REPLY[] = "250 File infected\r\n";

// The greeting of a line server, serverName being "SMTP" or "KIV": program
// version, virus-database version and date. A version the owner cannot give
// shows as zeros, an empty text or 1970-01-01, and versionResult holds the
// first such failure (0 when none). Returns the failure to build the text.
int TcpdFormatGreeting(ITcpdLineServerOwner& owner, const char* serverName, KivBasStringBase<char>& greeting,
                       int& versionResult);
// TcpdFormatGreeting with its outcome logged: a missing version as a warning,
// a failure as an error (assignFailureText: the server's own wording for a
// failure other than a text too long).
int TcpdBuildGreeting(ITcpdLineServerOwner& owner, const char* serverName, KivBasStringBase<char>& greeting,
                      const TcpdTextLog& log, const char* assignFailureText);
