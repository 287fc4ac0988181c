// A read-only text stream over characters held in memory, read line by line
// (configuration text given as a string). The text is not copied: it must
// outlive the stream.
#pragma once

#include "base/daemon/KivBasTextStream.h"

class KivBasStringStream : public KivBasTextStreamBase {
public:
    // length 0xFFFFFFFF reads up to the NUL; a null text is empty.
    explicit KivBasStringStream(const char* text, unsigned length = 0xFFFFFFFFu);

    // The text up to the next LF (a CR before it stays in the line). 0, or
    // KIV_I_END_OF_STREAM for the last line; KIV_E_END_OF_STREAM, with line
    // untouched, when nothing is left.
    int ReadLine(KivBasStringBase<char>& line) override;
    // KIV_E_NOT_AVAILABLE: the stream is read-only.
    int WriteLine(const char* text, unsigned length) override;
    int Write(const char* text, unsigned length) override;

private:
    const char* m_position;
    const char* m_end;
};
