// The store root that the anti-spam engine reads, as the watchdog serves it:
// on the root pipe it serves the configuration instance values
// /Config/aspam/<n> and /Config/aspmlist/<n> (n = 0, 1, 2) and
// /Components/AntiSpam/LastRuleUpdateTime, each key listing what is below it.
// Shared by the engine tests' store-root process and the engine's fuzz target.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/comm/Kiv8CommRootConnectionParameters.h"
#include "base/comm/server/KivBasCommAssociativeMemoryKeyCreator.h"
#include "base/comm/server/KivBasCommAssociativeMemoryPipeConnectionServer.h"
#include "base/comm/server/KivBasCommAssociativeMemoryRamValueCreator.h"

namespace kivtest::aspam {

// Everything for everyone: the tests run as any user.
constexpr unsigned int kRights = 0777;
// The type byte of the values; the engine does not look at it.
constexpr KivBasCommAssociativeMemoryValueType kValueType = 1;
// Each key with the key that lists it and its name there; the root key is "".
struct Key {
    const char* path;
    const char* parent;
    const char* name;
};
constexpr Key kKeys[] = {
    {"", nullptr, nullptr},
    {"/Config", "", "Config"},
    {"/Config/aspam", "/Config", "aspam"},
    {"/Config/aspmlist", "/Config", "aspmlist"},
    {"/Components", "", "Components"},
    {"/Components/AntiSpam", "/Components", "AntiSpam"},
};
constexpr const char* kInstanceKeys[] = {"/Config/aspam", "/Config/aspmlist"};
constexpr const char* kInstances[] = {"0", "1", "2"};
constexpr const char* kRulesTimeKey = "/Components/AntiSpam";
constexpr const char* kRulesTimeName = "LastRuleUpdateTime";
struct Root {
    std::vector<std::unique_ptr<KivBasCommAssociativeMemoryRamKeyCreator>> keys;
    std::vector<std::unique_ptr<KivBasCommAssociativeMemoryRamValueCreator>> values;
    KivBasCommConnectionParameters pipe;
    // Last: it goes first, before the creators it holds.
    KivBasCommAssociativeMemoryPipeConnectionServer server;

    KivBasCommAssociativeMemoryRamKeyCreator* Find(const std::string& path)
    {
        for (const auto& key : keys) {
            if (path == key->GetName().GetValue()) {
                return key.get();
            }
        }
        return nullptr;
    }

    // The key and its entry in its parent's listing.
    bool AddKey(const Key& key)
    {
        keys.push_back(std::make_unique<KivBasCommAssociativeMemoryRamKeyCreator>());
        if (KIV_FAILED(keys.back()->Initialize(key.path, kRights, 0)) ||
            KIV_FAILED(server.RegisterKeyCreator(key.path, keys.back().get()))) {
            return false;
        }
        KivBasCommAssociativeMemoryRamKeyCreator* parent = key.parent != nullptr ? Find(key.parent) : nullptr;
        KivBasCommAssociativeMemorySubItemParameters item;
        return key.parent == nullptr ||
               (parent != nullptr && !KIV_FAILED(item.Assign(key.name, pipe)) && !KIV_FAILED(parent->AddSubkey(item)));
    }

    // The value and its entry in its key's listing.
    bool AddValue(const std::string& key, const char* name)
    {
        const std::string path = key + "/" + name;
        values.push_back(std::make_unique<KivBasCommAssociativeMemoryRamValueCreator>());
        return !KIV_FAILED(values.back()->Initialize(path.c_str(), kValueType, kRights, 0)) &&
               !KIV_FAILED(server.RegisterValueCreator(path.c_str(), values.back().get())) && List(key, name);
    }

    bool List(const std::string& key, const char* name)
    {
        KivBasCommAssociativeMemoryRamKeyCreator* creator = Find(key);
        KivBasCommAssociativeMemorySubItemParameters item;
        return creator != nullptr && !KIV_FAILED(item.Assign(name, pipe)) && !KIV_FAILED(creator->AddValue(item));
    }

    bool Drop(const std::string& key, const char* name)
    {
        KivBasCommAssociativeMemoryRamKeyCreator* creator = Find(key);
        return creator != nullptr && !KIV_FAILED(creator->RemoveValue(name));
    }
};

inline bool Build(Root& root)
{
    if (KIV_FAILED(root.pipe.SetPipeConnection(Kiv8CommRootConnectionParametersInitializer::ROOT_PIPE_NAME))) {
        return false;
    }
    for (const Key& key : kKeys) {
        if (!root.AddKey(key)) {
            return false;
        }
    }
    for (const char* key : kInstanceKeys) {
        for (const char* instance : kInstances) {
            if (!root.AddValue(key, instance)) {
                return false;
            }
        }
    }
    return root.AddValue(kRulesTimeKey, kRulesTimeName);
}

}  // namespace kivtest::aspam
