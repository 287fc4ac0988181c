// Undoes the dot-stuffing of SMTP mail data as it streams in: finds the end of
// the data (a lone "." line at the data's start or after CR LF, wherever reads
// split it) and takes the leading dot off every other line that has one. A
// "." between a bare CR and a CR or LF loses its dot, so no line that some
// next server reads as the end of data leaves before the real end.
#pragma once

class TcpdSmtpDataFilter {
public:
    // Output of one Filter call is at most its input plus what an earlier
    // call held back.
    static constexpr unsigned int MAX_HELD_BYTES = 1;

    // A new mail's data: the first line starts after CR LF.
    void Reset() { m_state = State::LineStartAfterCrLf; }

    // Filters data into out (room for length + MAX_HELD_BYTES bytes, not
    // overlapping data). consumed: the bytes taken, all of them unless the
    // data ended inside (then the terminator's are included and the rest are
    // commands). outLength: bytes written. Returns whether the data ended.
    bool Filter(const char* data, unsigned int length, char* out, unsigned int& consumed, unsigned int& outLength);

private:
    enum class State {
        // At a line's start after CR LF (or the data's start): a lone "." line
        // here ends the data.
        LineStartAfterCrLf,
        // At a line's start after a bare LF: a "." here is only stuffing.
        LineStartAfterLf,
        InLine,
        // The last byte was a CR inside a line.
        InLineAfterCr,
        // A "." after a bare CR is held back: it goes out unless a CR or LF
        // follows, since the next server's dot-stuffing does not double it.
        DotAfterBareCr,
        // A "." at a CR LF line start is held back.
        Dot,
        // ".", CR held back.
        DotCr,
    };
    State m_state = State::LineStartAfterCrLf;
};
