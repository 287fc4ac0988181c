// The virus-database version and date the daemon takes from the store: each
// path changes only its own value, other paths nothing, and a value that
// cannot be read keeps the one held. Readers on other threads see whole values.
#include "tcpd/KivTcpDaemon.h"

#include "base/KivBasMemoryStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

// The bytes of one store value.
class Value : public IKivBasCommAssociativeMemoryValue {
public:
    KivBasSeekableStream& GetStream() override { return m_stream; }

private:
    KivBasMemoryStream m_stream;
};

class UboDaemon : public KivTcpDaemon {
public:
    UboDaemon() { EXPECT_EQ(uboMutex.Create(false), KIV_OK); }
    int Change(const char* path, Value& value)
    {
        KivBasStringBase<char> text;
        EXPECT_EQ(text.Assign(path), KIV_OK);
        return OnConfigValueChanged(text, value);
    }
    std::string Version()
    {
        KivBasStringBase<char> version;
        EXPECT_EQ(GetUboVersion(version), KIV_OK);
        return version.GetValue();
    }
    unsigned short Year()
    {
        KivTimeStruct date;
        EXPECT_EQ(GetUboDate(date), KIV_OK);
        return date.year;
    }
};

constexpr unsigned short DATE_YEAR = 2026;
constexpr unsigned short START_YEAR = KivTimeStruct().year;

TEST(KivTcpDaemonUboValues, EachPathChangesOnlyItsValue)
{
    UboDaemon daemon;
    Value version;
    ASSERT_EQ(version.SetStringValue("8.5.1234"), KIV_OK);
    Value date;
    KivTimeStruct time;
    time.year = DATE_YEAR;
    ASSERT_EQ(date.SetTimeValue(time), KIV_OK);
    Value empty;

    const struct {
        const char* path;
        Value* value;
        bool succeeds;
        std::string version;
        unsigned short year;
    } steps[] = {
        {"/Components/UboDaemon/UboVerStr", &version, true, "8.5.1234", START_YEAR},
        {"/Components/UboDaemon/UboDate", &date, true, "8.5.1234", DATE_YEAR},
        {"/Components/UboDaemon/Other", &empty, true, "8.5.1234", DATE_YEAR},
        // Values that cannot be read keep what is held.
        {"/Components/UboDaemon/UboVerStr", &empty, false, "8.5.1234", DATE_YEAR},
        {"/Components/UboDaemon/UboDate", &empty, false, "8.5.1234", DATE_YEAR},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.path);
        EXPECT_EQ(KIV_SUCCEEDED(daemon.Change(step.path, *step.value)), step.succeeds);
        EXPECT_EQ(daemon.Version(), step.version);
        EXPECT_EQ(daemon.Year(), step.year);
    }
}

TEST(KivTcpDaemonUboValues, ReadersSeeWholeVersions)
{
    UboDaemon daemon;
    const std::string texts[] = {"8.5.1", "8.5.22222222222222222222"};
    Value values[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(values[i].SetStringValue(texts[i].c_str()), KIV_OK);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        constexpr int CHANGES = 2000;
        for (int i = 0; i < CHANGES; ++i)
            daemon.Change(KivTcpDaemon::UBO_VERSION_PATH, values[i % 2]);
        done = true;
    });
    while (!done) {
        const std::string seen = daemon.Version();
        EXPECT_TRUE(seen.empty() || seen == texts[0] || seen == texts[1]) << seen;
    }
    writer.join();
}

}  // namespace
