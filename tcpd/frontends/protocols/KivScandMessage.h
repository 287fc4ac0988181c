// The scan-daemon protocol "SCAND": its pipe-protocol instance, its keywords
// and limits, and the base of every message (the request id that each carries
// first). Requests and responses are in KivScandRequest.h and KivScandResponse.h.
#pragma once

#include "base/server/KivBasCommMessageTransport.h"
#include "base/server/KivBasPipeProtocol.h"
#include "tcpd/frontends/protocols/KivTcpdCheckerMessage.h"

inline const char* const KIV_SCAND_PROTOCOL_ID = "SCAND";

// Keywords of 99 and below belong to the handshake, never to a message.
enum KivScandProtocolKeyword : unsigned short {
    KIV_SCAND_LAST_HANDSHAKE_KEYWORD = 99,
    KIV_SCAND_SCAN_BUFFER_REQUEST = 100,
    KIV_SCAND_SCAN_FILE_REQUEST = 101,
    KIV_SCAND_SCAN_PATHS_REQUEST = 102,
    KIV_SCAND_OBJECT_RESULT_PARTIAL_RESPONSE = 105,
    KIV_SCAND_OBJECT_SCAN_ERROR_RESPONSE = 106,
    KIV_SCAND_SCAN_RESPONSE = 107,
    // Messages this daemon never sends or receives; their numbers are ours.
    KIV_SCAND_SCAN_STREAM_REQUEST = 110,
    KIV_SCAND_HEAL_OBJECT_REQUEST = 111,
    KIV_SCAND_HEAL_OBJECT_RESPONSE = 112,
    KIV_SCAND_RELOAD_UBO_RESPONSE = 113,
    KIV_SCAND_CONFIG_REQUEST = 114,
};

// Versions 1 to 3 travel unframed: a message's end is found by parsing it.
using KivScandPipeProtocol = KivBasPipeProtocol<KIV_SCAND_PROTOCOL_ID, KIV_PIPE_PROTOCOL_TYPE_DEFAULT,
                                                KIV_PIPE_PROT_ENCRYPTION_NONE, KivScandProtocolKeyword, 1>;

// The version the daemon offers first; the only one with ObjectValue4.
constexpr unsigned short KIV_SCAND_PROTOCOL_VERSION = 3;
// From this version on a request carries its flag byte.
constexpr unsigned short KIV_SCAND_FIRST_FLAG_VERSION = 2;

// What a peer's lengths and counts may make a loader allocate.
struct KivScandLimits {
    // File, object and detection names and scan paths; far above PATH_MAX, as
    // an object inside an archive is named by its whole chain of containers.
    static constexpr unsigned int MAX_NAME_SIZE = 64u * 1024;
    // Paths in one scan-paths request.
    static constexpr unsigned int MAX_PATH_COUNT = 4096;
    // Data of a scan-buffer request and a configuration record: what one
    // message of the pipe protocols may hold at all.
    static constexpr unsigned int MAX_DATA_SIZE = detail::KivBasCommFrame::MAX_MESSAGE_SIZE;
};

using KivScandMessage = KivTcpdCheckerMessage<KivScandPipeProtocol>;

namespace detail {

// A byte buffer a message owns: a name with its NUL, a path, data. It keeps a
// hidden NUL after its bytes, so its text is always terminated.
class KivScandBuffer {
public:
    KivScandBuffer() = default;
    KivScandBuffer(const KivScandBuffer&) = delete;
    KivScandBuffer& operator=(const KivScandBuffer&) = delete;
    ~KivScandBuffer() { Clear(); }

    // A copy of size bytes; KIV_E_OUT_OF_MEMORY leaves the buffer unchanged.
    int Assign(const void* data, unsigned int size);
    // A copy of length characters and a NUL: the size is length + 1.
    int AssignText(const char* text, unsigned int length);
    // Owns data (from new[]) from now on.
    void Attach(unsigned char* data, unsigned int size);
    // The caller owns the bytes (delete[]); the buffer is empty afterwards.
    unsigned char* Detach(unsigned int& size);
    void Clear();
    void Swap(KivScandBuffer& other);

    // Size, then the bytes.
    int Store(KivBasStream& stream) const;
    // What a load makes of the last byte: names and paths end with a NUL
    // whatever the peer sent.
    enum LastByte { KeepLastByte, TerminateText };

    // Size (at most maximum), then the bytes. Memory grows with the bytes
    // that really arrive, never with what the size announces. A failure
    // leaves the buffer unchanged.
    int Load(KivBasStream& stream, unsigned int maximum, LastByte last);

    const unsigned char* GetData() const { return m_data; }
    unsigned int GetSize() const { return m_size; }
    // The bytes as a C string; "" when empty.
    const char* GetText() const { return m_data != nullptr ? reinterpret_cast<const char*>(m_data) : ""; }

private:
    unsigned char* m_data = nullptr;
    unsigned int m_size = 0;
};

}  // namespace detail
