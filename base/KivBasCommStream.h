// The stream of a store or pipe-protocol connection: a byte stream that may
// also carry file descriptors and answers the connection's transport queries.
// By default it passes no descriptors; the Unix-domain socket stream does.
#pragma once

#include "base/KivBasStream.h"
#include "base/KivBasCommTransportOperations.h"
#include "base/KivBasDescriptorTransport.h"

class KivBasCommStream : public KivBasStream, public KivBasDescriptorTransport {
public:
    int ReadDescriptor(unsigned long long&, KivBasAsyncStreamOperationContext*) override
    {
        return KIV_E_NOT_SUPPORTED;
    }
    int WriteDescriptor(unsigned long long, KivBasAsyncStreamOperationContext*) override
    {
        return KIV_E_NOT_SUPPORTED;
    }
    bool IsDescriptorTransportAllowed() override { return false; }
    virtual KivBasCommTransportOperations* TransportOperations() { return &m_transportOperations; }

private:
    KivBasCommTransportOperations m_transportOperations;
};
