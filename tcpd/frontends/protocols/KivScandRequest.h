// The requests of the scan-daemon protocol: scan a file, a buffer, paths or a
// stream passed to the scan daemon, heal an object, take a configuration. The
// daemon sends scan-file and scan-paths requests; the rest complete the protocol.
#pragma once

#include "base/KivBasMemoryStream.h"
#include "base/KivBasSeekableStream.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"
#include "tcpd/frontends/protocols/KivScandMessage.h"

// Request id, the name of the file concerned (its length counts the NUL) and,
// from version 2 on, the request flag.
class KivScandRequest : public KivScandMessage {
public:
    explicit KivScandRequest(unsigned short keyword) : KivScandMessage(keyword) {}

    // A copy of name and its NUL; KIV_E_OUT_OF_MEMORY keeps the old name.
    int SetOriginalFileName(const char* name);
    // "" when unset.
    const char* GetOriginalFileName() const { return m_fileName.GetText(); }
    unsigned int GetOriginalFileNameLength() const { return m_fileName.GetSize(); }
    // The caller owns the name (delete[]); the request's is cleared.
    unsigned char* TakeOriginalFileName(unsigned int& length) { return m_fileName.Detach(length); }
    void SetRequestFlag(bool flag) { m_flag = flag; }
    bool GetRequestFlag() const { return m_flag; }

    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    detail::KivScandBuffer m_fileName;
    bool m_flag = false;
};

// The request, then the data to scan as a size and its bytes.
class KivScandScanBufferRequest : public KivScandRequest {
public:
    explicit KivScandScanBufferRequest(unsigned short keyword = KIV_SCAND_SCAN_BUFFER_REQUEST)
        : KivScandRequest(keyword)
    {
    }

    // Takes data over without copying: it must come from new[].
    virtual int SetMessageBuffer(unsigned char* data, unsigned int length);
    const unsigned char* GetMessageBuffer() const { return m_buffer.GetData(); }
    unsigned int GetMessageBufferLength() const { return m_buffer.GetSize(); }
    // The caller owns the bytes (delete[]); the request's are cleared.
    unsigned char* TakeMessageBuffer(unsigned int& length) { return m_buffer.Detach(length); }

    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    // The last byte of the loaded data is made NUL: the data of a scan-file
    // request is a path.
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

protected:
    detail::KivScandBuffer m_buffer;
};

// Scan one file: its path with the NUL is the message buffer.
class KivScandScanFileRequest : public KivScandScanBufferRequest {
public:
    KivScandScanFileRequest() : KivScandScanBufferRequest(KIV_SCAND_SCAN_FILE_REQUEST) {}

    // Copies the bytes; KIV_E_OUT_OF_MEMORY keeps the old buffer.
    int SetMessageBuffer(unsigned char* data, unsigned int length) override;
    // The path's text.
    const char* GetPath() const { return m_buffer.GetText(); }
};

// Scan paths: their count, then each as a buffer holding the path and its NUL.
class KivScandScanPathsRequest : public KivScandRequest {
public:
    KivScandScanPathsRequest() : KivScandRequest(KIV_SCAND_SCAN_PATHS_REQUEST) {}
    ~KivScandScanPathsRequest() override { ClearPaths(m_paths); }

    // Copies every path with its NUL and sets the flag; on
    // KIV_E_OUT_OF_MEMORY the request keeps its old paths.
    int SetPaths(const char* const* paths, unsigned int count, bool flag);
    // The same from strings: KIV_E_INVALID_ARG for an empty one,
    // KIV_E_BUFFER_TOO_SMALL for one longer than a name may be.
    int SetPaths(const KivBasVector<KivBasStringBase<char>>& paths, bool flag);
    unsigned int GetPathCount() const { return m_paths.GetSize(); }
    const char* GetPath(unsigned int index) const { return m_paths[index]->GetText(); }

    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    using PathList = KivBasVector<detail::KivScandBuffer*>;

    static void ClearPaths(PathList& paths);
    // Appends a copy of length characters of path and a NUL.
    static int AddPath(PathList& paths, const char* path, unsigned int length);
    // Appends a path loaded from the stream.
    static int AddPath(PathList& paths, KivBasStream& stream);
    // The new paths replace the old ones, which are freed.
    void TakePaths(PathList& paths, bool flag);

    // One owned buffer per path.
    PathList m_paths;
};

// Scan a stream: the stream's record, its descriptor passed beside the message
// (framed connections only).
class KivScandScanStreamRequest : public KivScandRequest {
public:
    KivScandScanStreamRequest() : KivScandRequest(KIV_SCAND_SCAN_STREAM_REQUEST) {}
    ~KivScandScanStreamRequest() override { SetStream(nullptr, false); }
    KivScandScanStreamRequest(const KivScandScanStreamRequest&) = delete;
    KivScandScanStreamRequest& operator=(const KivScandScanStreamRequest&) = delete;

    // The request deletes the stream only when it owns it.
    void SetStream(KivBasSeekableStream* stream, bool owns);
    KivBasSeekableStream* GetStream() const { return m_stream; }

    // KIV_E_INVALID_ARG without a stream.
    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    // The rebuilt stream is owned by the request.
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasSeekableStream* m_stream = nullptr;
    bool m_ownsStream = false;
};

class KivScandHealObjectRequest : public KivScandMessage {
public:
    KivScandHealObjectRequest() : KivScandMessage(KIV_SCAND_HEAL_OBJECT_REQUEST) {}
};

// A configuration record, serialised, as one buffer; versions 1 to 3 only.
class KivScandConfigRequest : public KivScandMessage {
public:
    KivScandConfigRequest() : KivScandMessage(KIV_SCAND_CONFIG_REQUEST) {}

    // The record replaces what the stream held. A KivException the record
    // throws becomes its code. KIV_E_INVALID_ARG for a version the message
    // does not travel in.
    int SetConfiguration(const KivBasPersistent& record, unsigned short version);
    // Loads the record from the start of the stream, which is rewound after.
    int GetConfiguration(KivBasPersistent& record);

    int StoreParameters(KivBasCommStream& stream, unsigned short version) const override;
    int LoadParameters(KivBasCommStream& stream, unsigned short version) override;

private:
    KivBasMemoryStream m_configuration;
};
