// A temporary installation for the engine's tests: lib/ with the engine, the
// configuration stand-in and the scoring library stand-in, var/antispam with
// rules and control file, cfg/ with configuration versions; and the record
// and log readers the tests check. KIV8INSTDIR is read once per process, so
// every test that uses one runs in a child (kivtest::RunInChild).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "aspam/engine/MailProcessor.h"
#include "base/KivObjectFactory.h"
#include "support/KivTestTempFolder.h"

namespace kivtest {

enum class ScoringLibrary { Full, Lacking, Missing };

class AspamInstallation {
public:
    explicit AspamInstallation(ScoringLibrary library = ScoringLibrary::Full, bool withConfiguration = true)
        : m_root(m_folder.Path())
    {
        EXPECT_TRUE(m_folder.Ok());
        for (const char* folder : {"/lib", "/var", "/var/antispam", "/cfg", "/update"}) {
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
