// Content-transfer encodings: identity (7bit, 8bit, binary), base64,
// quoted-printable, uudecode and BinHex 4.0 decoding. Stream-capable: input may
// come in several calls, state carries over, and a call without input flushes.
// Every call sizes its output from its input before it writes and never writes
// past the output it was given.
#pragma once

#include <cstddef>
#include <string>

enum EncodingCode {
    kEncoding7bit = 1,
    kEncoding8bit = 2,
    kEncodingBinary = 3,
    kEncodingBase64 = 4,
    kEncodingQuotedPrintable = 5,
    kEncodingUuencode = 6,
    kEncodingBinHex = 7,
};

class CEncoding {
public:
    // Size of the object's own output buffer at least (it grows to what one
    // call may need).
    static constexpr size_t kOwnBufferSize = 8192;
    // Longest input one call takes, so that output sizes stay in an int.
    static constexpr size_t kMaxInput = 64 * 1024 * 1024;

    explicit CEncoding(int code) : m_code(code) {}
    CEncoding(const CEncoding&) = delete;
    CEncoding& operator=(const CEncoding&) = delete;
    virtual ~CEncoding();

    // Encodes input into *output (or, when *output is null, into the object's
    // own buffer, and sets *output to it). Returns the bytes written, or -1
    // when outputSize cannot hold what this input may need (nothing is
    // written then) or the input is longer than kMaxInput. No input flushes.
    virtual int Encode(const char* input, size_t length, char** output, size_t outputSize);
    virtual int Decode(const char* input, size_t length, char** output, size_t outputSize);
    // True once a decoder has passed the end marker of its format.
    virtual bool IsFinished() const { return false; }
    // Uuencode only: the next Decode continues a "begin" line.
    virtual void ResumeBeginLine() {}

    // The most one call writes for length input bytes (0: a flush).
    virtual size_t MaxEncodedSize(size_t length) const { return length; }
    virtual size_t MaxDecodedSize(size_t length) const { return length; }

    // Frees the own buffer and takes buffer (from the C allocator, size bytes).
    void AdoptBuffer(char* buffer, size_t size);
    int GetCode() const { return m_code; }
    int GetErrorCount() const { return m_errorCount; }

protected:
    // Where a call writes: the caller's buffer when it holds needed bytes, the
    // own buffer (grown to needed) when *output is null; null when too small.
    char* Destination(char** output, size_t outputSize, size_t needed);
    // The destination of a call with this input (null input: a flush), sized
    // by MaxEncodedSize or MaxDecodedSize; null when it cannot be had.
    char* Prepare(const char* input, size_t& length, char** output, size_t outputSize, bool encode);

    int m_errorCount = 0;

private:
    int m_code;
    char* m_buffer = nullptr;
    size_t m_bufferSize = 0;
};

class CBase64Encoding : public CEncoding {
public:
    CBase64Encoding() : CEncoding(kEncodingBase64) {}
    int Encode(const char* input, size_t length, char** output, size_t outputSize) override;
    int Decode(const char* input, size_t length, char** output, size_t outputSize) override;
    size_t MaxEncodedSize(size_t length) const override { return 2 * length + 16; }
    size_t MaxDecodedSize(size_t length) const override { return length + 3; }

    // Output lines hold 68 characters.
    static constexpr int kLineLength = 68;

private:
    unsigned char m_pending[2] = {0, 0};
    int m_pendingCount = 0;
    int m_lineLength = 0;
    int m_groupPos = 0;
    unsigned m_bits = 0;
    int m_padding = 0;
    int m_invalid = 0;
};

class CQPEncoding : public CEncoding {
public:
    CQPEncoding() : CEncoding(kEncodingQuotedPrintable) {}
    int Encode(const char* input, size_t length, char** output, size_t outputSize) override;
    int Decode(const char* input, size_t length, char** output, size_t outputSize) override;
    size_t MaxEncodedSize(size_t length) const override { return 4 * length + 10; }
    size_t MaxDecodedSize(size_t length) const override { return length + 3; }

    // Characters on an encoded line before the "=" of a soft line break.
    static constexpr int kLineLength = 76;

private:
    void EmitEncoded(unsigned char b, bool escape, char*& out);

    int m_lineLength = 0;
    int m_previous = -1;
    int m_state = 0;
    // A blank is held back until the next byte tells whether it ends a line.
    int m_pendingBlank = -1;
};

class CUuEncoding : public CEncoding {
public:
    // Longest line the decoder collects; longer lines are skipped.
    static constexpr size_t kMaxLine = 1024;

    CUuEncoding() : CEncoding(kEncodingUuencode) {}
    int Encode(const char*, size_t, char**, size_t) override { return 0; }
    int Decode(const char* input, size_t length, char** output, size_t outputSize) override;
    bool IsFinished() const override { return m_state == 4; }
    void ResumeBeginLine() override { m_resumeBegin = true; }
    const std::string& FileName() const { return m_fileName; }

private:
    // -1: the output is full; 0: the line was taken; 1: a bad begin line.
    int TakeLine(char*& out, char* end);

    int m_state = 0;
    std::string m_line;
    bool m_skipping = false;
    bool m_resumeBegin = false;
    std::string m_fileName;
};

class CBinHexEncoding : public CEncoding {
public:
    static constexpr size_t kMaxNameLength = 63;

    CBinHexEncoding() : CEncoding(kEncodingBinHex) {}
    int Encode(const char*, size_t, char**, size_t) override { return 0; }
    int Decode(const char* input, size_t length, char** output, size_t outputSize) override;
    bool IsFinished() const override { return m_state == 5; }
    const std::string& FileName() const { return m_name; }
    unsigned long DataForkLength() const { return m_dataLength; }

private:
    void TakeByte(unsigned char b);

    int m_state = 0;
    size_t m_matched = 0;
    int m_groupPos = 0;
    unsigned m_bits = 0;
    std::string m_header;
    std::string m_name;
    unsigned long m_dataLength = 0;
    unsigned long m_dataLeft = 0;
    std::string m_decoded;
};

// A new encoding object for the code (identity for 1 to 3), or null.
CEncoding* CreateEncoding(int code);
