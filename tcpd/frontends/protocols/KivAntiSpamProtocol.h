// The anti-spam protocol "KIVASPAM" between kivtcpd and kivspamd: its
// pipe-protocol instance, its keywords and the version the client offers.
// The message classes (KivAntiSpamMessage.h) build on this instance.
#pragma once

#include "base/server/KivBasPipeProtocol.h"

inline const char* const KIV_ANTISPAM_PROTOCOL_ID = "KIVASPAM";

// Keywords of 99 and below belong to the handshake, never to a message.
enum KivAntiSpamProtocolKeyword : unsigned short {
    KIV_ANTISPAM_LAST_HANDSHAKE_KEYWORD = 99,
    KIV_ANTISPAM_SCAN_BUFFER_REQUEST = 101,
    KIV_ANTISPAM_SCAN_STREAM_REQUEST = 102,
    KIV_ANTISPAM_SCAN_RESPONSE = 103,
    KIV_ANTISPAM_GET_RULE_VERSION_REQUEST = 108,
    KIV_ANTISPAM_GET_RULE_VERSION_RESPONSE = 109,
};

// Every version travels framed: a scan-stream request passes the mail's
// descriptor, and descriptors travel only in frames.
constexpr unsigned short KIV_ANTISPAM_FIRST_FRAMED_VERSION = 1;

using KivAntiSpamPipeProtocol =
    KivBasPipeProtocol<KIV_ANTISPAM_PROTOCOL_ID, KIV_PIPE_PROTOCOL_TYPE_DEFAULT, KIV_PIPE_PROT_ENCRYPTION_NONE,
                       KivAntiSpamProtocolKeyword, 1, KIV_ANTISPAM_FIRST_FRAMED_VERSION>;

// The version kivtcpd offers; no message layout depends on the version.
constexpr unsigned short KIV_ANTISPAM_CLIENT_PROTOCOL_VERSION = 1;
