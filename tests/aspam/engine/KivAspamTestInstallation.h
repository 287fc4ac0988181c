// A temporary installation for the engine's tests: lib/ with the engine, the
// configuration stand-in and the scoring library stand-in, var/antispam with
// rules and control file, cfg/ with configuration versions, var/run for the
// store root's pipe; and the record and log readers the tests check.
// KIV8INSTDIR is read once per process, so every test that uses one runs in a
// child (kivtest::RunInChild).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/daemon/IKivConfigManager.h"
#include "aspam/engine/KivAspamStoreConnection.h"
#include "aspam/engine/MailProcessor.h"
#include "base/KivObjectFactory.h"
#include "support/KivTestChild.h"
#include "support/KivTestTempFolder.h"

namespace kivtest {

enum class ScoringLibrary { Full, Lacking, Missing };

class AspamInstallation {
public:
    explicit AspamInstallation(ScoringLibrary library = ScoringLibrary::Full, bool withConfiguration = true)
        : m_root(m_folder.Path())
    {
        EXPECT_TRUE(m_folder.Ok());
        for (const char* folder : {"/lib", "/var", "/var/antispam", "/var/run", "/cfg", "/update"}) {
            EXPECT_EQ(mkdir((m_root + folder).c_str(), 0755), 0) << folder;
        }
        Link(KIV_ENGINE_MODULE, "libkivaspam.so");
        if (withConfiguration) {
            Link(KIV_CONFIGURATION_MODULE, "libkivcfg.so");
        }
        if (library != ScoringLibrary::Missing) {
            Link(library == ScoringLibrary::Full ? KIV_SPAMCATCHER_FULL : KIV_SPAMCATCHER_LACKING, "libspamcatcher.so");
        }
        Write("var/antispam/spamcatcher.ctl", "record\t" + RecordPath() + "\nupdate\t" + m_root + "/update\n");
        setenv("KIV8INSTDIR", m_root.c_str(), 1);
    }

    const std::string& Root() const { return m_root; }
    std::string Rules() const { return m_root + "/var/antispam"; }
    std::string RecordPath() const { return m_root + "/record.txt"; }

    // Writes a file below the root, replacing it.
    void Write(const std::string& relative, const std::string& content) const
    {
        std::ofstream out(m_root + "/" + relative, std::ios::binary | std::ios::trunc);
        out << content;
        EXPECT_TRUE(out.good()) << relative;
    }
    bool Exists(const std::string& relative) const { return access((m_root + "/" + relative).c_str(), F_OK) == 0; }
    // Adds a control line for the scoring library (read when it makes its engine).
    void Control(const std::string& line) const
    {
        std::ofstream out(Rules() + "/spamcatcher.ctl", std::ios::app);
        out << line << '\n';
    }
    // One configuration version: lines "id<TAB>version<TAB>kind<TAB>name<TAB>value...".
    void Config(unsigned int root, unsigned int instance, unsigned long long version,
                const std::vector<std::string>& values) const
    {
        char name[64];
        snprintf(name, sizeof(name), "cfg/%08x-%u-%llu.cfg", root, instance, version);
        std::string content;
        for (const std::string& value : values) {
            content += value + "\n";
        }
        Write(name, content);
    }

    // The scoring library's record: one call a line, fields split at tabs.
    std::vector<std::vector<std::string>> Record() const
    {
        std::vector<std::vector<std::string>> calls;
        std::ifstream in(RecordPath());
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> fields;
            std::string::size_type start = 0;
            for (;;) {
                const std::string::size_type tab = line.find('\t', start);
                fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
                if (tab == std::string::npos) {
                    break;
                }
                start = tab + 1;
            }
            calls.push_back(fields);
        }
        return calls;
    }
    // The recorded calls of one entry point, without its name.
    std::vector<std::vector<std::string>> Calls(const std::string& entry) const
    {
        std::vector<std::vector<std::string>> calls;
        for (std::vector<std::string>& call : Record()) {
            if (call[0] == entry) {
                call.erase(call.begin());
                calls.push_back(call);
            }
        }
        return calls;
    }
    void ClearRecord() const { unlink(RecordPath().c_str()); }

private:
    void Link(const std::string& target, const char* name) const
    {
        EXPECT_EQ(symlink(target.c_str(), (m_root + "/lib/" + name).c_str()), 0) << name;
    }

    TempFolder m_folder;
    std::string m_root;
};

// Collects the engine's messages of every level.
class LogCollector final : public MPLogCallback {
public:
    bool IsLevelEnabled(int) override { return true; }
    void Log(int level, const char* text) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(std::to_string(level) + " " + text);
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    bool Contains(const std::string& line)
    {
        for (const std::string& logged : Lines()) {
            if (logged == line) {
                return true;
            }
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The engine, made by the object factory from the installation's lib folder.
class Engine {
public:
    Engine()
    {
        void* object = nullptr;
        EXPECT_EQ(m_factory.GetKivObject(KIV_IID_ANTISPAM_ENGINE, &object), 0);
        m_engine = static_cast<MailProcessor2*>(object);
    }
    ~Engine()
    {
        if (m_engine != nullptr) {
            m_engine->Release();
        }
    }
    MailProcessor2* operator->() const { return m_engine; }
    MailProcessor2* Get() const { return m_engine; }
    // Ends the engine now (its destructor saves the lists).
    void Release()
    {
        m_engine->Release();
        m_engine = nullptr;
    }

private:
    KivObjectFactory m_factory;
    MailProcessor2* m_engine = nullptr;
};

// The store root of the installation in a process of its own (start it after
// the installation, whose folder it takes from KIV8INSTDIR).
class StoreRoot {
public:
    StoreRoot() : m_program({KIV_ASPAM_STORE_ROOT}) { m_ready = m_program.Started() && m_program.ReadLine() == "READY"; }
    bool Ready() const { return m_ready; }
    // A command of the root process ("drop <key> <name>", "list <key> <name>").
    bool Command(const std::string& line)
    {
        return m_program.WriteLine(line) && m_program.ReadLine() == "OK";
    }

private:
    Program m_program;
    bool m_ready = false;
};

// The configuration manager of the installation's stand-in, as an editor of
// the configuration uses it.
class ConfigEditor {
public:
    ConfigEditor()
    {
        void* object = nullptr;
        EXPECT_EQ(m_factory.GetKivObject(KIV_IID_CONFIGURATION_1, &object), 0);
        m_manager = static_cast<IKivConfigManager*>(object);
    }
    ~ConfigEditor() { delete m_manager; }
    ConfigEditor(const ConfigEditor&) = delete;
    ConfigEditor& operator=(const ConfigEditor&) = delete;

    // Saves the newest version of a root instance again as a new version, which
    // announces it; with a list, the list replaced first.
    bool Save(unsigned int root, unsigned int instance, unsigned int list = 0,
              const std::vector<std::string>& items = {}) const
    {
        IKivConfig* section = nullptr;
        if (m_manager == nullptr || m_manager->OpenRoot(root, instance, section) < 0 || section == nullptr) {
            return false;
        }
        KivBasVector<KivBasStringBase<char>> texts;
        for (const std::string& item : items) {
            KivBasStringBase<char> text;
            if (text.Assign(item.c_str()) < 0 || texts.PushBack(text) < 0) {
                delete section;
                return false;
            }
        }
        const bool saved = (list == 0 || section->SetStringList(list, texts) >= 0) && section->Save(0, 0, 0) >= 0;
        delete section;
        return saved;
    }

private:
    KivObjectFactory m_factory;
    IKivConfigManager* m_manager = nullptr;
};

// Writes a rules time to the store as a fetch publishes it.
inline bool PublishRulesTime(unsigned long long time)
{
    KivBasCommAssociativeMemory store;
    if (KivAspamConnectStore(store) < 0) {
        return false;
    }
    const int r = KivAspamWriteStoreValue(store, "/Components/AntiSpam/LastRuleUpdateTime",
                                          [time](KivBasCommAssociativeMemoryValue& value) {
                                              return value.SetTimeValue(time);
                                          });
    store.Destroy();
    return r >= 0;
}

// Runs attempt until it succeeds, for changes that travel through the store:
// false when a generous limit ran out first.
inline bool Eventually(const std::function<bool()>& attempt)
{
    constexpr unsigned int kLimitMs = 30000;
    constexpr int kPauseMs = 5;
    const unsigned int start = KivGetTimestamp();
    while (!attempt()) {
        if (KivGetTimestamp() - start >= kLimitMs) {
            return false;
        }
        KivSleep(kPauseMs);
    }
    return true;
}

// Scores bytes with a new one-mail processor; the score, or -100000 on failure.
inline int ScoreWith(MailProcessor2* engine, const std::string& mail, bool* phishing = nullptr)
{
    OneMailProcessor* processor = nullptr;
    const bool made = engine->CreateOneMailProcessor(processor);
    int score = -100000;
    if (made && processor->ProcessBuffer(mail.data(), mail.size())) {
        score = processor->GetLastSpamScore();
        if (phishing != nullptr) {
            *phishing = processor->WasPhishingAttempt();
        }
    }
    if (processor != nullptr) {
        processor->Release();
    }
    return score;
}

}  // namespace kivtest
