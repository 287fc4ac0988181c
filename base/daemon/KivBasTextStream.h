// Lines of text over byte streams: the text-stream interface, the text stream
// that reads and writes a file or any stream in one of several encodings
// (with byte-order-mark and line-end detection), and the console stream.
#pragma once

#include <cstdio>

#include "base/KivBasStream.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"

class KivBasFile;

class KivBasTextStreamBase {
public:
    virtual ~KivBasTextStreamBase() = default;
    // The next line without its line end.
    virtual int ReadLine(KivBasStringBase<char>& line) = 0;
    // Write, then one line end.
    virtual int WriteLine(const char* text, unsigned length) = 0;
    virtual int Write(const char* text, unsigned length) = 0;
};

class KivBasTextStream : public KivBasTextStreamBase {
public:
    enum Encoding : int {
        ENCODING_UNKNOWN = 0,  // taken from the byte-order mark on the first read
        ENCODING_SINGLE_BYTE = 1,
        ENCODING_UTF16_LE = 2,
        ENCODING_UTF16_BE = 3,
        ENCODING_UTF8 = 4,
        ENCODING_UTF32_LE = 5,  // line ends only: neither read nor written
    };
    enum LineEnd : int {
        LINE_END_UNKNOWN = 0,
        LINE_END_CRLF = 1,
        LINE_END_LF = 2,
        LINE_END_CR = 3,
    };
    static constexpr unsigned MIN_BUFFER_CAPACITY = 256;
    // What the log appenders and the INI files pass.
    static constexpr unsigned DEFAULT_BUFFER_CAPACITY = 4096;

    // lineEnd LINE_END_UNKNOWN takes the encoding's default (CR LF for 1 to
    // 4, LF for 5); capacity is at least MIN_BUFFER_CAPACITY. The stream is
    // not owned.
    KivBasTextStream(KivBasFile& file, Encoding encoding, LineEnd lineEnd, unsigned capacity);
    KivBasTextStream(KivBasStream& stream, Encoding encoding, LineEnd lineEnd, unsigned capacity);

    // Lines end at CR LF, LF or CR whatever the line end; the first one found
    // sets an unknown line end. KIV_E_END_OF_STREAM when no line is left.
    int ReadLine(KivBasStringBase<char>& line) override;
    int WriteLine(const char* text, unsigned length) override;
    // Each LF in text is written as the stream's line end; every segment is
    // converted and written at once (no write buffering).
    int Write(const char* text, unsigned length) override;
    // The encoding's mark; nothing for encodings without one.
    int WriteByteOrderMark();

    Encoding GetEncoding() const { return m_encoding; }
    LineEnd GetLineEnd() const { return m_lineEnd; }

private:
    unsigned UnitSize() const;
    // The code unit at p in the encoding's byte order.
    unsigned UnitAt(const unsigned char* p) const;
    int Fill(bool& ended);
    int DetectByteOrderMark();
    int WriteUnits(unsigned first, unsigned second, unsigned count);
    int WriteSegment(const char* text, unsigned length);
    int WriteLineEnd();

    KivBasStream* m_stream;
    Encoding m_encoding;
    LineEnd m_lineEnd;
    KivBasVector<unsigned char> m_buffer;
    unsigned m_capacity;
    unsigned m_readPosition = 0;
    unsigned m_dataEnd = 0;
    bool m_markChecked = false;
};

// Writes to standard output or standard error. All console streams of the
// process share one mutex, so whole texts of different threads never mix.
class KivBasConsoleOutputStream : public KivBasTextStreamBase {
public:
    // toStandardError selects standard error. Creates the shared mutex once,
    // also when several threads open their first streams together.
    int Open(bool toStandardError);
    bool IsStandardError() const { return m_target != stdout; }

    // KIV_E_NOT_AVAILABLE: the console cannot be read.
    int ReadLine(KivBasStringBase<char>& line) override;
    // The text and one LF, written as one piece.
    int WriteLine(const char* text, unsigned length) override;
    // Writes the text up to length or its first NUL; KIV_E_NOT_ACTIVE before
    // Open.
    int Write(const char* text, unsigned length) override;

private:
    FILE* m_target = stdout;
    bool m_open = false;
};
