// The reply table of the line servers.
#include "tcpd/frontends/TcpdReplies.h"

#include "tcpd/frontends/ITcpdLineServerOwner.h"
#include "tcpd/frontends/TcpdTextLog.h"
#include "base/daemon/KivBasLogLevel.h"

#include <cstdio>

namespace detail {
namespace {

// A reply id is the index of its row, so the rows must keep the order of TcpdReplyId: row 13, for
// example, is TCPD_REPLY_LOCAL_ERROR. The compiler rejects a surplus row, but it reports neither
// swapped rows nor a forgotten one, which would leave the last row with a null text and length 0.
constexpr TcpdReply REPLIES[TCPD_REPLY_COUNT] = {
    TcpdMakeFixedText("200 ok\r\n"),
    TcpdMakeFixedText("210 message processing was ok\r\n"),
    TcpdMakeFixedText("211 message was dropped\r\n"),
    TcpdMakeFixedText("221 closing connection\r\n"),
    TcpdMakeFixedText("250 ok\r\n"),
    TcpdMakeFixedText("250 reset state\r\n"),
    TcpdMakeFixedText("250 rules updated\r\n"),
    TcpdMakeFixedText("250 rules reloaded\r\n"),
    TcpdMakeFixedText("250 message dropped\r\n"),
    TcpdMakeFixedText("354 end data with <CR><LF>.<CR><LF>\r\n"),
    TcpdMakeFixedText("404 file not found\r\n"),
    TcpdMakeFixedText("451 unable to set up internal message buffer\r\n"),
    TcpdMakeFixedText("451 timeout\r\n"),
    TcpdMakeFixedText("451 requested action aborted: local error in processing\r\n"),
    TcpdMakeFixedText("451 temporary failure, please try again later\r\n"),
    TcpdMakeFixedText("452 too many recipients\r\n"),
    TcpdMakeFixedText("500 command unrecognized\r\n"),
    TcpdMakeFixedText("500 line too long\r\n"),
    TcpdMakeFixedText("500 scan or antispam engine not present\r\n"),
    TcpdMakeFixedText("500 no version info available\r\n"),
    TcpdMakeFixedText("501 malformatted address\r\n"),
    TcpdMakeFixedText("501 helo requires domain address\r\n"),
    TcpdMakeFixedText("501 syntax error in arguments\r\n"),
    TcpdMakeFixedText("502 command not implemented\r\n"),
    TcpdMakeFixedText("502 command is obsolete\r\n"),
    TcpdMakeFixedText("503 helo missing\r\n"),
    TcpdMakeFixedText("503 helo already specified\r\n"),
    TcpdMakeFixedText("503 need MAIL before RCPT\r\n"),
    TcpdMakeFixedText("503 need RCPT before DATA\r\n"),
    TcpdMakeFixedText("503 sender already specified\r\n"),
    TcpdMakeFixedText("503 message processing error\r\n"),
    TcpdMakeFixedText("555 garbage not permitted\r\n"),
};

// Room for the greeting: its fixed text, three numbers, the date and a
// database version of up to MAX_DATABASE_VERSION characters.
constexpr unsigned int MAX_DATABASE_VERSION = 256;
// The fixed text takes 100 bytes. A server name of 4, six numbers of at most 11 characters each
// and a database version of 256 bring the total to 426, plus the final NUL. A longer format string
// or server name has to be weighed against this.
constexpr unsigned int GREETING_CAPACITY = 512;

}  // namespace
}  // namespace detail

const TcpdReply& TcpdGetReply(int id)
{
    // Both ends are checked because id is a signed int: -1 and 32 each give row 13. The returned
    // row is static, so callers may keep the reference.
    if (id < 0 || id >= TCPD_REPLY_COUNT)
        return detail::REPLIES[TCPD_REPLY_LOCAL_ERROR];
    return detail::REPLIES[id];
}

// Failures of the owner never end the function: all three queries run, and each failing one is
// replaced by its default. If the program version succeeds but the database version and the date
// both fail, the greeting is still built and versionResult holds the database version's error.
int TcpdFormatGreeting(ITcpdLineServerOwner& owner, const char* serverName, KivBasStringBase<char>& greeting,
                       int& versionResult)
{
    int major = 0;
    int minor = 0;
    int build = 0;
    KivBasStringBase<char> database;
    KivTimeStruct date;
    versionResult = owner.GetProgramVersion(major, minor, build);
    if (KIV_FAILED(versionResult)) {
        // The three numbers are reset together, so a query that failed after filling some of them
        // leaves no partial version in the greeting.
        major = minor = build = 0;
    }
    int result = owner.GetUboVersion(database);
    if (KIV_FAILED(result)) {
        database.Clear();
        // An earlier failure is kept; only a success may be overwritten.
        if (KIV_SUCCEEDED(versionResult))
            versionResult = result;
    }
    result = owner.GetUboDate(date);
    if (KIV_FAILED(result)) {
        date = KivTimeStruct();
        if (KIV_SUCCEEDED(versionResult))
            versionResult = result;
    }
    char text[detail::GREETING_CAPACITY];
    // The precision in %.*s cuts the database version to 256 characters, so an overlong one is
    // shortened instead of failing the greeting.
    const int length = std::snprintf(text, sizeof text,
                                     "220-KIV daemon mode scanner (%s)\r\n220-Program version %d.%d.%d\r\n"
                                     "220-Virus Database: Version %.*s %d-%02d-%02d\r\n220 Ready\r\n",
                                     serverName, major, minor, build, static_cast<int>(detail::MAX_DATABASE_VERSION),
                                     database.GetValue(), date.year, static_cast<int>(date.month), date.day);
    // snprintf returns the length the whole text needs, without the NUL: 511 still fits, while 512
    // means the text was cut. A cut greeting would lack its closing "220 Ready" line, so it is
    // refused and the caller's string stays untouched.
    if (length < 0 || static_cast<unsigned int>(length) >= sizeof text)
        return KIV_E_BUFFER_TOO_SMALL;
    return greeting.Assign(text, static_cast<unsigned int>(length));
}

// Keeps two outcomes apart: a missing version is only logged and does not change the return value,
// while a text that could not be built is both logged and returned. assignFailureText is passed as
// the format string, so it must suit the single unsigned int argument.
int TcpdBuildGreeting(ITcpdLineServerOwner& owner, const char* serverName, KivBasStringBase<char>& greeting,
                      const TcpdTextLog& log, const char* assignFailureText)
{
    int versionResult = KIV_OK;
    const int result = TcpdFormatGreeting(owner, serverName, greeting, versionResult);
    if (KIV_FAILED(versionResult))
        log.Write(KIV_LOG_LEVEL_WARN, __LINE__,
                  "Obtaining version info failed. Welcome message may show incorrect info. Error code: 0x%x",
                  static_cast<unsigned int>(versionResult));
    if (KIV_FAILED(result))
        log.Write(KIV_LOG_LEVEL_ERROR, __LINE__,
                  result == KIV_E_BUFFER_TOO_SMALL ? "Failed to create welcome message. Error code: 0x%x."
                                                   : assignFailureText,
                  static_cast<unsigned int>(result));
    return result;
}
