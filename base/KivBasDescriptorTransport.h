// The interface through which open file descriptors travel to the process at
// the other end of a connection (a mail file, or a file stream's state).
#pragma once

class KivBasAsyncStreamOperationContext;

class KivBasDescriptorTransport {
public:
    KivBasDescriptorTransport() = default;
    KivBasDescriptorTransport(const KivBasDescriptorTransport&) = delete;
    KivBasDescriptorTransport& operator=(const KivBasDescriptorTransport&) = delete;
    virtual ~KivBasDescriptorTransport() = default;

    // Receives one descriptor, which the caller then owns.
    virtual int ReadDescriptor(unsigned long long& descriptor, KivBasAsyncStreamOperationContext* context) = 0;
    // Sends one descriptor; the caller keeps its own.
    virtual int WriteDescriptor(unsigned long long descriptor, KivBasAsyncStreamOperationContext* context) = 0;
    virtual bool IsDescriptorTransportAllowed() = 0;
};
