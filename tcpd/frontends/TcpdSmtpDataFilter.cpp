// The dot handling of SMTP mail data, one byte at a time so that any split
// of the reads gives the same result.
#include "tcpd/frontends/TcpdSmtpDataFilter.h"

bool TcpdSmtpDataFilter::Filter(const char* data, unsigned int length, char* out, unsigned int& consumed,
                                unsigned int& outLength)
{
    unsigned int written = 0;
    for (unsigned int i = 0; i < length; ++i) {
        const char c = data[i];
        switch (m_state) {
        case State::LineStartAfterCrLf:
            if (c == '.') {
                m_state = State::Dot;
                continue;
            }
            break;
        case State::LineStartAfterLf:
            // Stuffing only: the line loses its dot, and a lone "." line here
            // ends nothing, so no terminator hides behind a bare LF.
            if (c == '.') {
                m_state = State::InLine;
                continue;
            }
            break;
        case State::Dot:
            if (c == '\r') {
                m_state = State::DotCr;
                continue;
            }
            // The held dot was stuffing.
            break;
        case State::DotCr:
            if (c == '\n') {
                // The terminator: the CR LF before it already ends the last line.
                m_state = State::LineStartAfterCrLf;
                consumed = i + 1;
                outLength = written;
                return true;
            }
            // ".", CR and something else: the dot was stuffing, the CR is data
            // and bare, so a "." after it is held as after any bare CR.
            out[written++] = '\r';
            m_state = State::InLineAfterCr;
            [[fallthrough]];
        case State::InLineAfterCr:
            if (c == '.') {
                m_state = State::DotAfterBareCr;
                continue;
            }
            break;
        case State::DotAfterBareCr:
            // Between a bare CR and a CR or LF the dot goes: no line end
            // around it may make a lone "." line.
            if (c != '\r' && c != '\n')
                out[written++] = '.';
            m_state = State::InLine;
            break;
        case State::InLine:
            break;
        }
        out[written++] = c;
        if (c == '\n')
            m_state = m_state == State::InLineAfterCr ? State::LineStartAfterCrLf : State::LineStartAfterLf;
        else
            m_state = c == '\r' ? State::InLineAfterCr : State::InLine;
    }
    consumed = length;
    outLength = written;
    return false;
}
