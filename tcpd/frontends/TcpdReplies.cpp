// The reply table of the line servers.
#include "tcpd/frontends/TcpdReplies.h"

#include "tcpd/frontends/ITcpdLineServerOwner.h"

#include <cstdio>

namespace detail {
namespace {

template <unsigned int N>
constexpr TcpdReply Row(const char (&text)[N])
{
    return TcpdReply{text, N - 1};
}

constexpr TcpdReply REPLIES[TCPD_REPLY_COUNT] = {
    Row("200 ok\r\n"),
    Row("210 message processing was ok\r\n"),
    Row("211 message was dropped\r\n"),
    Row("221 closing connection\r\n"),
    Row("250 ok\r\n"),
    Row("250 reset state\r\n"),
    Row("250 rules updated\r\n"),
    Row("250 rules reloaded\r\n"),
    Row("250 message dropped\r\n"),
    Row("354 end data with <CR><LF>.<CR><LF>\r\n"),
    Row("404 file not found\r\n"),
    Row("451 unable to set up internal message buffer\r\n"),
    Row("451 timeout\r\n"),
    Row("451 requested action aborted: local error in processing\r\n"),
    Row("451 temporary failure, please try again later\r\n"),
    Row("452 too many recipients\r\n"),
    Row("500 command unrecognized\r\n"),
    Row("500 line too long\r\n"),
    Row("500 scan or antispam engine not present\r\n"),
    Row("500 no version info available\r\n"),
    Row("501 malformatted address\r\n"),
    Row("501 helo requires domain address\r\n"),
    Row("501 syntax error in arguments\r\n"),
    Row("502 command not implemented\r\n"),
    Row("502 command is obsolete\r\n"),
    Row("503 helo missing\r\n"),
    Row("503 helo already specified\r\n"),
    Row("503 need MAIL before RCPT\r\n"),
    Row("503 need RCPT before DATA\r\n"),
    Row("503 sender already specified\r\n"),
    Row("503 message processing error\r\n"),
    Row("555 garbage not permitted\r\n"),
};

// Room for the greeting: its fixed text, three numbers, the date and a
// database version of up to MAX_DATABASE_VERSION characters.
constexpr unsigned int MAX_DATABASE_VERSION = 256;
constexpr unsigned int GREETING_CAPACITY = 512;

}  // namespace
}  // namespace detail

const TcpdReply& TcpdGetReply(int id)
{
    if (id < 0 || id >= TCPD_REPLY_COUNT)
        return detail::REPLIES[TCPD_REPLY_LOCAL_ERROR];
    return detail::REPLIES[id];
}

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
        major = minor = build = 0;
    }
    int result = owner.GetUboVersion(database);
    if (KIV_FAILED(result)) {
        database.Clear();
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
    const int length = std::snprintf(text, sizeof text,
                                     "220-KIV daemon mode scanner (%s)\r\n220-Program version %d.%d.%d\r\n"
                                     "220-Virus Database: Version %.*s %d-%02d-%02d\r\n220 Ready\r\n",
                                     serverName, major, minor, build, static_cast<int>(detail::MAX_DATABASE_VERSION),
                                     database.GetValue(), date.year, static_cast<int>(date.month), date.day);
    if (length < 0 || static_cast<unsigned int>(length) >= sizeof text)
        return KIV_E_BUFFER_TOO_SMALL;
    return greeting.Assign(text, static_cast<unsigned int>(length));
}
