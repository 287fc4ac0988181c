// Log layouts: the standard line against golden text, custom patterns and their
// fields, configuration sections and the event fill.
#include "base/daemon/KivBasLogLayout.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/KivBasPlatform.h"
#include "base/KivBasTime.h"
#include "base/daemon/KivBasLogLevel.h"
#include "KivLogTestSupport.h"
#include "support/KivTestChild.h"

namespace {

using kivtest::ItemValue;
using kivtest::SetItem;

// Formats one fixed event through the standard layout and through custom patterns and compares the
// whole text. MakeEvent sets the time and the ids by hand, so the host name is the one part of the
// expected text asked from the machine. Other tests load and save layouts as configuration
// sections, where type names and required items decide the result. The last one checks what
// KivBasFillLogEvent takes from its arguments and what it finds out about the calling process.
std::string Text(const KivBasStringBase<char>& s)
{
    // The explicit size makes the copy depend on the stored length and not on the first zero
    // character.
    return std::string(s.GetValue(), s.GetSizeInElements());
}

std::string Host()
{
    KivBasStringBase<char> host;
    EXPECT_EQ(KivBasPlatform::GetComputer(host), KIV_OK);
    return Text(host);
}

// An event at 2026-03-05 07:08:09.045 UTC.
void MakeEvent(KivBasLogEvent& event, const char* message = "hello", const char* sourceFileId = "file.cpp")
{
    ASSERT_EQ(event.loggerName.Assign("a.b"), KIV_OK);
    ASSERT_EQ(event.message.Assign(message), KIV_OK);
    ASSERT_EQ(event.sourceFileId.Assign(sourceFileId), KIV_OK);
    event.level = KIV_LOG_LEVEL_WARN;
    event.line = 7;
    event.buildNumber = 850;
    event.revision = 135706;
    event.processId = 12;
    event.threadId = 34;
    KivTimeStruct when;
    when.year = 2026;
    when.month = KIV_MARCH;
    when.day = 5;
    when.hour = 7;
    when.minute = 8;
    when.second = 9;
    when.millisecond = 45;
    ASSERT_EQ(KivConvertStructToKivTime(event.time, when), KIV_OK);
}

// EXPECT is used because ASSERT needs a function that returns void. A failed Format is reported,
// and the caller then compares whatever text there is.
std::string Formatted(const KivBasLogLayout& layout, const KivBasLogEvent& event)
{
    KivBasStringBase<char> out;
    EXPECT_EQ(layout.Format(event, out), KIV_OK);
    return Text(out);
}

TEST(LogLayout, StandardLine)
{
    KivBasDefaultLogLayout layout;
    ASSERT_EQ(layout.Initialize("std"), KIV_OK);
    KivBasLogEvent event;
    MakeEvent(event);
    // Milliseconds are padded to three digits after a comma, so 45 becomes ",045". Line, build and
    // revision follow the source id in that order: 7.850.135706.
    EXPECT_EQ(Formatted(layout, event),
              "[a.b] WARN 2026-03-05 07:08:09,045 " + Host() + " PID:12 THID:34 ID:file.cpp:7.850.135706 MSG:hello");

    // Empty texts do not leave gaps: the source id becomes MISSINGFILEID and the message becomes
    // "*".
    KivBasLogEvent bare;
    MakeEvent(bare, "", "");
    EXPECT_EQ(Formatted(layout, bare),
              "[a.b] WARN 2026-03-05 07:08:09,045 " + Host() + " PID:12 THID:34 ID:MISSINGFILEID:7.850.135706 MSG:*");
}

TEST(LogLayout, StampsAreUtcWhateverTheZone)
{
    // The zone is a setting of the whole process, so a child changes it. Tokyo is nine hours ahead
    // of UTC, so a stamp in local time would read 16:08:09 instead of 07:08:09.
    kivtest::RunInChild([] {
        setenv("TZ", "Asia/Tokyo", 1);
        tzset();
        KivBasLogCustomLayout custom;
        ASSERT_EQ(custom.CompilePattern("%date %time"), KIV_OK);
        KivBasDefaultLogLayout standard;
        KivBasLogEvent event;
        MakeEvent(event);
        EXPECT_EQ(Formatted(custom, event), "2026-03-05 07:08:09,045");
        EXPECT_NE(Formatted(standard, event).find(" 2026-03-05 07:08:09,045 "), std::string::npos);
    });
}

TEST(LogLayout, CustomPatterns)
{
    struct Case {
        const char* pattern;
        std::string expected;
    };
    // A doubled percent sign yields one, and what follows is plain text, so "%%msg" is not the
    // message field. Unknown fields and a lone percent sign are copied as they stand. A field ends
    // where its name ends: "%msgs" is the message plus "s". Backslash and n, two characters in the
    // pattern, become one line feed.
    const Case cases[] = {
        {"%date %time %hostname %msg", "2026-03-05 07:08:09,045 " + Host() + " hello"},
        {"[%logger] %severity %filename:%line %buildnr %svnrev", "[a.b] WARN file.cpp:7 850 135706"},
        {"%%msg", "%msg"},
        {"%foo and %", "%foo and %"},
        {"%msgs", "hellos"},
        {"a\\nb", "a\nb"},
        {"a%%b%msg\\nc", "a%bhello\nc"},
        {"%time%time", "07:08:09,04507:08:09,045"},
        {"", ""},
    };
    KivBasLogEvent event;
    MakeEvent(event);
    for (const Case& c : cases) {
        KivBasLogCustomLayout layout;
        ASSERT_EQ(layout.CompilePattern(c.pattern), KIV_OK);
        EXPECT_EQ(Formatted(layout, event), c.expected) << c.pattern;
    }
}

TEST(LogLayout, CustomSectionRoundTrip)
{
    KivBasLogCustomLayout layout;
    ASSERT_EQ(layout.Initialize("mine"), KIV_OK);
    KivBasIniFileSection section;
    SetItem(section, "LayoutType", "Custom");
    SetItem(section, "Format", "a%%b%msg\\nc");
    SetItem(section, "Header", "--start");
    ASSERT_EQ(layout.LoadConfiguration(section), KIV_OK);
    KivBasStringBase<char> text;
    ASSERT_EQ(layout.GetHeader(text), KIV_OK);
    EXPECT_EQ(Text(text), "--start");
    // The buffer still holds "--start" from the header, so the empty result shows that a missing
    // footer overwrites it.
    ASSERT_EQ(layout.GetFooter(text), KIV_OK);
    EXPECT_EQ(Text(text), "");

    KivBasIniFileSection saved;
    // This entry is planted to show that saving empties the section first; it must be gone
    // afterwards.
    SetItem(saved, "stale", "x");
    ASSERT_EQ(layout.SaveConfiguration(saved), KIV_OK);
    EXPECT_EQ(Text(saved.GetName()), "mine");
    EXPECT_EQ(ItemValue(saved, "Type"), "Layout");
    EXPECT_EQ(ItemValue(saved, "LayoutType"), "Custom");
    // The line feed itself is written, not backslash-n.
    EXPECT_EQ(ItemValue(saved, "Format"), "a%%b%msg\nc");
    EXPECT_EQ(ItemValue(saved, "Header"), "--start");
    // An empty footer is left out of the section, not saved as an empty item.
    EXPECT_EQ(ItemValue(saved, "Footer"), "<missing>");
    EXPECT_EQ(ItemValue(saved, "stale"), "<missing>");

    // A second load formats with the second pattern only.
    SetItem(section, "Format", "%severity");
    ASSERT_EQ(layout.LoadConfiguration(section), KIV_OK);
    KivBasLogEvent event;
    MakeEvent(event);
    EXPECT_EQ(Formatted(layout, event), "WARN");
}

TEST(LogLayout, SectionTypeChecks)
{
    struct Case {
        const char* layoutType;  // null: no "LayoutType"
        const char* format;      // null: no "Format"
        int customResult;
        int standardResult;
    };
    // A section without a type counts as standard, so the custom layout refuses it. Type names are
    // case-sensitive. "Format" is required by the custom layout, but its absence is reported only
    // once the type matches: the third case gives not found, while the standard layout still
    // complains about the type.
    const Case cases[] = {
        {nullptr, "%msg", KIV_E_LOG_WRONG_LAYOUT_TYPE, KIV_OK},
        {"custom", "%msg", KIV_E_LOG_WRONG_LAYOUT_TYPE, KIV_E_LOG_WRONG_LAYOUT_TYPE},
        {"Custom", nullptr, KIV_E_INI_NOT_FOUND, KIV_E_LOG_WRONG_LAYOUT_TYPE},
        {"Custom", "%msg", KIV_OK, KIV_E_LOG_WRONG_LAYOUT_TYPE},
        {"Standard", "%msg", KIV_E_LOG_WRONG_LAYOUT_TYPE, KIV_OK},
    };
    for (const Case& c : cases) {
        KivBasIniFileSection section;
        if (c.layoutType != nullptr) {
            SetItem(section, "LayoutType", c.layoutType);
        }
        if (c.format != nullptr) {
            SetItem(section, "Format", c.format);
        }
        KivBasLogCustomLayout custom;
        KivBasDefaultLogLayout standard;
        EXPECT_EQ(custom.LoadConfiguration(section), c.customResult) << (c.layoutType ? c.layoutType : "-");
        EXPECT_EQ(standard.LoadConfiguration(section), c.standardResult) << (c.layoutType ? c.layoutType : "-");
    }
}

TEST(LogLayout, StandardSaveAndFactories)
{
    KivBasLogLayout* layout = nullptr;
    KivBasDefaultLogLayoutFactory factory;
    // The factory hands over a raw pointer that the caller must delete. The layout is already
    // initialized with the given name.
    ASSERT_EQ(factory.Create(layout, "plain"), KIV_OK);
    ASSERT_NE(layout, nullptr);
    EXPECT_TRUE(layout->IsInitialized());
    KivBasIniFileSection section;
    ASSERT_EQ(layout->SaveConfiguration(section), KIV_OK);
    EXPECT_EQ(Text(section.GetName()), "plain");
    EXPECT_EQ(ItemValue(section, "Type"), "Layout");
    EXPECT_EQ(ItemValue(section, "LayoutType"), "Standard");
    KivBasStringBase<char> untouched;
    ASSERT_EQ(untouched.Assign("keep"), KIV_OK);
    // The standard layout has no header. The call succeeds without touching the output, so callers
    // must pass an empty buffer or they will take old text for a header.
    EXPECT_EQ(layout->GetHeader(untouched), KIV_OK);
    EXPECT_EQ(Text(untouched), "keep");
    delete layout;

    KivBasLogCustomLayoutFactory customFactory;
    // The same variable is filled again, so the first layout had to be deleted before this call.
    ASSERT_EQ(customFactory.Create(layout, "c"), KIV_OK);
    KivBasStringBase<char> name;
    ASSERT_EQ(layout->GetName(name), KIV_OK);
    EXPECT_EQ(Text(name), "c");
    // Without a pattern every event formats as an empty text.
    KivBasLogEvent event;
    MakeEvent(event);
    EXPECT_EQ(Formatted(*layout, event), "");
    delete layout;
}

TEST(LogLayout, FillTakesTheCallAndTheCaller)
{
    KivBasLogEvent event;
    KivBasStringBase<char> message;
    ASSERT_EQ(message.Assign("text"), KIV_OK);
    unsigned long long before = 0;
    // Taken before the fill, this is a lower bound for the event's time; the exact value cannot be
    // known.
    ASSERT_EQ(KivGetSystemTime(before), KIV_OK);
    ASSERT_EQ(KivBasFillLogEvent(event, "x.y", KIV_LOG_LEVEL_ERROR, message, "src", 42, 850, 135706, 5), KIV_OK);
    EXPECT_EQ(Text(event.loggerName), "x.y");
    EXPECT_EQ(Text(event.message), "text");
    EXPECT_EQ(Text(event.sourceFileId), "src");
    EXPECT_EQ(event.level, KIV_LOG_LEVEL_ERROR);
    EXPECT_EQ(event.line, 42u);
    EXPECT_EQ(event.loggerOptions, 5);
    // Neither id is an argument; the fill asks the system. The thread id is the kernel's number,
    // as gettid returns it, and not a pthread handle.
    EXPECT_EQ(event.processId, static_cast<int>(getpid()));
    EXPECT_EQ(event.threadId, static_cast<int>(syscall(SYS_gettid)));
    EXPECT_GE(event.time, before);
}

}  // namespace
