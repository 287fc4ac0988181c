// Object factory: the stand-in modules installed into a temporary $KIV8INSTDIR/lib
// and loaded, shared, released and reloaded there. KIV8INSTDIR and the folder
// cache are process-wide, so every case runs in a child process of its own.
#include "base/KivObjectFactory.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/daemon/IKivConfigManager.h"
#include "aspam/engine/MailProcessor.h"
#include "base/KivBasResult.h"
#include "base/daemon/IKivLanguageModule.h"
#include "base/daemon/IKivLogModule.h"
#include "platform/KivStandInObject.h"
#include "support/KivTestChild.h"
#include "support/KivTestTempFolder.h"

namespace {

using kivtest::RunInChild;

const char* const kModuleFiles[] = {"libkivinet.so", "libkivupd.so",  "libkivcfg.so",
                                    "libkivlogd.so", "libkivlng.so",  "libkivaspam.so"};

// Where the build put a module: the engine has a folder of its own.
std::string ModulePath(const char* file)
{
    if (std::strcmp(file, "libkivaspam.so") == 0) {
        return KIV_ENGINE_MODULE;
    }
    return std::string(KIV_PLATFORM_MODULE_DIR) + "/" + file;
}

// A temporary installation root with a lib folder of symbolic links to modules.
class Installation {
public:
    Installation() : m_root(m_folder.Path())
    {
        EXPECT_TRUE(m_folder.Ok());
        EXPECT_EQ(mkdir(Lib().c_str(), 0755), 0);
    }

    std::string Lib() const { return m_root + "/lib"; }
    std::string Path(const char* file) const { return Lib() + "/" + file; }

    // Installs target under the module's file name, replacing what was there.
    void Install(const char* file, const std::string& target) const
    {
        unlink(Path(file).c_str());
        EXPECT_EQ(symlink(target.c_str(), Path(file).c_str()), 0) << file;
    }
    void InstallStandIn(const char* file) const { Install(file, ModulePath(file)); }
    void InstallAll() const
    {
        for (const char* file : kModuleFiles) {
            InstallStandIn(file);
        }
    }
    void Remove(const char* file) const { unlink(Path(file).c_str()); }
    void WriteText(const char* file, const char* text) const
    {
        Remove(file);
        FILE* f = std::fopen(Path(file).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    void Activate() const { setenv("KIV8INSTDIR", m_root.c_str(), 1); }

    // Whether the process has the module loaded, asked without loading it.
    bool IsLoaded(const char* file) const
    {
        void* handle = dlopen(Path(file).c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr) {
            return false;
        }
        dlclose(handle);
        return true;
    }

private:
    kivtest::TempFolder m_folder;
    std::string m_root;
};

KivBasGuid Guid(const char* text)
{
    KivBasGuid guid;
    EXPECT_EQ(guid.Parse(text), KIV_OK) << text;
    return guid;
}

// Asks for an object and checks that it came from the expected module for
// that interface; returns its creation number (0 on failure).
unsigned int Create(KivObjectFactory& factory, const KivBasGuid& id, const char* module)
{
    void* object = nullptr;
    EXPECT_EQ(factory.GetKivObject(id, &object), KIV_OK) << module;
    if (object == nullptr) {
        ADD_FAILURE() << "no object from " << module;
        return 0;
    }
    if (id.Equal(KIV_IID_LOG_SERVICE)) {
        // The log module hands out its log-module object, which keeps no
        // creation count: an object made is counted as the first.
        IKivLogModule* logModule = static_cast<IKivLogModule*>(object);
        EXPECT_STREQ(logModule->GetModuleName(), module);
        delete logModule;
        return 1;
    }
    // The configuration manager and the engine keep no creation count either.
    if (id.Equal(KIV_IID_CONFIGURATION_1)) {
        IKivConfigManager* manager = static_cast<IKivConfigManager*>(object);
        unsigned long long version = 1;
        EXPECT_EQ(manager->GetRootVersion(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, version), KIV_OK) << module;
        delete manager;
        return 1;
    }
    // The language module counts its objects with the module's stand-in
    // objects but shows no number.
    if (id.Equal(KIV_IID_LANGUAGE_1)) {
        IKivLanguageModule* language = static_cast<IKivLanguageModule*>(object);
        KivBasStringBase<char> text;
        EXPECT_EQ(language->TranslateDetectionName("Eicar", text), KIV_OK) << module;
        EXPECT_STREQ(text.GetValue(), "Eicar");
        EXPECT_EQ(language->Release(), KIV_OK);
        return 1;
    }
    if (id.Equal(KIV_IID_ANTISPAM_ENGINE)) {
        MailProcessor2* engine = static_cast<MailProcessor2*>(object);
        EXPECT_STREQ(engine->GetName(), "Spamcatcher");
        engine->Release();
        return 1;
    }
    IKivStandInObject* standIn = static_cast<IKivStandInObject*>(object);
    EXPECT_STREQ(standIn->GetModuleName(), module);
    EXPECT_TRUE(standIn->GetInterfaceId().Equal(id)) << module;
    const unsigned int number = standIn->GetCreationNumber();
    EXPECT_EQ(standIn->Release(), KIV_OK);
    return number;
}

TEST(KivObjectFactory, TableOfInterfacesAndModules)
{
    struct Row {
        const char* guid;
        const char* module;
    };
    const Row rows[] = {
        {"1d5eea7d-4ab2-4c0e-b501-9f6c0569a7f2", "libkivinet.so"},
        {"11361dd5-2365-4124-a28a-2ba426710698", "libkivupd.so"},
        {"1642fe60-6d0f-4898-b9b0-bc13eff6143a", "libkivupd.so"},
        {"42c6a9bd-6a85-49f0-9140-65674e8f98a8", "libkivcfg.so"},
        {"2839c35d-de3d-4da8-afcb-a6191be4f6fe", "libkivcfg.so"},
        {"6758222a-f542-4a50-a0d4-89f76539a367", "libkivlogd.so"},
        {"62e9f4ef-04fb-4706-abda-b4487d01e0e3", "libkivlng.so"},
        {"a598be3b-6fae-442b-9b18-16a9c84843e5", "libkivlng.so"},
        {"1154c44e-b69d-4e47-bdd0-179e09b64ae5", "libkivaspam.so"},
    };
    static_assert(sizeof(rows) / sizeof(rows[0]) == KivObjectFactory::MAPPING_ROWS);
    for (unsigned int i = 0; i < KivObjectFactory::MAPPING_ROWS; ++i) {
        const KivObjectFactory::MappingRow& row = KivObjectFactory::mapping[i];
        EXPECT_TRUE(row.interfaceId->Equal(Guid(rows[i].guid))) << i;
        EXPECT_STREQ(row.fileName, rows[i].module) << i;
        // Rows of one module share the pointer that keys the module map.
        if (i > 0 && std::strcmp(rows[i - 1].module, rows[i].module) == 0) {
            EXPECT_EQ(row.fileName, KivObjectFactory::mapping[i - 1].fileName) << i;
        }
    }
    EXPECT_TRUE(KIV_IID_ANTISPAM_ENGINE.Equal(Guid("1154c44e-b69d-4e47-bdd0-179e09b64ae5")));
}

TEST(KivObjectFactory, EveryInterfaceFromItsModule)
{
    RunInChild([] {
        Installation installation;
        installation.InstallAll();
        installation.Activate();
        KivObjectFactory factory;
        for (const KivObjectFactory::MappingRow& row : KivObjectFactory::mapping) {
            EXPECT_NE(Create(factory, *row.interfaceId, row.fileName), 0u);
            EXPECT_TRUE(installation.IsLoaded(row.fileName)) << row.fileName;
        }
    });
}

TEST(KivObjectFactory, TwoInterfacesShareOneLoad)
{
    RunInChild([] {
        Installation installation;
        installation.InstallAll();
        installation.Activate();
        KivObjectFactory factory;
        // The creation number counts per load: a count that goes on after the
        // other interface was served means the same load served both.
        EXPECT_EQ(Create(factory, KIV_IID_CONFIGURATION_2, "libkivcfg.so"), 1u);
        EXPECT_EQ(Create(factory, KIV_IID_CONFIGURATION_1, "libkivcfg.so"), 1u);
        EXPECT_EQ(Create(factory, KIV_IID_CONFIGURATION_2, "libkivcfg.so"), 2u);
        EXPECT_EQ(Create(factory, KIV_IID_LANGUAGE_2, "libkivlng.so"), 1u);
        EXPECT_EQ(Create(factory, KIV_IID_LANGUAGE_1, "libkivlng.so"), 1u);
        EXPECT_EQ(Create(factory, KIV_IID_LANGUAGE_2, "libkivlng.so"), 3u);
        EXPECT_EQ(Create(factory, KIV_IID_UPDATE_1, "libkivupd.so"), 1u);
        EXPECT_EQ(Create(factory, KIV_IID_UPDATE_2, "libkivupd.so"), 2u);
        EXPECT_FALSE(installation.IsLoaded("libkivinet.so"));
    });
}

TEST(KivObjectFactory, ReleaseUnloadsAndTheNextRequestReloads)
{
    RunInChild([] {
        Installation installation;
        installation.InstallAll();
        installation.Activate();
        {
            KivObjectFactory factory;
            EXPECT_EQ(Create(factory, KIV_IID_CONFIGURATION_1, "libkivcfg.so"), 1u);
            EXPECT_EQ(Create(factory, KIV_IID_LOG_SERVICE, "libkivlogd.so"), 1u);
            EXPECT_EQ(factory.Release(), KIV_OK);
            EXPECT_FALSE(installation.IsLoaded("libkivcfg.so"));
            EXPECT_FALSE(installation.IsLoaded("libkivlogd.so"));
            EXPECT_EQ(factory.Release(), KIV_OK);

            EXPECT_EQ(Create(factory, KIV_IID_CONFIGURATION_2, "libkivcfg.so"), 1u);
            EXPECT_EQ(Create(factory, KIV_IID_CONFIGURATION_2, "libkivcfg.so"), 2u);
            EXPECT_TRUE(installation.IsLoaded("libkivcfg.so"));
        }
        // The destructor releases the modules too.
        EXPECT_FALSE(installation.IsLoaded("libkivcfg.so"));
    });
}

TEST(KivObjectFactory, UnknownInterfaceTouchesNoFileSystem)
{
    RunInChild([] {
        unsetenv("KIV8INSTDIR");
        KivObjectFactory factory;
        int sentinel = 0;
        void* object = &sentinel;
        EXPECT_EQ(factory.GetKivObject(KivBasGuid(), &object), KIV_E_INVALID_ARG);
        EXPECT_EQ(factory.GetKivObject(Guid("1154c44e-b69d-4e47-bdd0-179e09b64ae6"), &object), KIV_E_INVALID_ARG);
        EXPECT_EQ(object, &sentinel);
        // A known one needs the installation root.
        EXPECT_EQ(factory.GetKivObject(KIV_IID_CONFIGURATION_1, &object), KIV_E_FOLDER_VARIABLE_EMPTY);
        EXPECT_EQ(object, &sentinel);
    });
    RunInChild([] {
        setenv("KIV8INSTDIR", "", 1);
        KivObjectFactory factory;
        void* object = nullptr;
        EXPECT_EQ(factory.GetKivObject(KIV_IID_LANGUAGE_1, &object), KIV_E_FOLDER_VARIABLE_EMPTY);
        EXPECT_EQ(object, nullptr);
    });
}

TEST(KivObjectFactory, MissingModuleIsTriedAgain)
{
    RunInChild([] {
        Installation installation;
        installation.InstallAll();
        installation.Remove("libkivinet.so");
        installation.Activate();
        KivObjectFactory factory;
        void* object = nullptr;
        EXPECT_EQ(factory.GetKivObject(KIV_IID_INET, &object), KIV_E_FILE_NOT_FOUND);
        EXPECT_EQ(factory.GetKivObject(KIV_IID_INET, &object), KIV_E_FILE_NOT_FOUND);
        EXPECT_EQ(object, nullptr);
        // Other modules are not affected.
        EXPECT_EQ(Create(factory, KIV_IID_UPDATE_1, "libkivupd.so"), 1u);

        installation.InstallStandIn("libkivinet.so");
        EXPECT_EQ(Create(factory, KIV_IID_INET, "libkivinet.so"), 1u);
    });
}

TEST(KivObjectFactory, ModulesThatCannotServe)
{
    RunInChild([] {
        Installation installation;
        installation.InstallAll();
        installation.Install("libkivupd.so", KIV_TEST_MODULE_WITHOUT_ENTRY);
        installation.WriteText("libkivlogd.so", "not a library\n");
        installation.Install("libkivlng.so", KIV_TEST_MODULE_UNRESOLVED);
        installation.Activate();
        KivObjectFactory factory;
        void* object = nullptr;
        // No entry point: unloaded again and not remembered.
        EXPECT_EQ(factory.GetKivObject(KIV_IID_UPDATE_2, &object), KIV_E_FILE_NOT_FOUND);
        EXPECT_FALSE(installation.IsLoaded("libkivupd.so"));
        EXPECT_EQ(factory.GetKivObject(KIV_IID_LOG_SERVICE, &object), KIV_E_FILE_NOT_FOUND);
        // A module that needs a symbol nobody defines fails at its load.
        EXPECT_EQ(factory.GetKivObject(KIV_IID_LANGUAGE_1, &object), KIV_E_FILE_NOT_FOUND);
        EXPECT_EQ(object, nullptr);

        installation.InstallStandIn("libkivupd.so");
        installation.InstallStandIn("libkivlng.so");
        EXPECT_EQ(Create(factory, KIV_IID_UPDATE_2, "libkivupd.so"), 1u);
        EXPECT_EQ(Create(factory, KIV_IID_LANGUAGE_1, "libkivlng.so"), 1u);
    });
}

// The entry point's own refusal comes back unchanged, and its module stays
// loaded and remembered: here the engine stand-in lies in the place of the
// configuration manager and refuses the configuration interfaces.
TEST(KivObjectFactory, EntryPointResultIsPassedOn)
{
    RunInChild([] {
        Installation installation;
        installation.InstallAll();
        installation.Install("libkivcfg.so", ModulePath("libkivaspam.so"));
        installation.Activate();
        KivObjectFactory factory;
        int sentinel = 0;
        void* object = &sentinel;
        EXPECT_EQ(factory.GetKivObject(KIV_IID_CONFIGURATION_1, &object), KIV_E_INVALID_ARG);
        EXPECT_TRUE(installation.IsLoaded("libkivcfg.so"));
        // Replacing the file changes nothing while the module is remembered.
        installation.InstallStandIn("libkivcfg.so");
        EXPECT_EQ(factory.GetKivObject(KIV_IID_CONFIGURATION_2, &object), KIV_E_INVALID_ARG);
        EXPECT_EQ(object, &sentinel);
        EXPECT_EQ(factory.Release(), KIV_OK);
        EXPECT_EQ(Create(factory, KIV_IID_CONFIGURATION_2, "libkivcfg.so"), 1u);
    });
}

// What the factory needs of the engine's entry point: the engine interface
// gives an engine released through Release; any other interface, or no place
// for the object, gives KIV_E_INVALID_ARG and leaves the out-pointer alone.
TEST(KivObjectFactory, AntiSpamEngineEntryPoint)
{
    RunInChild([] {
        Installation installation;
        installation.InstallAll();
        installation.Activate();
        KivObjectFactory factory;
        EXPECT_EQ(Create(factory, KIV_IID_ANTISPAM_ENGINE, "libkivaspam.so"), 1u);
    });

    KivBasSharedLibraryLoader loader(ModulePath("libkivaspam.so").c_str());
    void* volatile entryPoint = nullptr;
    ASSERT_EQ(loader.AttachTo(KIV_OBJECT_FACTORY_ENTRY_POINT, &entryPoint), KIV_OK);
    const KivGetKivObjectFunction getObject = reinterpret_cast<KivGetKivObjectFunction>(entryPoint);
    int sentinel = 0;
    void* object = &sentinel;
    EXPECT_EQ(getObject(KIV_IID_CONFIGURATION_1, &object), KIV_E_INVALID_ARG);
    EXPECT_EQ(getObject(KivBasGuid(), &object), KIV_E_INVALID_ARG);
    EXPECT_EQ(object, &sentinel);
    EXPECT_EQ(getObject(KIV_IID_ANTISPAM_ENGINE, nullptr), KIV_E_INVALID_ARG);
    EXPECT_EQ(getObject(KIV_IID_ANTISPAM_ENGINE, &object), KIV_OK);
    ASSERT_NE(object, nullptr);
    static_cast<MailProcessor2*>(object)->Release();
}

TEST(KivObjectFactory, ConcurrentRequestsLoadOnce)
{
    RunInChild([] {
        Installation installation;
        installation.InstallAll();
        installation.Activate();
        KivObjectFactory factory;
        constexpr int kThreads = 8;
        constexpr int kRequests = 25;
        std::vector<std::vector<unsigned int>> numbers(kThreads);
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&factory, &numbers, &failures, t] {
                for (int i = 0; i < kRequests; ++i) {
                    const KivBasGuid& id = (i + t) % 2 == 0 ? KIV_IID_UPDATE_1 : KIV_IID_UPDATE_2;
                    void* object = nullptr;
                    if (factory.GetKivObject(id, &object) != KIV_OK || object == nullptr) {
                        ++failures;
                        continue;
                    }
                    IKivStandInObject* standIn = static_cast<IKivStandInObject*>(object);
                    numbers[t].push_back(standIn->GetCreationNumber());
                    standIn->Release();
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(failures.load(), 0);
        // One load made every object: the numbers are 1 to the total, each once.
        std::set<unsigned int> seen;
        for (const std::vector<unsigned int>& list : numbers) {
            seen.insert(list.begin(), list.end());
        }
        EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRequests));
        EXPECT_EQ(*seen.begin(), 1u);
        EXPECT_EQ(*seen.rbegin(), static_cast<unsigned int>(kThreads * kRequests));
    });
}

TEST(KivObjectFactory, ProgramPath)
{
    KivObjectFactory factory;
    EXPECT_STREQ(factory.GetProgramPath(), "");
    EXPECT_EQ(factory.SetProgramPath("/opt/kiv/bin/kivspamd"), KIV_OK);
    EXPECT_STREQ(factory.GetProgramPath(), "/opt/kiv/bin/kivspamd");
    EXPECT_EQ(factory.SetProgramPath(nullptr), KIV_OK);
    EXPECT_STREQ(factory.GetProgramPath(), "/opt/kiv/bin/kivspamd");
}

// The modules are built so that two copies of the base library never mix:
// the entry point is their only exported symbol.
TEST(KivObjectFactory, ModulesExportOnlyTheEntryPoint)
{
    for (const char* file : kModuleFiles) {
        const std::string command =
            std::string("nm -D --defined-only ") + ModulePath(file) + " 2>&1";
        FILE* pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::vector<std::string> symbols;
        char line[512];
        while (std::fgets(line, sizeof(line), pipe) != nullptr) {
            std::string text(line);
            text.erase(text.find_last_not_of('\n') + 1);
            symbols.push_back(text.substr(text.rfind(' ') + 1));
        }
        EXPECT_EQ(pclose(pipe), 0) << file;
        EXPECT_EQ(symbols, std::vector<std::string>{"GetKivObject"}) << file;
    }
}

}  // namespace
