// Gathers the command lines of a line server across reads: a line ends at
// its LF, lines are handed out one at a time, and a line longer than the limit
// is dropped to its end and reported, so memory stays bounded.
#pragma once

#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"

class TcpdLineAssembler {
public:
    // Bytes of a too-long line kept to tell its command: more than the
    // longest command keyword.
    static constexpr unsigned int TOO_LONG_HEAD_LENGTH = 32;

    // maxLineLength: the longest line handed out, its LF included.
    explicit TcpdLineAssembler(unsigned int maxLineLength) : m_maxLineLength(maxLineLength) {}
    TcpdLineAssembler(const TcpdLineAssembler&) = delete;
    TcpdLineAssembler& operator=(const TcpdLineAssembler&) = delete;

    void SetMaxLineLength(unsigned int maxLineLength) { m_maxLineLength = maxLineLength; }
    unsigned int GetMaxLineLength() const { return m_maxLineLength; }

    // Keeps one read's bytes behind the ones pending. Call it when NextLine
    // found no whole line, so that at most one read is held besides a partial
    // line. Fails only without memory (nothing is kept then).
    int Append(const char* data, unsigned int length);

    // The next whole line, LF included: KIV_OK with the line, or
    // KIV_I_NO_MORE_ITEMS when none is complete (the partial line stays, or is dropped once it is
    // too long). tooLong: the line was longer than the limit; line is then
    // empty.
    int NextLine(KivBasStringBase<char>& line, bool& tooLong);

    // The first bytes of the last line that NextLine reported too long: at
    // most TOO_LONG_HEAD_LENGTH, and no more than the limit.
    const KivBasStringBase<char>& GetTooLongHead() const { return m_tooLongHead; }

    // Hands out every pending byte, a partial line included, and forgets the
    // line being dropped: what follows a command that switches to raw data.
    int TakePending(KivBasStringBase<char>& bytes);

    bool HasPending() const { return m_start < m_pending.GetSize() || m_dropping; }
    void Clear();

private:
    int KeepTooLongHead(const char* begin, unsigned int size);

    unsigned int m_maxLineLength;
    KivBasVector<char> m_pending;
    // Bytes before it are handed out already.
    unsigned int m_start = 0;
    // The current line went past the limit; its bytes are dropped to its LF.
    bool m_dropping = false;
    KivBasStringBase<char> m_tooLongHead;
};
