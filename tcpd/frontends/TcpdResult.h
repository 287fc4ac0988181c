// Result codes of the TCP front ends and of the daemon core that drives them.
#pragma once

#include "base/KivBasResult.h"

// Bad request syntax, no mail loaded, or another failure.
constexpr int KIV_E_TCPD_FAILURE = detail::KivOwn(0xE0019300u);
// No keyword of the line servers' table starts the request.
constexpr int KIV_E_TCPD_NO_KEYWORD = detail::KivOwn(0xE0019301u);
// A submitted mail has no result yet; the milter's main loop failed.
constexpr int KIV_E_TCPD_NO_RESULT = detail::KivOwn(0xE0019309u);
// libmilter cannot take or open the milter socket.
constexpr int KIV_E_TCPD_MILTER_SOCKET = detail::KivOwn(0xE001930Au);
// libmilter refused the filter's registration.
constexpr int KIV_E_TCPD_MILTER_REGISTER = detail::KivOwn(0xE001930Bu);
// An operation in the wrong state.
constexpr int KIV_E_TCPD_WRONG_STATE = detail::KivOwn(0xE001930Cu);
// The mail or file is infected.
constexpr int KIV_E_TCPD_INFECTED = detail::KivOwn(0xE001930Fu);
// The mail was dropped (a success with information).
constexpr int KIV_I_TCPD_DROPPED = detail::KivOwn(0x60019312u);
// A request lacks what it needs: an SMTP handler, a sender or a recipient.
constexpr int KIV_E_TCPD_INCOMPLETE = detail::KivOwn(0xE0019303u);
// A record or request could not be allocated.
constexpr int KIV_E_TCPD_ALLOCATION = detail::KivOwn(0xE0019305u);
