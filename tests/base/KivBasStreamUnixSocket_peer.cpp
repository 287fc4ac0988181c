// The client process of the channel test: it opens the channel named on its
// command line in $KIV8INSTDIR/var/run, answers masked typed records, reads a file
// through a descriptor it receives and sends the descriptor of its own file.
// Its exit status tells the test which step failed (0: all went well).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "KivBasStreamUnixSocket_peer.h"
#include "base/KivBasStreamUnixSocket.h"
#include "base/KivBasXorStream.h"

using namespace kiv_channel_test;

int main(int argc, char** argv)
{
    if (argc != 3)
        return 1;
    KivBasStreamUnixSocket socket;
    if (socket.Open(argv[1], false, nullptr) != KIV_OK)
        return 2;
    unsigned int peerId = 0;
    if (socket.TransportOperations()->GetRemoteProcessId(peerId) != KIV_OK ||
        peerId != static_cast<unsigned int>(getppid()))
        return 11;
    KivBasXorStream masked;
    masked.target = &socket;
    masked.enabled = true;
    if (masked.SetKey(XOR_KEY, sizeof(XOR_KEY)) != KIV_OK)
        return 3;

    std::string record;
    for (;;) {
        if (ReadRecord(masked, record) != KIV_OK)
            return 4;
        if (record == "descriptor")
            break;
        if (WriteRecord(masked, "ack:" + record) != KIV_OK)
            return 5;
    }

    unsigned long long received = 0;
    if (socket.ReadDescriptor(received, nullptr) != KIV_OK)
        return 6;
    const int fd = static_cast<int>(received);
    std::string content;
    char buffer[4096];
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof(buffer), static_cast<off_t>(content.size()))) > 0)
        content.append(buffer, static_cast<size_t>(n));
    close(fd);
    if (WriteRecord(masked, content) != KIV_OK)
        return 7;

    char name[] = "/tmp/kivpeerXXXXXX";
    const int own = mkostemp(name, O_CLOEXEC);
    if (own == -1)
        return 8;
    unlink(name);
    const std::string text = std::string("peer file of ") + argv[2];
    if (write(own, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return 8;
    if (WriteRecord(masked, "sending") != KIV_OK || socket.WriteDescriptor(static_cast<unsigned long long>(own), nullptr) != KIV_OK)
        return 9;
    close(own);
    if (ReadRecord(masked, record) != KIV_OK || record != "done")
        return 10;
    return 0;
}
