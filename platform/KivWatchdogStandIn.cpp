// kivwd, the stand-in of the product's watchdog: it serves the root of the
// store on the root pipe of the installation that KIV8INSTDIR names, the key
// of every component named on its command line (with the state and process-ID
// values a component writes), takes the components' channel registrations
// under those keys (the anti-spam daemon's key also takes its work channel),
// lists each running scan daemon's own key under /Components/ScanDaemon, and
// serves /Components/WD/Command, which answers
// RunUpdate with the result given on the command line, or for "-antispam"
// with the result of the rules-update program. It can also publish
// the virus database's version and date as its updater would. For the
// anti-spam engine it serves the keys /Config/aspam and /Config/aspmlist with
// their instance values, and under the anti-spam daemon's key the value
// LastRuleUpdateTime, which the rules update writes.
//
// Usage: kivwd [-r RESULT] [-u PROGRAM] [-o RECORD_FILE] [-v VERSION] [-d YYYY-MM-DD] COMPONENT...
//   -r  the result code of every RunUpdateResponse (C integer syntax; 0 when absent)
//   -u  RunUpdate "-antispam" runs PROGRAM and answers 0 when it ends with
//       status 0, KIV_E_FAILED for any other end, or why it could not start
//   -o  a file that gets one line per command: "RunUpdate <arguments> flag=<0|1> format=<n>"
//   -v  /Components/UboDaemon/UboVerStr holds the text VERSION
//   -d  /Components/UboDaemon/UboDate holds that day
// It prints "READY" once the root pipe listens and ends with status 0 on
// SIGTERM or SIGINT. Like the daemons, it first raises its soft descriptor
// limit to the hard one: every client of the store holds one of its descriptors.
#include "base/comm/Kiv8CommRootConnectionParameters.h"
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamCallbackChannelCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamValueCreator.h"
#include "base/daemon/KivBasDescriptorLimit.h"
#include "base/server/KivBasSrvConnection.h"
#include "component/KivCommandProtocolMessages.h"
#include "platform/KivWatchdogUpdateRun.h"

#include <sys/socket.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Rights words (octal Unix permission bits, see the store server's access
// classes). Read-only keys: both pipes' clients may read and watch, nobody
// may add. A component's key and values: read as well, and written only by
// clients of the main pipe, whose socket file admits the product's own user
// and group; clients of the second pipe (everybody) cannot add a channel to a
// component's key or overwrite its state. What such a key takes from its
// clients is narrower still (see ComponentKey).
constexpr unsigned int READ_ONLY_RIGHTS = 010;
constexpr unsigned int COMPONENT_RIGHTS = 012;
// The value type the stand-in gives every value it creates.
constexpr int VALUE_TYPE = 1;
// The channel type of the command channel, as the components use it.
constexpr int COMMAND_CHANNEL_TYPE = 1;
// Command channels accept message formats up to this version.
constexpr unsigned short COMMAND_HIGHEST_VERSION = KIV_COMMAND_HIGHEST_VERSION;

constexpr const char* COMPONENTS_KEY = "/Components";
constexpr const char* WATCHDOG_KEY = "/Components/WD";
constexpr const char* WATCHDOG_COMMAND = "/Components/WD/Command";
constexpr const char* SCAN_DAEMONS = "ScanDaemon";
// The anti-spam daemon's component and the channel on which it serves the TCP daemon.
constexpr const char* ANTISPAM_COMPONENT = "AntiSpam";
constexpr const char* ANTISPAM_WORK_CHANNEL = "WorkChannel";
// The time of the newest anti-spam rules, written by whoever fetched them and
// watched by every engine. The watchdog lists it under the daemon's key
// itself, since that key takes no value from its clients.
constexpr const char* ANTISPAM_RULES_TIME = "LastRuleUpdateTime";
// The RunUpdate argument that asks for the anti-spam rules update.
constexpr const char* ANTISPAM_UPDATE_ARGUMENT = "-antispam";
// The values that a component publishes under its key.
constexpr const char* COMPONENT_VALUES[] = {"State", "StateText", "ShortStateText", "PID"};
// The configurations whose instance values the anti-spam engine watches, and
// the instances the engine and the configuration manager write: 0 and 2 the
// engine's own (2 in a server), 1 the shared address lists.
constexpr const char* CONFIG_NAME = "Config";
constexpr const char* WATCHED_CONFIGURATIONS[] = {"aspam", "aspmlist"};
constexpr const char* CONFIGURATION_INSTANCES[] = {"0", "1", "2"};
// The virus database updater's key and the values it publishes there.
constexpr const char* UPDATER_COMPONENT = "UboDaemon";
constexpr const char* UPDATER_VERSION = "UboVerStr";
constexpr const char* UPDATER_DATE = "UboDate";

struct Settings {
    int runUpdateResult = 0;
    const char* updateProgram = nullptr;
    const char* recordFile = nullptr;
    const char* databaseVersion = nullptr;
    std::optional<KivTimeStruct> databaseDate;
};

Settings g_settings;

// A component's key: once the watchdog has listed its values, its clients may
// add the two command channels and nothing else, and the anti-spam daemon its
// work channel. A name once taken stays taken until the client that added it
// removes it or goes.
class ComponentKey : public KivBasCommAssociativeMemoryRamKeyCreator {
public:
    // The component's own channel besides the command channels, "" for none.
    explicit ComponentKey(std::string workChannel) : m_workChannel(std::move(workChannel)) {}

    void Seal() { m_sealed = true; }

    int AddSubkey(const KivBasCommAssociativeMemorySubItemParameters& item) override
    {
        return m_sealed ? KIV_E_STORE_ACCESS_REFUSED : KivBasCommAssociativeMemoryRamKeyCreator::AddSubkey(item);
    }
    int AddValue(const KivBasCommAssociativeMemorySubItemParameters& item) override
    {
        return m_sealed ? KIV_E_STORE_ACCESS_REFUSED : KivBasCommAssociativeMemoryRamKeyCreator::AddValue(item);
    }
    int AddLock(const KivBasCommAssociativeMemorySubItemParameters& item) override
    {
        return m_sealed ? KIV_E_STORE_ACCESS_REFUSED : KivBasCommAssociativeMemoryRamKeyCreator::AddLock(item);
    }
    int AddChannel(const KivBasCommAssociativeMemorySubItemParameters& item) override
    {
        const KivBasStringBase<char>& name = item.GetName();
        const bool allowed = name == "Command" || name == "UnsecuredCommand" ||
                             (!m_workChannel.empty() && name == m_workChannel.c_str());
        if (m_sealed && !allowed)
            return KIV_E_STORE_ACCESS_REFUSED;
        return KivBasCommAssociativeMemoryRamKeyCreator::AddChannel(item);
    }

private:
    const std::string m_workChannel;
    bool m_sealed = false;
};

// The process that listens on a pipe, asked of the kernel: -1 when none does.
pid_t ServingProcess(const KivBasCommConnectionParameters& connection)
{
    KivBasSocketAddress address;
    if (connection.GetConnectionType() != KivBasCommConnectionParameters::ConnectionTypePipe ||
        KIV_FAILED(KivBasSrvMakePipeAddress(connection.GetPipeConnectionPipeName().GetValue(), address)))
        return -1;
    // Non-blocking: a listener whose backlog is full does not hold the watchdog.
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0)
        return -1;
    ucred peer{};
    socklen_t size = sizeof(peer);
    const bool known = connect(probe, address.GetSockaddr(), address.GetSocklen()) == 0 &&
                       getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    close(probe);
    return known ? peer.pid : -1;
}

// /Components/ScanDaemon: each scan daemon lists its own key here under its
// process ID, and only a key that this very process serves; nothing else may
// be added.
class ScanDaemonsKey : public KivBasCommAssociativeMemoryRamKeyCreator {
public:
    int AddSubkey(const KivBasCommAssociativeMemorySubItemParameters& item) override
    {
        const std::string name = item.GetName().GetValue();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
            std::to_string(ServingProcess(item.GetConnectionParameters())) != name)
            return KIV_E_STORE_ACCESS_REFUSED;
        return KivBasCommAssociativeMemoryRamKeyCreator::AddSubkey(item);
    }
    int AddValue(const KivBasCommAssociativeMemorySubItemParameters&) override { return KIV_E_STORE_ACCESS_REFUSED; }
    int AddLock(const KivBasCommAssociativeMemorySubItemParameters&) override { return KIV_E_STORE_ACCESS_REFUSED; }
    int AddChannel(const KivBasCommAssociativeMemorySubItemParameters&) override
    {
        return KIV_E_STORE_ACCESS_REFUSED;
    }
};

// Appends one line to the record file; a failure is reported on stderr only,
// the command is answered anyway.
void Record(const std::string& line)
{
    if (g_settings.recordFile == nullptr)
        return;
    FILE* file = std::fopen(g_settings.recordFile, "ae");
    if (file == nullptr) {
        std::perror("kivwd: record file");
        return;
    }
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
}

// True for the RunUpdate that asks for the anti-spam rules update alone.
bool IsAntiSpamUpdate(const KivCommandProtocolRunUpdateMessage& command)
{
    return command.GetArguments().GetSize() == 1 && command.GetArguments()[0] == ANTISPAM_UPDATE_ARGUMENT;
}

// One client of /Components/WD/Command: answers RunUpdate, refuses the rest
// by closing the connection. While the rules update runs, the connection
// waits for its end and the poll loop serves everybody else.
class CommandHandler : public KivCommandProtocol::ServerCallbackConnectionHandler {
public:
    CommandHandler() : m_update(GetWakeUpEvent()) {}

    int OnProtocolMessage(KivCommandProtocol::KivBasCommMessageLoader& loader) override
    {
        unsigned short keyword = 0;
        int result = loader.LoadStoredKeyword(keyword);
        if (KIV_FAILED(result))
            return result;
        if (keyword != KIV_COMMAND_RUN_UPDATE)
            return KIV_E_UNKNOWN_KEYWORD;
        KivCommandProtocolRunUpdateMessage command;
        result = loader.LoadParameters(keyword, command);
        if (KIV_FAILED(result))
            return result;
        std::string line = "RunUpdate";
        for (unsigned int i = 0; i < command.GetArguments().GetSize(); ++i) {
            line += ' ';
            line += command.GetArguments()[i].GetValue();
        }
        line += command.GetFlag() ? " flag=1" : " flag=0";
        line += " format=" + std::to_string(command.GetFormat());
        Record(line);
        if (g_settings.updateProgram == nullptr || !IsAntiSpamUpdate(command))
            return Answer(g_settings.runUpdateResult);
        result = m_update.Start(g_settings.updateProgram);
        // Started: the answer follows when the program has ended (OnWokenUp).
        return KIV_FAILED(result) ? Answer(result) : KIV_OK;
    }

    int OnWokenUp() override
    {
        int result = KIV_OK;
        return m_update.Ended(result) ? Answer(result) : KIV_OK;
    }

private:
    int Answer(int result)
    {
        KivCommandProtocolRunUpdateResponse response;
        response.SetResult(result);
        return SendProtocolMessage(response);
    }

    KivWatchdogUpdateRun m_update;
};

class CommandChannel : public KivBasCommAssociativeMemoryRamCallbackChannelCreator {
public:
    int CreateHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int) override
    {
        KivBasSmartPointer<CommandHandler, KivBasSrvProtocolHandler> created;
        int result = created.Attach(new (std::nothrow) CommandHandler());
        if (KIV_SUCCEEDED(result))
            result = created->InitializeProtocol(COMMAND_HIGHEST_VERSION, KivBasPipeProtocolFlags());
        if (KIV_SUCCEEDED(result))
            handler = created;
        return result;
    }
};

// Everything the watchdog serves, registered on one store server.
class Watchdog {
public:
    int Start(const std::vector<const char*>& components)
    {
        const KivBasCommConnectionParameters* root = Kiv8CommRootConnectionParameters::GetConnectionParameters();
        if (root == nullptr)
            return KIV_E_OUT_OF_MEMORY;
        m_pipe = root->GetPipeConnectionPipeName().GetValue();
        int result = m_self.Assign(*root);
        KivBasCommAssociativeMemoryRamKeyCreator* rootKey = nullptr;
        KivBasCommAssociativeMemoryRamKeyCreator* componentsKey = nullptr;
        KivBasCommAssociativeMemoryRamKeyCreator* watchdogKey = nullptr;
        if (KIV_SUCCEEDED(result))
            result = AddKey("", READ_ONLY_RIGHTS, rootKey);
        if (KIV_SUCCEEDED(result))
            result = AddKey(COMPONENTS_KEY, READ_ONLY_RIGHTS, componentsKey);
        if (KIV_SUCCEEDED(result))
            result = AddKey(WATCHDOG_KEY, READ_ONLY_RIGHTS, watchdogKey);
        if (KIV_SUCCEEDED(result))
            result = List(*rootKey, &KivBasCommAssociativeMemoryRamKeyCreator::AddSubkey, "Components");
        if (KIV_SUCCEEDED(result))
            result = List(*componentsKey, &KivBasCommAssociativeMemoryRamKeyCreator::AddSubkey, "WD");
        if (KIV_SUCCEEDED(result))
            result = AddConfigurations(*rootKey);
        for (const char* component : components) {
            if (KIV_SUCCEEDED(result))
                result = AddComponent(*componentsKey, component);
        }
        if (KIV_SUCCEEDED(result) && (g_settings.databaseVersion != nullptr || g_settings.databaseDate))
            result = AddUpdaterValues(*componentsKey);
        if (KIV_SUCCEEDED(result))
            result = RegisterKey(std::string(COMPONENTS_KEY) + "/" + SCAN_DAEMONS, COMPONENT_RIGHTS, m_scanDaemons);
        if (KIV_SUCCEEDED(result))
            result = List(*componentsKey, &KivBasCommAssociativeMemoryRamKeyCreator::AddSubkey, SCAN_DAEMONS);
        KivBasSecurityDescriptor::AccessControlEntry ownerAndGroup;
        ownerAndGroup.entity = KivBasSecurityDescriptor::EntityGroup;
        ownerAndGroup.rights = KivBasSecurityDescriptor::RightAll;
        KivBasSecurityDescriptor security;
        if (KIV_SUCCEEDED(result))
            result = security.AddAccessControlEntry(ownerAndGroup);
        if (KIV_SUCCEEDED(result))
            result = m_command.Initialize(WATCHDOG_COMMAND, &security, nullptr, nullptr, COMMAND_CHANNEL_TYPE);
        if (KIV_SUCCEEDED(result))
            result = m_server.RegisterChannelCreator(WATCHDOG_COMMAND, &m_command);
        if (KIV_SUCCEEDED(result))
            result = List(*watchdogKey, &KivBasCommAssociativeMemoryRamKeyCreator::AddChannel, "Command");
        if (KIV_SUCCEEDED(result))
            result = m_server.Start(m_pipe.c_str());
        return result;
    }

    void Stop() { m_server.Stop(); }

private:
    using AddOperation = int (KivBasCommAssociativeMemoryRamKeyCreator::*)(
        const KivBasCommAssociativeMemorySubItemParameters&);

    int AddKey(const std::string& path, unsigned int rights, KivBasCommAssociativeMemoryRamKeyCreator*& key)
    {
        m_keys.push_back(std::make_unique<KivBasCommAssociativeMemoryRamKeyCreator>());
        key = m_keys.back().get();
        return RegisterKey(path, rights, *key);
    }
    int RegisterKey(const std::string& path, unsigned int rights, KivBasCommAssociativeMemoryRamKeyCreator& key)
    {
        const int result = key.Initialize(path.c_str(), rights, 0);
        return KIV_FAILED(result) ? result : m_server.RegisterKeyCreator(path.c_str(), &key);
    }

    // Lists the item under the key as served by this server.
    int List(KivBasCommAssociativeMemoryRamKeyCreator& key, AddOperation add, const char* name)
    {
        KivBasCommAssociativeMemorySubItemParameters item;
        const int result = item.Assign(name, m_self);
        return KIV_FAILED(result) ? result : (key.*add)(item);
    }

    int AddComponent(KivBasCommAssociativeMemoryRamKeyCreator& componentsKey, const char* component)
    {
        const std::string path = std::string(COMPONENTS_KEY) + "/" + component;
        auto created = std::make_unique<ComponentKey>(
            std::string(component) == ANTISPAM_COMPONENT ? ANTISPAM_WORK_CHANNEL : "");
        ComponentKey* key = created.get();
        m_keys.push_back(std::move(created));
        int result = RegisterKey(path, COMPONENT_RIGHTS, *key);
        if (KIV_SUCCEEDED(result))
            result = List(componentsKey, &KivBasCommAssociativeMemoryRamKeyCreator::AddSubkey, component);
        for (const char* name : COMPONENT_VALUES) {
            if (KIV_SUCCEEDED(result))
                result = AddValue(*key, path, name, COMPONENT_RIGHTS);
        }
        if (KIV_SUCCEEDED(result) && std::string(component) == ANTISPAM_COMPONENT)
            result = AddValue(*key, path, ANTISPAM_RULES_TIME, COMPONENT_RIGHTS);
        key->Seal();
        return result;
    }

    // /Config with the watched configurations' keys, read-only, and their
    // instance values, which clients of the main pipe write.
    int AddConfigurations(KivBasCommAssociativeMemoryRamKeyCreator& rootKey)
    {
        KivBasCommAssociativeMemoryRamKeyCreator* configKey = nullptr;
        const std::string configPath = std::string("/") + CONFIG_NAME;
        int result = AddKey(configPath, READ_ONLY_RIGHTS, configKey);
        if (KIV_SUCCEEDED(result))
            result = List(rootKey, &KivBasCommAssociativeMemoryRamKeyCreator::AddSubkey, CONFIG_NAME);
        for (const char* name : WATCHED_CONFIGURATIONS) {
            const std::string path = configPath + "/" + name;
            KivBasCommAssociativeMemoryRamKeyCreator* key = nullptr;
            if (KIV_SUCCEEDED(result))
                result = AddKey(path, READ_ONLY_RIGHTS, key);
            if (KIV_SUCCEEDED(result))
                result = List(*configKey, &KivBasCommAssociativeMemoryRamKeyCreator::AddSubkey, name);
            for (const char* instance : CONFIGURATION_INSTANCES) {
                if (KIV_SUCCEEDED(result))
                    result = AddValue(*key, path, instance, COMPONENT_RIGHTS);
            }
        }
        return result;
    }

    // The updater's key, read-only, with the database values given.
    int AddUpdaterValues(KivBasCommAssociativeMemoryRamKeyCreator& componentsKey)
    {
        const std::string path = std::string(COMPONENTS_KEY) + "/" + UPDATER_COMPONENT;
        KivBasCommAssociativeMemoryRamKeyCreator* key = nullptr;
        int result = AddKey(path, READ_ONLY_RIGHTS, key);
        if (KIV_SUCCEEDED(result))
            result = List(componentsKey, &KivBasCommAssociativeMemoryRamKeyCreator::AddSubkey, UPDATER_COMPONENT);
        if (KIV_SUCCEEDED(result) && g_settings.databaseVersion != nullptr &&
            KIV_SUCCEEDED(result = AddValue(*key, path, UPDATER_VERSION, READ_ONLY_RIGHTS)))
            result = m_values.back()->SetStringValue(g_settings.databaseVersion);
        if (KIV_SUCCEEDED(result) && g_settings.databaseDate &&
            KIV_SUCCEEDED(result = AddValue(*key, path, UPDATER_DATE, READ_ONLY_RIGHTS)))
            result = m_values.back()->SetTimeValue(*g_settings.databaseDate);
        return result;
    }

    // A value in memory under the key at path, listed there; it is m_values.back().
    int AddValue(KivBasCommAssociativeMemoryRamKeyCreator& key, const std::string& path, const char* name,
                 unsigned int rights)
    {
        const std::string valuePath = path + "/" + name;
        m_values.push_back(std::make_unique<KivBasCommAssociativeMemoryRamValueCreator>());
        int result = m_values.back()->Initialize(valuePath.c_str(), VALUE_TYPE, rights, 0);
        if (KIV_SUCCEEDED(result))
            result = m_server.RegisterValueCreator(valuePath.c_str(), m_values.back().get());
        if (KIV_SUCCEEDED(result))
            result = List(key, &KivBasCommAssociativeMemoryRamKeyCreator::AddValue, name);
        return result;
    }

    std::string m_pipe;
    KivBasCommConnectionParameters m_self;
    std::vector<std::unique_ptr<KivBasCommAssociativeMemoryRamKeyCreator>> m_keys;
    std::vector<std::unique_ptr<KivBasCommAssociativeMemoryRamValueCreator>> m_values;
    ScanDaemonsKey m_scanDaemons;
    CommandChannel m_command;
    KivBasCommAssociativeMemoryPipeConnectionServer m_server;
};

// A day as YYYY-MM-DD, nothing else.
bool ParseDay(const char* text, KivTimeStruct& day)
{
    unsigned int year = 0;
    unsigned int month = 0;
    unsigned int dayOfMonth = 0;
    int length = 0;
    constexpr unsigned int LAST_MONTH = 12;
    constexpr unsigned int LAST_DAY = 31;
    if (std::sscanf(text, "%4u-%2u-%2u%n", &year, &month, &dayOfMonth, &length) != 3 || text[length] != '\0' ||
        month < 1 || month > LAST_MONTH || dayOfMonth < 1 || dayOfMonth > LAST_DAY)
        return false;
    day.year = static_cast<unsigned short>(year);
    day.month = static_cast<KivMonth>(month);
    day.day = static_cast<unsigned short>(dayOfMonth);
    return true;
}

int ParseArguments(int argc, char** argv, std::vector<const char*>& components)
{
    int option;
    while ((option = getopt(argc, argv, "r:u:o:v:d:")) != -1) {
        switch (option) {
        case 'r':
            g_settings.runUpdateResult = static_cast<int>(std::strtoll(optarg, nullptr, 0));
            break;
        case 'u':
            g_settings.updateProgram = optarg;
            break;
        case 'o':
            g_settings.recordFile = optarg;
            break;
        case 'v':
            g_settings.databaseVersion = optarg;
            break;
        case 'd':
            g_settings.databaseDate.emplace();
            if (!ParseDay(optarg, *g_settings.databaseDate))
                return -1;
            break;
        default:
            return -1;
        }
    }
    for (int i = optind; i < argc; ++i)
        components.push_back(argv[i]);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<const char*> components;
    if (ParseArguments(argc, argv, components) != 0) {
        std::fprintf(stderr,
                     "usage: kivwd [-r RESULT] [-u PROGRAM] [-o RECORD_FILE] [-v VERSION] [-d YYYY-MM-DD] "
                     "COMPONENT...\n");
        return 2;
    }
    // One that cannot be raised leaves the limit it was given, which still serves.
    static_cast<void>(KivBasRaiseDescriptorLimit());
    // Blocked before the server's threads exist, so that only sigwait takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0)
        return 1;
    Watchdog watchdog;
    const int result = watchdog.Start(components);
    if (KIV_FAILED(result)) {
        std::fprintf(stderr, "kivwd: start failed: 0x%x\n", static_cast<unsigned int>(result));
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    int received = 0;
    const int waited = sigwait(&stopSignals, &received);
    watchdog.Stop();
    return waited == 0 ? 0 : 1;
}
