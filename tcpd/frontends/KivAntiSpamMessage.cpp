// The request id and result code that open the anti-spam protocol's messages.
#include "tcpd/frontends/KivAntiSpamMessage.h"

int KivAntiSpamMessage::StoreParameters(KivBasCommStream& stream, unsigned short) const
{
    return StoreDWordValue(stream, m_requestId);
}

int KivAntiSpamMessage::LoadParameters(KivBasCommStream& stream, unsigned short)
{
    return LoadDWordValue(stream, m_requestId);
}

// Writes the fields in wire order, request id before result code, which LoadParameters must
// mirror.
int KivAntiSpamResponse::StoreParameters(KivBasCommStream& stream, unsigned short version) const
{
    const int result = KivAntiSpamMessage::StoreParameters(stream, version);
    // Once the id has failed to go out, the result code is not written after it.
    return KIV_FAILED(result) ? result : StoreErrorCodeValue(stream, m_result);
}

int KivAntiSpamResponse::LoadParameters(KivBasCommStream& stream, unsigned short version)
{
    const int result = KivAntiSpamMessage::LoadParameters(stream, version);
    // When the id cannot be loaded, m_result keeps its earlier value.
    return KIV_FAILED(result) ? result : LoadErrorCodeValue(stream, m_result);
}
