// The pipe-protocol template: every conversation between processes of the
// system over a Unix-domain socket is one instance, which fixes the protocol's
// id, whether its bytes are encoded, its keywords, its version and the first
// version whose messages travel framed; the nested names are its messages,
// loader, serializer, handshake handlers and connection handlers.
#pragma once

#include "base/server/KivBasPipeProtocolCallbackHandler.h"
#include "base/server/KivBasPipeProtocolHandshake.h"
#include "base/server/KivBasPipeProtocolMessages.h"
#include "base/server/KivBasPipeProtocolSyncHandler.h"

// No behaviour depends on the type; every instance uses 0.
enum KivBasPipeProtocolType : int { KIV_PIPE_PROTOCOL_TYPE_DEFAULT = 0 };
// 1: the handshake goes on with the key exchange and every later message byte
// is XOR-encoded; 0: the handshake ends with the answer to the Hello.
enum KivBasPipeProtEncryption : int { KIV_PIPE_PROT_ENCRYPTION_NONE = 0, KIV_PIPE_PROT_ENCRYPTION_XOR = 1 };

// ProtocolId names a global pointer to the id string. Versions from
// FirstFramedVersion on travel in frames (and may pass descriptors); lower
// ones travel as bare message bytes.
template <const char* const& ProtocolId, KivBasPipeProtocolType Type, KivBasPipeProtEncryption Encryption,
          class Keyword, unsigned short Version, unsigned short FirstFramedVersion = 4>
class KivBasPipeProtocol {
public:
    static constexpr KivBasPipeProtocolType TYPE = Type;
    static constexpr int ENCRYPTION = Encryption;
    static constexpr unsigned short VERSION = Version;
    static constexpr unsigned short FIRST_FRAMED_VERSION = FirstFramedVersion;
    using KeywordType = Keyword;

    static const char* GetProtocolId() { return ProtocolId; }
    static constexpr bool IsFramed(unsigned short version) { return version >= FirstFramedVersion; }

    using Message = detail::KivBasPipeMessage<KivBasPipeProtocol>;
    using SuccessMessage = detail::KivBasPipeSuccessMessage<KivBasPipeProtocol>;
    using ResultMessage = detail::KivBasPipeResultMessage<KivBasPipeProtocol>;
    using HelloMessage = detail::KivBasPipeHelloMessage<KivBasPipeProtocol>;
    using PartialHelloMessage = detail::KivBasPipePartialHelloMessage<KivBasPipeProtocol>;
    using SendKeyMessage = detail::KivBasPipeSendKeyMessage<KivBasPipeProtocol>;
    using SendXK1Message = detail::KivBasPipeSendXK1Message<KivBasPipeProtocol>;
    using SendXK1K2Message = detail::KivBasPipeSendXK1K2Message<KivBasPipeProtocol>;
    using SendK1K2Message = detail::KivBasPipeSendK1K2Message<KivBasPipeProtocol>;
    using KivBasCommMessageLoader = detail::KivBasPipeMessageLoader<KivBasPipeProtocol>;
    using KivBasCommMessageSerializer = detail::KivBasPipeMessageSerializer<KivBasPipeProtocol>;

    using HandshakeHandler = detail::KivBasPipeHandshakeHandler<KivBasPipeProtocol>;
    using ServerHandshakeHandler = detail::KivBasPipeServerHandshakeHandler<KivBasPipeProtocol>;
    using ClientHandshakeHandler = detail::KivBasPipeClientHandshakeHandler<KivBasPipeProtocol>;

    using ConnectionHandlerBase = detail::KivBasPipeConnectionHandlerBase<KivBasPipeProtocol>;
    using ClientConnectionHandler = detail::KivBasPipeClientConnectionHandler<KivBasPipeProtocol>;

    using CallbackConnectionHandlerBase = detail::KivBasPipeCallbackConnectionHandlerBase<KivBasPipeProtocol>;
    using ServerCallbackConnectionHandler = detail::KivBasPipeServerCallbackConnectionHandler<KivBasPipeProtocol>;
    using ClientCallbackConnectionHandler = detail::KivBasPipeClientCallbackConnectionHandler<KivBasPipeProtocol>;
};
