// Streams that travel to another process inside a pipe-protocol message: the
// sender writes the stream's kind and state (an open file's descriptor goes
// along through the connection's descriptor transport), the receiver rebuilds it.
#pragma once

#include "base/KivBasResult.h"
#include "base/KivBasSeekableStream.h"
#include "base/KivBasCommStream.h"

// The stream cannot be sent to another process (it has no state to hand over).
constexpr int KIV_E_STREAM_NOT_SENDABLE = detail::KivOwn(0xE0010130u);
// The connection passes no descriptors, so no stream travels on it.
constexpr int KIV_E_DESCRIPTOR_TRANSPORT_NOT_ALLOWED = detail::KivOwn(0xE0010131u);
// The kind word names no stream that can be rebuilt at this place of the record.
constexpr int KIV_E_UNKNOWN_STREAM_KIND = detail::KivOwn(0xE0010132u);

// Kind words that open a stream's record.
enum KivBasStreamKind : unsigned short {
    KivBasStreamKindFilePart = 3,
    KivBasStreamKindFile = 4,
    KivBasStreamKindVirtualFile = 6,
};

int KivBasSendStreamToOtherProcess(KivBasStream& stream, KivBasCommStream& target);
int KivBasSendStreamToOtherProcess(KivBasStream& stream, KivBasCommStream& target,
                                   KivBasDescriptorTransport& transport);

// On success the caller owns *stream (delete it); on failure it is null and a
// descriptor that came with the record is closed. A received record is
// checked before use: files (kinds 4 and 6) must bring exactly one descriptor
// of a regular file, a file part lies over such a file only, with
// 0 <= start <= end, and its sizes come from the file itself.
int KivBasReceiveStreamFromOtherProcess(KivBasSeekableStream*& stream, KivBasCommStream& source);
int KivBasReceiveStreamFromOtherProcess(KivBasSeekableStream*& stream, KivBasCommStream& source,
                                        KivBasDescriptorTransport& transport);
int KivBasReceiveStreamFromOtherProcess(KivBasStream*& stream, KivBasCommStream& source);
int KivBasReceiveStreamFromOtherProcess(KivBasStream*& stream, KivBasCommStream& source,
                                        KivBasDescriptorTransport& transport);

namespace detail {
// Receives a record of a file (kind 4 or 6) only: the stream under a file part.
int KivBasReceiveFileFromOtherProcess(KivBasSeekableStream*& stream, KivBasStream& source,
                                      KivBasDescriptorTransport& transport);
// 0 when descriptor is open on a regular file; KIV_E_INVALID_DATA for none or
// for anything else (a FIFO, a socket, a device, a directory).
int KivBasCheckReceivedDescriptor(int descriptor);
}  // namespace detail
