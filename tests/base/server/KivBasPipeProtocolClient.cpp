// The client process of the two-process pipe-protocol test: connects to a
// pipe with the blocking handler, runs the handshake, sends one XOR-encoded
// message with two descriptors and prints what the answer brought back.
// Usage: kiv_pipe_protocol_client <ignored socket end> <pipe name>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "KivBasPipeTestSupport.h"
#include "base/KivBasStreamUnixSocket.h"

using Protocol = kivtest::KivcomProtocol;

namespace {

int TemporaryFile(const char* content)
{
    char path[] = "/tmp/kivfdXXXXXX";
    const int descriptor = mkostemp(path, O_CLOEXEC);
    if (descriptor < 0)
        return -1;
    unlink(path);
    const ssize_t length = static_cast<ssize_t>(std::strlen(content));
    return write(descriptor, content, static_cast<size_t>(length)) == length ? descriptor : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    KivBasStreamUnixSocket stream;
    int result = stream.Open(argv[2], false, nullptr);
    if (KIV_FAILED(result)) {
        std::printf("OPEN %08x\n", static_cast<unsigned>(result));
        return 1;
    }
    Protocol::ClientConnectionHandler client(stream);
    result = client.InitializeProtocol(4, 0);
    std::printf("HANDSHAKE %08x %d\n", static_cast<unsigned>(result), client.GetProtocolVersion());
    if (KIV_FAILED(result))
        return 1;
    kivtest::BufferMessage<Protocol> request;
    request.payload = "two descriptors";
    request.descriptors = {TemporaryFile("one"), TemporaryFile("two")};
    result = client.SendMessage(request);
    kivtest::BufferMessage<Protocol> reply(kivtest::TestKeyword::EchoReply);
    reply.expectedDescriptors = 2;
    if (KIV_SUCCEEDED(result))
        result = client.ReceiveMessage(static_cast<unsigned short>(kivtest::TestKeyword::EchoReply), reply);
    std::printf("REPLY %08x %s", static_cast<unsigned>(result), reply.payload.c_str());
    for (int descriptor : reply.descriptors) {
        char content[16] = {};
        std::printf(" %s", pread(descriptor, content, sizeof(content) - 1, 0) > 0 ? content : "?");
        close(descriptor);
    }
    std::printf("\n");
    return KIV_FAILED(result) ? 1 : 0;
}
