// The next hop's replies and the mail bytes sent to it, from untrusted bytes.
// The end of a reply is found as an independent reading of the lines finds it
// ("ddd-" lines continue a reply, any other whole line ends it), and once found
// it stays where it is however many bytes follow. Dot stuffing in pieces of
// any size gives what one pass gives, fits the room it was given, and
// unstuffs to the mail.
#include "tcpd/KivTcpDaemonSmtpClient.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t CONTINUATION_AT = 3;

// The reply's last line by lines: offset and length without the line end.
bool ReferenceReplyEnd(const std::string& text, size_t& line, size_t& length)
{
    size_t start = 0;
    for (;;) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return false;
        std::string current = text.substr(start, end - start);
        if (!current.empty() && current.back() == '\r')
            current.pop_back();
        if (current.size() <= CONTINUATION_AT || current[CONTINUATION_AT] != '-') {
            line = start;
            length = current.size();
            return true;
        }
        start = end + 1;
    }
}

void CheckReplyEnd(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t expectedLine = 0;
    size_t expectedLength = 0;
    const bool expected = ReferenceReplyEnd(text, expectedLine, expectedLength);
    unsigned int line = 0;
    unsigned int length = 0;
    const bool found = detail::KivTcpdFindReplyEnd(data, static_cast<unsigned int>(size), line, length);
    if (found != expected || (found && (line != expectedLine || length != expectedLength)))
        std::abort();
    if (!found)
        return;
    if (line + length > size)
        std::abort();
    // Bytes that come in later do not move the end of a reply already whole.
    for (size_t prefix = line + length; prefix <= size; ++prefix) {
        unsigned int earlyLine = 0;
        unsigned int earlyLength = 0;
        if (detail::KivTcpdFindReplyEnd(data, static_cast<unsigned int>(prefix), earlyLine, earlyLength) &&
            (earlyLine != line || earlyLength != length))
            std::abort();
    }
}

std::string Stuff(const std::string& mail, size_t room, bool& atLineStart)
{
    std::string out;
    std::string target(room, '\0');
    size_t at = 0;
    while (at < mail.size()) {
        unsigned int written = 0;
        const unsigned int taken =
            detail::KivTcpdStuffDots(reinterpret_cast<const unsigned char*>(mail.data()) + at,
                                     static_cast<unsigned int>(mail.size() - at),
                                     reinterpret_cast<unsigned char*>(target.data()), static_cast<unsigned int>(room),
                                     atLineStart, written);
        if (written > room || (taken == 0 && room >= 2))
            std::abort();
        if (taken == 0)
            return out;  // a doubled dot needs two bytes of room
        out.append(target, 0, written);
        at += taken;
    }
    return out;
}

std::string Unstuff(const std::string& stuffed)
{
    std::string mail;
    bool atLineStart = true;
    for (size_t i = 0; i < stuffed.size(); ++i) {
        if (atLineStart && stuffed[i] == '.') {
            if (i + 1 >= stuffed.size() || stuffed[i + 1] != '.')
                std::abort();
            ++i;
        }
        mail.push_back(stuffed[i]);
        atLineStart = stuffed[i] == '\n';
    }
    return mail;
}

void CheckStuffing(const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    const size_t room = 2 + data[0] % 64;
    const std::string mail(reinterpret_cast<const char*>(data) + 1, size - 1);
    bool whole = true;
    const std::string once = Stuff(mail, mail.size() * 2 + 2, whole);
    bool pieces = true;
    if (Stuff(mail, room, pieces) != once || pieces != whole || Unstuff(once) != mail)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CheckReplyEnd(data, size);
    CheckStuffing(data, size);
    return 0;
}
