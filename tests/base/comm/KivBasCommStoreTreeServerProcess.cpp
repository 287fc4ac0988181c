// A store server process that serves one level of the store tree for the
// client's end-to-end tests, in the installation of KIV8INSTDIR.
//   PIPE root   serves the root key (listing Components on its own pipe) and
//               the key /Components, as the product's root does;
//   PIPE PATH   serves the key PATH and the value PATH/Value, as a
//               component's own server does.
// It prints "READY" once the pipe listens, then takes commands on standard
// input, answering each with "OK" or "FAILED <code>", and ends at its end:
//   add KEY NAME PIPE   lists the sub-key NAME of KEY on PIPE
//   remove KEY NAME     withdraws it
//   write TEXT          writes TEXT at the start of the value (PATH mode)
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamValueCreator.h"
#include "base/server/KivBasSrvLockGuard.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Everything for everyone: the tests run as any user.
constexpr unsigned int kRights = 0777;
constexpr KivBasCommAssociativeMemoryValueType kValueType = 1;

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

class TreeServer {
public:
    int Serve(const std::string& pipe, const std::string& mode)
    {
        m_pipe = pipe;
        if (mode == "root") {
            int result = AddKey("");
            if (KIV_SUCCEEDED(result))
                result = AddKey("/Components");
            if (KIV_SUCCEEDED(result))
                result = List(*m_keys[""], "Components", pipe);
            if (KIV_FAILED(result))
                return result;
        } else {
            int result = AddKey(mode);
            if (KIV_SUCCEEDED(result))
                result = m_value.Initialize((mode + "/Value").c_str(), kValueType, kRights, 0);
            if (KIV_SUCCEEDED(result))
                result = m_server.RegisterValueCreator((mode + "/Value").c_str(), &m_value);
            if (KIV_SUCCEEDED(result)) {
                KivBasCommAssociativeMemorySubItemParameters item;
                KivBasCommConnectionParameters connection;
                result = connection.SetPipeConnection(pipe.c_str());
                if (KIV_SUCCEEDED(result))
                    result = item.Assign("Value", connection);
                if (KIV_SUCCEEDED(result))
                    result = m_keys[mode]->AddValue(item);
            }
            if (KIV_FAILED(result))
                return result;
        }
        return m_server.Start(pipe.c_str());
    }

    // One command line; the store's mutex keeps it apart from the clients'.
    int Run(const std::string& line)
    {
        std::istringstream words(line);
        std::string command, key, name, pipe;
        words >> command;
        Guard lock(m_server.GetMutex(), Guard::MustAcquire);
        if (command == "add" && words >> key >> name >> pipe && m_keys.count(key) != 0)
            return List(*m_keys[key], name, pipe);
        if (command == "remove" && words >> key >> name && m_keys.count(key) != 0)
            return m_keys[key]->RemoveSubkey(name.c_str());
        if (command == "write") {
            const std::string text = line.size() > 6 ? line.substr(6) : std::string();
            unsigned int written = 0;
            return m_value.WriteValueData(0, reinterpret_cast<const unsigned char*>(text.data()),
                                          static_cast<unsigned int>(text.size()), &written);
        }
        return KIV_E_INVALID_ARG;
    }

    void Stop() { m_server.Stop(); }

private:
    int AddKey(const std::string& path)
    {
        std::unique_ptr<KivBasCommAssociativeMemoryRamKeyCreator>& key = m_keys[path];
        key = std::make_unique<KivBasCommAssociativeMemoryRamKeyCreator>();
        const int result = key->Initialize(path.c_str(), kRights, 0);
        return KIV_FAILED(result) ? result : m_server.RegisterKeyCreator(path.c_str(), key.get());
    }

    static int List(KivBasCommAssociativeMemoryRamKeyCreator& key, const std::string& name, const std::string& pipe)
    {
        KivBasCommConnectionParameters connection;
        KivBasCommAssociativeMemorySubItemParameters item;
        int result = connection.SetPipeConnection(pipe.c_str());
        if (KIV_SUCCEEDED(result))
            result = item.Assign(name.c_str(), connection);
        return KIV_FAILED(result) ? result : key.AddSubkey(item);
    }

    std::string m_pipe;
    std::map<std::string, std::unique_ptr<KivBasCommAssociativeMemoryRamKeyCreator>> m_keys;
    KivBasCommAssociativeMemoryRamValueCreator m_value;
    // Last: it goes first, before the creators it holds.
    KivBasCommAssociativeMemoryPipeConnectionServer m_server;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    TreeServer server;
    const int started = server.Serve(argv[1], argv[2]);
    if (KIV_FAILED(started)) {
        std::printf("FAILED %08x\n", static_cast<unsigned int>(started));
        return 1;
    }
    std::printf("READY\n");
    std::fflush(stdout);
    for (std::string line; std::getline(std::cin, line);) {
        const int result = server.Run(line);
        if (KIV_FAILED(result))
            std::printf("FAILED %08x\n", static_cast<unsigned int>(result));
        else
            std::printf("OK\n");
        std::fflush(stdout);
    }
    server.Stop();
    return 0;
}
