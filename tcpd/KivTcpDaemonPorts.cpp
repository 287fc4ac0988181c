// Conversion of configured port entries.
#include "tcpd/KivTcpDaemonPorts.h"

namespace detail {

namespace {

constexpr unsigned int DECIMAL = 10;
constexpr unsigned int HEXADECIMAL = 16;
constexpr unsigned int FIRST_LETTER_DIGIT = 10;

// The digit's value, or the base itself when c is no digit of the base.
unsigned int DigitValue(char c, unsigned int base)
{
    unsigned int value = base;
    if (c >= '0' && c <= '9')
        value = static_cast<unsigned int>(c - '0');
    else if (c >= 'a' && c <= 'f')
        value = static_cast<unsigned int>(c - 'a') + FIRST_LETTER_DIGIT;
    else if (c >= 'A' && c <= 'F')
        value = static_cast<unsigned int>(c - 'A') + FIRST_LETTER_DIGIT;
    return value < base ? value : base;
}

}  // namespace

bool KivTcpdConvertPort(const char* text, unsigned int& port)
{
    if (text == nullptr || *text == '\0')
        return false;
    unsigned int base = DECIMAL;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X') && text[2] != '\0') {
        base = HEXADECIMAL;
        text += 2;
    }
    unsigned int value = 0;
    for (; *text != '\0'; ++text) {
        const unsigned int digit = DigitValue(*text, base);
        if (digit == base)
            return false;
        value = value * base + digit;
        // Checked at every digit, so the value never wraps.
        if (value > KIV_TCPD_PORT_MAXIMUM)
            return false;
    }
    if (value == 0)
        return false;
    port = value;
    return true;
}

}  // namespace detail
