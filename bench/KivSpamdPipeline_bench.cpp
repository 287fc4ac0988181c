// kivspamd end to end: the program in a temporary installation with the
// watchdog stand-in, the engine module and the scoring library stand-in
// matching its rules for real; a client on the work channel pipelines
// scan-stream requests (102), each passing a mail file's descriptor, for
// 2,000 mails of 100 KB, against the same client keeping one request in flight
// (one of kivspamd's workers busy) as the baseline. It first prints what
// shows the mail passed by descriptor, never copied: the client's bytes per
// request for 1 KB and 1 MB mails, and the bytes kivspamd read per mail
// (rchar of /proc/<pid>/io).
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KivBenchRatio.h"
#include "KivSpamBenchRules.h"
#include "base/comm/Kiv8CommRootConnectionParameters.h"
#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommStreamConnection.h"
#include "base/server/KivBasSrvConnection.h"

namespace {

constexpr unsigned int kMails = 2000;
constexpr size_t kMailSize = 100 * 1024;
// Distinct mail files; each request opens its file anew.
constexpr unsigned int kMailFiles = 100;
constexpr size_t kTextSize = 4 * 1024 * 1024;
constexpr size_t kWindowStep = 1931;
// Requests in flight while pipelining: kivspamd's workers and queue hold more.
constexpr unsigned int kWindow = 256;
// The requests of the descriptor check, per mail size.
constexpr unsigned int kProbeMails = 50;
constexpr size_t kSmallMail = 1024;
constexpr size_t kLargeMail = 1024 * 1024;
constexpr auto kStartBound = std::chrono::seconds(60);

constexpr const char* kWorkChannel = "/Components/AntiSpam/WorkChannel";
constexpr unsigned short kProtocolVersion = 4;
constexpr unsigned short kScanStream = 102;
constexpr unsigned short kScanResponse = 103;
constexpr unsigned short kFileStream = 4;
constexpr unsigned char kRightRead = 1;

void Append16(std::string& out, unsigned short value)
{
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}
void Append32(std::string& out, unsigned int value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}
void Append64(std::string& out, unsigned long long value)
{
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A program started with its output on a pipe (or, unread, on /dev/null),
// ended by SIGTERM.
class Child {
public:
    Child(const std::vector<std::string>& argv, bool read)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            const int null = read ? -1 : open("/dev/null", O_WRONLY);
            dup2(read ? out[1] : null, 1);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        m_output = fdopen(out[0], "r");
    }
    ~Child()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_output != nullptr)
            std::fclose(m_output);
    }
    pid_t Pid() const { return m_pid; }
    std::string ReadLine()
    {
        char line[256];
        if (m_output == nullptr || std::fgets(line, sizeof line, m_output) == nullptr)
            return std::string();
        std::string text = line;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

private:
    pid_t m_pid = -1;
    FILE* m_output = nullptr;
};

// Finds the pipe a channel listens on through the store, as a client that
// opens the channel does.
class ChannelFinder : public detail::KivBasCommAssociativeMemoryConnectionUpdateCallback {
public:
    ~ChannelFinder()
    {
        if (m_registered)
            m_store.UnregisterElement(m_path, *this, detail::KivBasCommElementType::Channel);
        m_stream.Destroy();
        m_store.Destroy();
    }
    std::string SocketPath(const char* channel)
    {
        const KivBasCommConnectionParameters* root = Kiv8CommRootConnectionParameters::GetConnectionParameters();
        if (root == nullptr || m_store.Initialize(*root) < 0 || m_path.Assign(channel) < 0 ||
            m_stream.Initialize(m_path, detail::KivBasCommElementType::Channel) < 0)
            return std::string();
        m_registered = m_store.RegisterElement(m_path, *this, detail::KivBasCommElementType::Channel) >= 0;
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_registered || !m_changed.wait_for(lock, kStartBound, [this] { return m_connected; }))
            return std::string();
        KivBasCommAssociativeMemoryChannelParameters parameters;
        KivBasSocketAddress address;
        KivBasStringBase<char> path;
        if (m_stream.GetChannelParameters(parameters) < 0 ||
            KivBasSrvMakePipeAddress(parameters.GetPipeName().GetValue(), address) < 0 ||
            address.ToString(path, false) < 0)
            return std::string();
        return path.GetValue();
    }
    void ConnectionEstablished(const KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>& connection) override
    {
        m_stream.ConnectionEstablished(connection);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connected = true;
        m_changed.notify_all();
    }
    void ConnectionClosed() override { m_stream.ConnectionClosed(); }

private:
    KivBasCommAssociativeMemory m_store;
    KivBasStringBase<char> m_path;
    detail::KivBasCommStreamConnection m_stream;
    bool m_registered = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_connected = false;
};

// The KIVASPAM client: every message in a frame, a descriptor after its data.
class Client {
public:
    ~Client()
    {
        if (m_socket >= 0)
            close(m_socket);
    }
    bool Connect(const std::string& path)
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof(address.sun_path))
            return false;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        m_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_socket < 0 || connect(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return false;
        // Hello: the keyword, the name's size in UTF-16 units, the name, the version and flags 0.
        std::string hello;
        Append16(hello, 4);
        const std::string name = "KIVASPAM";
        Append64(hello, name.size());
        for (char c : name)
            Append16(hello, static_cast<unsigned char>(c));
        Append16(hello, kProtocolVersion);
        Append16(hello, 0);
        std::string agreed;
        return Send(hello) && Receive(agreed, 2) && agreed == std::string("\x01\x00", 2);
    }
    // A 102 for the file at path; sent counts the bytes written.
    bool SendScan(unsigned int id, const std::string& path)
    {
        const int mail = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (mail < 0)
            return false;
        std::string request;
        Append16(request, kScanStream);
        Append32(request, id);
        // The file's record: kind, open, the descriptor aside, rights, two state values, not asynchronous.
        Append16(request, kFileStream);
        request.push_back(1);
        request.push_back(static_cast<char>(kRightRead));
        Append64(request, 0);
        Append64(request, 0);
        request.push_back(0);
        std::string frame;
        frame.push_back(1);
        frame.push_back(0);
        Append64(frame, request.size());
        frame += request;
        frame.push_back(1);
        Append64(frame, 1);
        bool sent = Send(frame);
        if (sent) {
            char marker[2] = {0, 0};
            iovec data{marker, sizeof marker};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* rights = CMSG_FIRSTHDR(&message);
            rights->cmsg_level = SOL_SOCKET;
            rights->cmsg_type = SCM_RIGHTS;
            rights->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(rights), &mail, sizeof(int));
            const ssize_t written = sendmsg(m_socket, &message, MSG_NOSIGNAL);
            sent = written == static_cast<ssize_t>(sizeof marker);
            m_sent += sent ? static_cast<unsigned long long>(written) : 0;
        }
        close(mail);
        return sent;
    }
    // The next 103: false unless it is one, whatever its result.
    bool ReadAnswer(int& result)
    {
        std::string header;
        if (!Receive(header, 10) || header[0] != 0 || header[1] != 0)
            return false;
        unsigned long long size = 0;
        std::memcpy(&size, header.data() + 2, sizeof size);
        std::string data;
        if (size < 10 || !Receive(data, size))
            return false;
        unsigned short keyword = 0;
        std::memcpy(&keyword, data.data(), sizeof keyword);
        std::memcpy(&result, data.data() + 6, sizeof result);
        return keyword == kScanResponse;
    }
    unsigned long long Sent() const { return m_sent; }

private:
    bool Send(const std::string& bytes)
    {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t written = send(m_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (written <= 0)
                return false;
            done += static_cast<size_t>(written);
        }
        m_sent += bytes.size();
        return true;
    }
    bool Receive(std::string& bytes, size_t size)
    {
        bytes.resize(size);
        size_t done = 0;
        while (done < size) {
            const ssize_t got = recv(m_socket, &bytes[done], size - done, 0);
            if (got <= 0)
                return false;
            done += static_cast<size_t>(got);
        }
        return true;
    }

    int m_socket = -1;
    unsigned long long m_sent = 0;
};

// The installation, the watchdog stand-in and kivspamd, shared by all runs.
class Daemon {
public:
    Daemon()
    {
        char folder[] = "/tmp/kivXXXXXX";
        if (mkdtemp(folder) == nullptr)
            return;
        m_root = folder;
        bool made = true;
        for (const char* sub : {"/bin", "/lib", "/cfg", "/log", "/mail", "/var", "/var/antispam", "/var/run"})
            made = made && mkdir((m_root + sub).c_str(), 0755) == 0;
        made = made && symlink(KIV_ENGINE_MODULE, (m_root + "/lib/libkivaspam.so").c_str()) == 0 &&
               symlink(KIV_CONFIGURATION_MODULE, (m_root + "/lib/libkivcfg.so").c_str()) == 0 &&
               symlink(KIV_LOG_MODULE, (m_root + "/lib/libkivlogd.so").c_str()) == 0 &&
               symlink(KIV_SPAMCATCHER_FULL, (m_root + "/lib/libspamcatcher.so").c_str()) == 0 &&
               symlink(KIV_DUMP_STAND_IN, (m_root + "/bin/kivdump").c_str()) == 0;
        std::ofstream(m_root + "/var/antispam/rules.txt", std::ios::binary) << kivbench::kSpamRules;
        const std::string text = kivbench::MailText(kTextSize);
        for (unsigned int i = 0; i < kMailFiles && made; ++i)
            made = WriteMail(Mail(i), text.substr((static_cast<size_t>(i) * kWindowStep) % (text.size() - kMailSize),
                                                  kMailSize));
        made = made && WriteMail(m_root + "/mail/small", text.substr(0, kSmallMail)) &&
               WriteMail(m_root + "/mail/large", text.substr(0, kLargeMail)) &&
               setenv("KIV8INSTDIR", m_root.c_str(), 1) == 0;
        if (!made)
            return;
        m_watchdog = std::make_unique<Child>(std::vector<std::string>{KIV_WATCHDOG, "AntiSpam"}, true);
        if (m_watchdog->ReadLine() != "READY")
            return;
        m_spamd = std::make_unique<Child>(std::vector<std::string>{KIV_SPAMD}, false);
        m_channel = ChannelFinder().SocketPath(kWorkChannel);
    }
    ~Daemon()
    {
        m_spamd.reset();
        m_watchdog.reset();
        if (!m_root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_root, ignored);
        }
    }
    bool Ready() const { return !m_channel.empty(); }
    const std::string& Channel() const { return m_channel; }
    std::string Mail(unsigned int i) const { return m_root + "/mail/" + std::to_string(i); }
    std::string Probe(bool large) const { return m_root + (large ? "/mail/large" : "/mail/small"); }
    // Bytes kivspamd has read so far, from files and sockets alike.
    unsigned long long ReadBytes() const
    {
        std::ifstream io("/proc/" + std::to_string(m_spamd->Pid()) + "/io");
        std::string name;
        unsigned long long value = 0;
        while (io >> name >> value)
            if (name == "rchar:")
                return value;
        return 0;
    }

private:
    static bool WriteMail(const std::string& path, const std::string& bytes)
    {
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        return out.good();
    }

    std::string m_root;
    std::unique_ptr<Child> m_watchdog;
    std::unique_ptr<Child> m_spamd;
    std::string m_channel;
};

Daemon& SharedDaemon()
{
    static Daemon daemon;
    return daemon;
}

// Sends count requests with at most window in flight; false on a failed
// send, a lost connection or a failed scan.
bool Scan(Client& client, unsigned int count, unsigned int window, const std::function<std::string(unsigned)>& mail)
{
    unsigned int sent = 0;
    unsigned int answered = 0;
    while (answered < count) {
        for (; sent < count && sent - answered < window; ++sent)
            if (!client.SendScan(sent + 1, mail(sent)))
                return false;
        int result = 0;
        if (!client.ReadAnswer(result) || result < 0)
            return false;
        ++answered;
    }
    return true;
}

// The descriptor check, printed once: bytes a request costs the client and
// bytes kivspamd reads per mail, for small and large mails.
void PrintDescriptorCheck(Daemon& daemon)
{
    static bool printed = false;
    if (printed)
        return;
    printed = true;
    for (const bool large : {false, true}) {
        Client client;
        if (!client.Connect(daemon.Channel()))
            return;
        const unsigned long long before = daemon.ReadBytes();
        const unsigned long long sentBefore = client.Sent();
        if (!Scan(client, kProbeMails, 1, [&](unsigned) { return daemon.Probe(large); }))
            return;
        const unsigned long long read = daemon.ReadBytes() - before;
        std::printf("%s mail (%zu bytes): the client sent %llu bytes a request; kivspamd read %llu bytes a mail\n",
                    large ? "1 MB" : "1 KB", large ? kLargeMail : kSmallMail,
                    (client.Sent() - sentBefore) / kProbeMails, read / kProbeMails);
    }
}

void ScoreMails(benchmark::State& state, unsigned int window)
{
    Daemon& daemon = SharedDaemon();
    if (!daemon.Ready()) {
        state.SkipWithError("kivspamd did not start");
        return;
    }
    PrintDescriptorCheck(daemon);
    Client client;
    if (!client.Connect(daemon.Channel())) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        if (!Scan(client, kMails, window, [&](unsigned i) { return daemon.Mail(i % kMailFiles); })) {
            state.SkipWithError("a scan failed");
            return;
        }
    }
    kivbench::CountMails(state, kMails);
}

void Pipelined(benchmark::State& state) { ScoreMails(state, kWindow); }
void OneAtATime(benchmark::State& state) { ScoreMails(state, 1); }

// The client mostly waits: both runs are timed by the clock.
const bool kRegistered = kivbench::Pair("Spamd/2000x100KB", Pipelined, "one-in-flight", OneAtATime,
                                        kivbench::ByWallClock);

}  // namespace
