// The conversion of one configured port entry: a decimal number, or
// hexadecimal after "0x"/"0X". Ports outside 1..65535 are refused, for a
// listener takes the low 16 bits only (65561 would become port 25).
#pragma once

namespace detail {

constexpr unsigned int KIV_TCPD_PORT_MAXIMUM = 65535;

// False for an empty entry, a sign, a character that is no digit of the base,
// or a number outside 1..KIV_TCPD_PORT_MAXIMUM.
bool KivTcpdConvertPort(const char* text, unsigned int& port);

}  // namespace detail
