// The anti-spam options and address lists as the engine reads them from the
// stored configuration, from untrusted bytes: the configuration module reads
// the version files, the engine hands options and addresses to the scoring
// library stand-in, which records every call. Each option and address it
// passes on was in the input, and the lists the engine stores when it ends
// give the library the same addresses when a new engine loads them.
//
// The input holds up to four files, parted by a line "%%": the options of the
// engine's instance, the newest and the previous version of its lists, and the
// lists of the instance every engine shares. A leading "S" puts the engine in
// server mode, with the server's instance.
#include "aspam/engine/ProcessorMailShell.h"
#include "tests/aspam/engine/KivAspamStoreRoot.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char kPartSeparator[] = "\n%%\n";
constexpr char kServerModeMark = 'S';
// Version numbers of the files, one counter over the root's instances as the
// configuration module keeps it.
constexpr unsigned long long kOptionsVersion = 1;
constexpr unsigned long long kPreviousListVersion = 1;
constexpr unsigned long long kNewestListVersion = 2;
constexpr unsigned long long kSharedListVersion = 3;
// Added and removed again by the first engine, so that its lists count as
// changed and it stores them when it ends.
constexpr const char* kProbeAddress = "probe@fuzz.invalid";
// The options the engine sets on its own, whatever the configuration says.
constexpr const char* kOwnOptions[] = {"use_score_offsets", "netcheck", "ruleupdate"};
constexpr const char kOptionPrefix[] = "aspam.";
constexpr const char kServerOptionPrefix[] = "aspam._server";

void Link(const std::string& target, const std::string& link)
{
    if (symlink(target.c_str(), link.c_str()) != 0)
        std::abort();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out)
        std::abort();
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The installation, its store root and the path of the library's record,
// made once: KIV8INSTDIR is read once per process.
struct Installation {
    std::string root;
    std::string record;
    // The store root as the watchdog serves it to the engine.
    kivtest::aspam::Root store;

    Installation()
    {
        char folder[] = "/tmp/kivfuzzXXXXXX";
        if (mkdtemp(folder) == nullptr)
            std::abort();
        root = folder;
        for (const char* sub : {"/lib", "/var", "/var/antispam", "/var/run", "/cfg"}) {
            if (mkdir((root + sub).c_str(), 0700) != 0)
                std::abort();
        }
        // Each engine loads and unloads both; they stay mapped here, since
        // libFuzzer keeps clearing their coverage counters between inputs.
        for (const char* module : {KIV_CONFIGURATION_MODULE, KIV_SPAMCATCHER_LIBRARY_FILE}) {
            if (dlopen(module, RTLD_NOW | RTLD_NODELETE) == nullptr)
                std::abort();
        }
        Link(KIV_CONFIGURATION_MODULE, root + "/lib/libkivcfg.so");
        Link(KIV_SPAMCATCHER_LIBRARY_FILE, root + "/lib/libspamcatcher.so");
        record = root + "/record.txt";
        WriteFile(root + "/var/antispam/spamcatcher.ctl", "record\t" + record + "\n");
        setenv("KIV8INSTDIR", root.c_str(), 1);
        if (!kivtest::aspam::Build(store) ||
            KIV_FAILED(store.server.Start(Kiv8CommRootConnectionParametersInitializer::ROOT_PIPE_NAME)))
            std::abort();
    }
    std::string Config() const { return root + "/cfg"; }
};

Installation& Install()
{
    static Installation* installation = new Installation;
    return *installation;
}

std::string ConfigName(unsigned int root, unsigned int instance, unsigned long long version)
{
    char name[64];
    std::snprintf(name, sizeof(name), "/%08x-%u-%llu.cfg", root, instance, version);
    return name;
}

std::vector<std::string> SplitParts(const std::string& input)
{
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (std::string::size_type at; (at = input.find(kPartSeparator, start)) != std::string::npos;
         start = at + sizeof(kPartSeparator) - 1)
        parts.push_back(input.substr(start, at - start));
    parts.push_back(input.substr(start));
    return parts;
}

// Every text a file can give as a value's field: the pieces between line
// feeds and tabs, each up to its first NUL as a C string holds it.
std::set<std::string> Fields(const std::string& file)
{
    std::set<std::string> fields;
    std::string::size_type start = 0;
    for (std::string::size_type i = 0; i <= file.size(); ++i) {
        if (i == file.size() || file[i] == '\n' || file[i] == '\t') {
            const std::string field = file.substr(start, i - start);
            fields.insert(field.substr(0, field.find('\0')));
            start = i + 1;
        }
    }
    return fields;
}

using Call = std::vector<std::string>;

std::vector<Call> ReadRecord(const std::string& path)
{
    std::vector<Call> calls;
    std::istringstream lines(ReadFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        Call call;
        std::string::size_type start = 0;
        for (std::string::size_type tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
            call.push_back(line.substr(start, tab - start));
        call.push_back(line.substr(start));
        calls.push_back(call);
    }
    return calls;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The addresses the library holds after the recorded calls, as it keys them.
std::map<std::string, std::string> Addresses(const std::vector<Call>& calls)
{
    std::map<std::string, std::string> addresses;
    for (const Call& call : calls) {
        if (call[0] == "Mailshell_addAddress" && call.size() == 3)
            addresses[Lower(call[2])] = call[1];
        else if (call[0] == "Mailshell_deleteAddress" && call.size() == 2)
            addresses.erase(Lower(call[1]));
    }
    return addresses;
}

bool IsOwnOption(const std::string& name)
{
    for (const char* own : kOwnOptions) {
        if (name == own)
            return true;
    }
    return false;
}

// An option name the engine may have taken from the options file: "aspam."
// and the name, or in server mode "aspam._server", one separator and the name.
bool OptionFromInput(const std::string& name, const std::set<std::string>& fields, bool server)
{
    if (fields.count(kOptionPrefix + name) != 0)
        return true;
    if (!server)
        return false;
    const std::string prefix = kServerOptionPrefix;
    for (const std::string& field : fields) {
        if (field.size() == prefix.size() + 1 + name.size() && field.compare(0, prefix.size(), prefix) == 0 &&
            field.compare(prefix.size() + 1, std::string::npos, name) == 0)
            return true;
    }
    return false;
}

// One engine's life: Init, with the probe change when asked, and its end.
// The record of its calls; started tells whether Init gave it a library handle.
std::vector<Call> RunEngine(bool server, bool change, bool& started)
{
    const Installation& installation = Install();
    unlink(installation.record.c_str());
    ProcessorMailShell* engine = new ProcessorMailShell;
    engine->SetServerMode(server);
    started = engine->Init(false, false, false);
    if (started && change) {
        if (!engine->AddAddressToList(kProbeAddress, true) || !engine->RemoveAddressFromList(kProbeAddress))
            std::abort();
    }
    engine->Release();
    return ReadRecord(installation.record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Installation& installation = Install();
    std::string input(reinterpret_cast<const char*>(data), size);
    const bool server = !input.empty() && input[0] == kServerModeMark;
    if (server)
        input.erase(0, 1);
    const unsigned int instance = server ? static_cast<unsigned int>(KIV_ASPAM_SERVER_INSTANCE) : 0;

    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(installation.Config()))
        std::filesystem::remove(entry.path(), error);
    const std::vector<std::string> parts = SplitParts(input);
    const struct {
        unsigned int root;
        unsigned int instance;
        unsigned long long version;
    } files[] = {
        {KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, instance, kOptionsVersion},
        {KIV_CONFIG_ROOT_ADDRESS_LISTS, instance, kNewestListVersion},
        {KIV_CONFIG_ROOT_ADDRESS_LISTS, instance, kPreviousListVersion},
        {KIV_CONFIG_ROOT_ADDRESS_LISTS, KIV_ASPAM_SHARED_LIST_INSTANCE, kSharedListVersion},
    };
    std::vector<std::set<std::string>> fields(sizeof(files) / sizeof(files[0]));
    for (size_t i = 0; i < parts.size() && i < fields.size(); ++i) {
        WriteFile(installation.Config() + ConfigName(files[i].root, files[i].instance, files[i].version), parts[i]);
        fields[i] = Fields(parts[i]);
    }

    bool started = false;
    const std::vector<Call> first = RunEngine(server, true, started);
    for (const Call& call : first) {
        if (call[0] == "Mailshell_setOption") {
            if (call.size() != 3)
                std::abort();
            const bool fromInput = OptionFromInput(call[1], fields[0], server);
            if (!IsOwnOption(call[1]) && !fromInput)
                std::abort();
            if (fromInput && !IsOwnOption(call[1]) && call[2] != "yes" && call[2] != "no" &&
                !call[2].empty() && fields[0].count(call[2]) == 0)
                std::abort();
        } else if (call[0] == "Mailshell_addAddress") {
            // The newest and the shared lists, or the probe.
            if (call.size() != 3 ||
                (call[2] != kProbeAddress && fields[1].count(call[2]) == 0 && fields[3].count(call[2]) == 0))
                std::abort();
        } else if (call[0] == "Mailshell_deleteAddress") {
            // What the previous version held, or the probe.
            if (call.size() != 2 || (call[1] != kProbeAddress && fields[2].count(call[1]) == 0))
                std::abort();
        }
    }
    if (!started)
        return 0;

    // The lists the first engine stored give the second the same addresses.
    bool restarted = false;
    const std::vector<Call> second = RunEngine(server, false, restarted);
    if (!restarted || Addresses(first) != Addresses(second))
        std::abort();
    return 0;
}
