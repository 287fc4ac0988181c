// Passing one open file descriptor over a connected Unix-domain stream
// socket: one sendmsg/recvmsg of two zero bytes with an SCM_RIGHTS message.
#pragma once

#include "base/KivBasResult.h"

class KivBasUnixFdTransport {
public:
    // Bytes of data that travel with the descriptor; both zero.
    static constexpr unsigned int DATA_SIZE = 2;
    // The receiver makes room for this many descriptors, so that a peer that
    // sends more cannot leave any of them open here: all are closed.
    static constexpr unsigned int RECEIVE_DESCRIPTOR_ROOM = 8;

    // Sends the lower 32 bits of descriptor; the sender keeps its own. 0 when
    // the data bytes went out, KIV_E_END_OF_STREAM when nothing was sent, an
    // errno code when sendmsg fails (EMSGSIZE for a partial send).
    static int WriteDescriptor(int socket, unsigned long long descriptor);
    // Receives one descriptor (close-on-exec), which the caller then owns,
    // sign-extended to 64 bits. A message that is not exactly the data bytes
    // with one SCM_RIGHTS descriptor, or whose control part was cut, gives
    // KIV_E_END_OF_STREAM, and every descriptor that came with it is closed.
    static int ReadDescriptor(int socket, unsigned long long& descriptor);
};
