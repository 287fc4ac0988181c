// The milter benchmark's baseline: the least a libmilter filter can do with a
// mail, which is write its body to a file and let it pass.
// Usage: bare_milter SOCKET FOLDER [every-step] (SOCKET as libmilter takes
// it, e.g. "inet:10000@127.0.0.1"); each mail's body goes to FOLDER/body-<n>.
// With "every-step" it also takes the connection, HELO, sender, recipient
// and header steps, each answered at once, so that the MTA talks to it step
// by step as it talks to kivtcpd's milter.
#include <fcntl.h>
#include <libmilter/mfapi.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

namespace {

char FILTER_NAME[] = "bare";
const char* g_folder = nullptr;
std::atomic<unsigned long> g_mails{0};

// The open body file of the connection's current mail, or none.
int* BodyFile(SMFICTX* context) { return static_cast<int*>(smfi_getpriv(context)); }

void CloseBody(SMFICTX* context)
{
    int* file = BodyFile(context);
    if (file == nullptr)
        return;
    close(*file);
    delete file;
    smfi_setpriv(context, nullptr);
}

sfsistat EndOfHeaders(SMFICTX* context)
{
    CloseBody(context);
    const std::string path = std::string(g_folder) + "/body-" + std::to_string(g_mails++);
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return SMFIS_TEMPFAIL;
    if (smfi_setpriv(context, new int(descriptor)) != MI_SUCCESS) {
        close(descriptor);
        return SMFIS_TEMPFAIL;
    }
    return SMFIS_CONTINUE;
}

sfsistat Body(SMFICTX* context, unsigned char* chunk, size_t length)
{
    const int* file = BodyFile(context);
    while (file != nullptr && length > 0) {
        const ssize_t written = write(*file, chunk, length);
        if (written < 0)
            return SMFIS_TEMPFAIL;
        chunk += written;
        length -= static_cast<size_t>(written);
    }
    return SMFIS_CONTINUE;
}

sfsistat EndOfMessage(SMFICTX* context)
{
    CloseBody(context);
    return SMFIS_CONTINUE;
}

sfsistat Step(SMFICTX*, char**) { return SMFIS_CONTINUE; }
sfsistat ConnectStep(SMFICTX*, char*, _SOCK_ADDR*) { return SMFIS_CONTINUE; }
sfsistat NameStep(SMFICTX*, char*) { return SMFIS_CONTINUE; }
sfsistat HeaderStep(SMFICTX*, char*, char*) { return SMFIS_CONTINUE; }

sfsistat Close(SMFICTX* context)
{
    CloseBody(context);
    return SMFIS_CONTINUE;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool everyStep = argc == 4 && std::string(argv[3]) == "every-step";
    if (argc != 3 && !everyStep) {
        std::fprintf(stderr, "usage: %s SOCKET FOLDER [every-step]\n", argv[0]);
        return 2;
    }
    g_folder = argv[2];
    smfiDesc description{};
    description.xxfi_name = FILTER_NAME;
    description.xxfi_version = SMFI_VERSION;
    description.xxfi_eoh = EndOfHeaders;
    description.xxfi_body = Body;
    description.xxfi_eom = EndOfMessage;
    description.xxfi_abort = EndOfMessage;
    description.xxfi_close = Close;
    if (everyStep) {
        description.xxfi_connect = ConnectStep;
        description.xxfi_helo = NameStep;
        description.xxfi_envfrom = Step;
        description.xxfi_envrcpt = Step;
        description.xxfi_header = HeaderStep;
    }
    if (smfi_setconn(argv[1]) != MI_SUCCESS || smfi_register(description) != MI_SUCCESS ||
        smfi_opensocket(true) != MI_SUCCESS) {
        std::fprintf(stderr, "bare_milter: cannot serve %s\n", argv[1]);
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    return smfi_main() == MI_SUCCESS ? 0 : 1;
}
