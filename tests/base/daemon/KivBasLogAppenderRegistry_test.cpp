// Appender factories and the registry: creation on first use only, the file
// factory's folder, saving in name order, release with footers.
#include "base/daemon/KivBasLogAppenderRegistry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/daemon/KivBasLogFileAppender.h"
#include "base/daemon/KivBasLogSyslogAppender.h"
#include "KivLogTestSupport.h"
#include "support/KivTestTempFolder.h"

namespace {

using kivtest::ReadFile;

// Drives a registry of named appenders through factories, first with null appenders and then with
// real log files. This factory counts its calls before passing them to its base, so a test can
// tell a stored appender from a newly created one. The second test lets the registry go out of
// scope before it reads the log files back, because the footers are written when the appenders are
// released.
class CountingFactory : public KivBasLogAppenderSimpleFactory<KivBasLogNullAppender> {
public:
    int Create(KivBasLogAppender*& out, const char* name) override
    {
        ++calls;
        return KivBasLogAppenderSimpleFactory<KivBasLogNullAppender>::Create(out, name);
    }
    int calls = 0;
};

TEST(AppenderRegistry, CreatesOnFirstUseOnly)
{
    KivBasLogAppenderRegistry registry;
    CountingFactory factory;
    KivBasLogAppender* found = nullptr;
    // A lookup of an unknown name reports not found and leaves the pointer null.
    EXPECT_EQ(registry.FindAppender("a", found), KIV_E_LOG_APPENDER_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
    KivBasLogAppender* first = nullptr;
    KivBasLogAppender* second = nullptr;
    ASSERT_EQ(registry.GetOrCreateAppender("a", factory, first), KIV_OK);
    ASSERT_EQ(registry.GetOrCreateAppender("a", factory, second), KIV_OK);
    EXPECT_EQ(first, second);
    // The second request got the stored pointer, so the factory ran once, not twice.
    EXPECT_EQ(factory.calls, 1);
    // Names are case-sensitive: "A" misses although "a" is registered.
    EXPECT_EQ(registry.FindAppender("A", found), KIV_E_LOG_APPENDER_NOT_FOUND);
    EXPECT_EQ(registry.FindAppender("a", found), KIV_OK);
    EXPECT_EQ(found, first);
    EXPECT_STREQ(first->GetName().GetValue(), "a");
    EXPECT_TRUE(first->IsInitialized());
}

TEST(AppenderRegistry, FileFactoryFolderSavingAndRelease)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    kivtest::PatternLayout pattern("%msg", nullptr, "--foot");
    KivBasLogCustomLayout& layout = pattern.layout;

    KivBasIniFile saved;
    {
        KivBasLogAppenderRegistry registry;
        KivBasLogAppenderSimpleFileFactory<KivBasLogFileAppender> files;
        // The folder belongs to the factory, so the bare names set below, such as "zeta.log", land
        // in the temporary folder.
        ASSERT_EQ(files.SetFolder(folder.Path().c_str()), KIV_OK);
        for (const char* name : {"zeta", "alpha"}) {
            KivBasLogAppender* appender = nullptr;
            ASSERT_EQ(registry.GetOrCreateAppender(name, files, appender), KIV_OK);
            // The registry hands out the base type. The unchecked cast holds because this factory
            // creates file appenders.
            auto* file = static_cast<KivBasLogFileAppender*>(appender);
            ASSERT_EQ(file->SetFileName((std::string(name) + ".log").c_str()), KIV_OK);
            // The layout is declared outside the block, so it still exists when the end of the
            // registry writes the footers.
            file->SetLayout(&layout);
            KivBasLogEvent event;
            ASSERT_EQ(event.message.Assign(name), KIV_OK);
            ASSERT_EQ(file->AppendEvent(event), KIV_OK);
        }
        ASSERT_EQ(registry.SaveAllAppenders(saved), KIV_OK);
    }
    // Released: each closed with its footer.
    EXPECT_EQ(ReadFile(folder / "alpha.log"), "alpha\n--foot\n");
    EXPECT_EQ(ReadFile(folder / "zeta.log"), "zeta\n--foot\n");
    ASSERT_EQ(saved.GetSections().GetSize(), 2u);
    KivBasIniFileItemPointer name;
    ASSERT_EQ(saved.GetItem(name, "alpha", "FileName"), KIV_OK);
    // What is saved is the resolved path, not the bare "alpha.log" that was set.
    EXPECT_EQ(std::string(name->GetValueText().GetValue()), folder / "alpha.log");
    ASSERT_EQ(saved.GetItem(name, "zeta", "AppenderType"), KIV_OK);
    EXPECT_STREQ(name->GetValueText().GetValue(), "File");
}

}  // namespace
