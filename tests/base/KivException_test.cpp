// KivException: attributes, log items, linked chains, the rendered text, the
// shared error record and the throwing step of the wrappers, also when
// allocations fail.
#include "base/KivException.h"

#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using String = KivBasStringBase<char>;

// Copies by element count and not up to a terminator, so the comparison with a literal also covers
// the length the string reports.
std::string Str(const String& s) { return std::string(s.GetValue(), s.GetSizeInElements()); }

// Stands in for the real text source. A code absent from messages yields KIV_OK with out
// untouched, and the exception then renders its "Error 0x..." fallback. The two result fields make
// one lookup fail at a time.
class TestTranslator : public KivErrorTextTranslatorBase {
public:
    std::map<int, std::string> messages;
    // Negative values are returned by the severity lookup in place of a text. Zero or above lets
    // the lookup go on.
    int severityResult = KIV_OK;
    int messageResult = KIV_OK;

protected:
    int GetSeverityTextImpl(String& out, KivErrorCodeSeverity severity) const override
    {
        // Indexed directly by the severity, so the order has to follow the enum's values. The
        // tests below expect "Error" for 0xE0010002 and "Warning" for 0xA0010004.
        static const char* const names[] = {"Success", "Information", "Warning", "Error"};
        if (severityResult < 0)
            return severityResult;
        // The maximum count stands for the whole null-terminated text; the same value is passed
        // wherever these tests assign a literal.
        return out.Assign(names[severity], 0xFFFFFFFFu);
    }
    int GetMessageTextImpl(String& out, int code, const String& messageText, int textId) const override
    {
        // No exception in these tests carries its own message text or text id, so anything else
        // arriving here is an error in the caller.
        EXPECT_TRUE(messageText.IsEmpty());
        EXPECT_EQ(textId, 0);
        if (messageResult < 0)
            return messageResult;
        auto it = messages.find(code);
        if (it == messages.end())
            return KIV_OK;
        return out.Assign(it->second.c_str(), 0xFFFFFFFFu);
    }
};

// Renders with defaults that print the whole chain with newlines: -1 for either depth sets no
// limit. A failing render is reported here, so callers only compare the text.
std::string Text(const KivException& e, const TestTranslator& t, const char* prefix = nullptr,
                 bool withSeverity = false, int linkedDepth = -1, int newlineDepth = -1,
                 const char* linkedPrefix = nullptr, bool omitUnused = false)
{
    String out;
    EXPECT_EQ(e.GetMessageText(out, prefix, withSeverity, t, linkedDepth, newlineDepth, linkedPrefix, false,
                               omitUnused),
              KIV_OK);
    return Str(out);
}

// Owns its file name, so a list can be compared after the exception is gone. The expected values
// use type 0 for a created entry and 2 for a thrown one.
struct LogEntry {
    std::string file;
    int line;
    int type;
    bool operator==(const LogEntry&) const = default;
};

// Keeps the order of the exception's own list, which is newest first, so expected vectors read
// backwards from the order of the calls.
std::vector<LogEntry> LogItems(const KivException& e)
{
    std::vector<LogEntry> items;
    for (const auto* item = e.GetLogItems(); item != nullptr; item = item->next)
        items.push_back({Str(item->sourceFile), item->line, item->type});
    return items;
}

// Flattens each attribute to "name=value", newest first, so that one vector comparison checks
// names, values and order together.
std::vector<std::string> Attributes(const KivException& e)
{
    std::vector<std::string> items;
    for (const auto* item = e.GetAttributes(); item != nullptr; item = item->next)
        items.push_back(Str(item->name) + "=" + Str(item->value));
    return items;
}

TEST(KivException, TextWithoutTranslatorTextIsLowerCaseHex)
{
    const TestTranslator t;
    const struct {
        // Unsigned because codes such as 0xE0010001 do not fit a positive int. The cast at the
        // call keeps the bit pattern, which the expected hex digits show again.
        unsigned code;
        const char* text;
    } cases[] = {
        {0xE0010001u, "Error 0xe0010001"},
        {0xA0010004u, "Error 0xa0010004"},
        {0x6001000Eu, "Error 0x6001000e"},
        {0u, "Error 0x0"},
        {0xFFFFFFFFu, "Error 0xffffffff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(KivException(static_cast<int>(c.code)), t), c.text);

    // The prefix comes first, then the severity with a colon and a space, then the message text.
    EXPECT_EQ(Text(KivException(KIV_E_INVALID_ARG), t, "[x] ", true), "[x] Error: Error 0xe0010002");
    EXPECT_EQ(Text(KivException(KIV_W_TIMEOUT), t, nullptr, true), "Warning: Error 0xa0010004");
    EXPECT_STREQ(KivException(1).what(), "KivException");
}

TEST(KivException, AttributesAreSubstitutedOrListed)
{
    TestTranslator t;
    t.messages[KIV_E_FAILED] = "failed %count% times at %count%";
    KivException e(KIV_E_FAILED);
    // Added in the order %count%, other, third, so the list reads third, other, %count%. Numbers
    // are stored as decimal text.
    e.AddAttribute("%count%", 3).AddAttribute("other", 7);
    String third;
    ASSERT_EQ(third.Assign("third", 0xFFFFFFFFu), KIV_OK);
    e.AddAttribute(third, -1);
    EXPECT_EQ(Attributes(e), (std::vector<std::string>{"third=-1", "other=7", "%count%=3"}));

    // Both occurrences of %count% are replaced, which marks that attribute as used. The other two
    // follow the message after a space, separated by commas and in list order.
    EXPECT_EQ(Text(e, t), "failed 3 times at 3 third = \"-1\", other = \"7\"");
    // With omitUnused set, the list of attributes that were not substituted is dropped from the
    // outermost text.
    EXPECT_EQ(Text(e, t, nullptr, false, -1, -1, nullptr, true), "failed 3 times at 3");

    // Without a translator text every attribute is listed.
    t.messages.clear();
    EXPECT_EQ(Text(e, t), "Error 0xe0010020 third = \"-1\", other = \"7\", %count% = \"3\"");
}

TEST(KivException, NewerAttributeOfTheSameNameWins)
{
    TestTranslator t;
    t.messages[KIV_E_FAILED] = "2-2";
    KivException e(KIV_E_FAILED);
    // The newer value contains the name: replaced once per occurrence of the
    // translator's text, and the older attribute does not touch the result.
    e.AddAttribute("2", 5).AddAttribute("2", 22);
    // The 22 added last replaces both places, turning "2-2" into "22-22". The older 5 is not
    // listed either, because its name did occur in the translator's text.
    EXPECT_EQ(Text(e, t), "22-22");

    // Neither substituted nor listed when the name does not occur at all.
    t.messages[KIV_E_FAILED] = "no names here";
    // Here neither attribute is used, so duplicates of a name are both listed, the newer one
    // first.
    EXPECT_EQ(Text(e, t), "no names here 2 = \"22\", 2 = \"5\"");

    // An empty name matches nothing.
    KivException empty(KIV_E_FAILED);
    empty.AddAttribute("", 1);
    // The two spaces are the separator after the message and the one before the equals sign, with
    // the empty name between them.
    EXPECT_EQ(Text(empty, t), "no names here  = \"1\"");
}

// Supplies a chain of four exceptions with distinct codes, so a rendered text shows which levels
// were visited and in what order.
class LinkedChain : public ::testing::Test {
protected:
    // top -> 1 -> 2 -> 3
    LinkedChain() : top(static_cast<int>(0xE0000000u))
    {
        // Built from the innermost outwards, so each exception already has its own link when it is
        // linked in turn. These locals end with the constructor while top lives on, so top has to
        // hold copies of them.
        KivException third(static_cast<int>(0xE0000003u));
        KivException second(static_cast<int>(0xE0000002u));
        second.SetLinkedWithoutDeleting(&third);
        KivException first(static_cast<int>(0xE0000001u));
        first.SetLinkedWithoutDeleting(&second);
        top.SetLinkedWithoutDeleting(&first);
    }
    KivException top;
    TestTranslator t;
};

TEST_F(LinkedChain, DepthsAndPrefixes)
{
    // The plain prefix opens every line, while the linked prefix is repeated once per level: ">"
    // for the first link and ">>>" for the third. The severity is printed for the outermost
    // exception only.
    EXPECT_EQ(Text(top, t, "P", true, -1, -1, ">"),
              "PError: Error 0xe0000000\nP>Error 0xe0000001\nP>>Error 0xe0000002\nP>>>Error 0xe0000003");
    // The linked depth counts links below the outermost exception, so 1 prints two texts and 0
    // prints just the first.
    EXPECT_EQ(Text(top, t, nullptr, false, 1, -1, "-"), "Error 0xe0000000\n-Error 0xe0000001");
    EXPECT_EQ(Text(top, t, nullptr, false, 0, -1, "-"), "Error 0xe0000000");
    // A newline depth of 0 joins the texts with nothing in place of the newline; the linked prefix
    // is still written.
    EXPECT_EQ(Text(top, t, nullptr, false, 1, 0, "-"), "Error 0xe0000000-Error 0xe0000001");
    EXPECT_EQ(Text(top, t, nullptr, false, 2, 0, nullptr), "Error 0xe0000000Error 0xe0000001Error 0xe0000002");
}

// A newline depth that has run out stays out further down the chain.
TEST_F(LinkedChain, NewlineDepthCountsDown)
{
    // One newline is spent before the first link. After that only the prefix separates the texts,
    // growing from one space to two and then three.
    EXPECT_EQ(Text(top, t, nullptr, false, -1, 1, " "),
              "Error 0xe0000000\n Error 0xe0000001  Error 0xe0000002   Error 0xe0000003");
    EXPECT_EQ(Text(top, t, nullptr, false, -1, 2, nullptr),
              "Error 0xe0000000\nError 0xe0000001\nError 0xe0000002Error 0xe0000003");
}

TEST_F(LinkedChain, LinkedAttributesAreAlwaysListed)
{
    KivException outer(KIV_E_FAILED);
    KivException inner(KIV_E_INVALID_ARG);
    inner.AddAttribute("n", 4);
    outer.SetLinkedWithoutDeleting(&inner);
    // omitUnused is set, yet the inner attribute still appears, since the option applies to the
    // outermost exception alone.
    EXPECT_EQ(Text(outer, t, nullptr, false, -1, -1, nullptr, true), "Error 0xe0010020\nError 0xe0010002 n = \"4\"");
}

TEST_F(LinkedChain, TranslatorFailureLeavesOutUnchanged)
{
    String out;
    ASSERT_EQ(out.Assign("old", 0xFFFFFFFFu), KIV_OK);
    t.messageResult = KIV_E_NOT_AVAILABLE;
    // The severity is not requested here, so the error can come only from the message lookup. The
    // old text must survive, which rules out building the result directly in out.
    EXPECT_EQ(top.GetMessageText(out, nullptr, false, t, -1, -1, nullptr, false, false), KIV_E_NOT_AVAILABLE);
    EXPECT_EQ(Str(out), "old");
    // Reset so that the second failure comes from the severity lookup alone.
    t.messageResult = KIV_OK;
    t.severityResult = KIV_E_FAILED;
    EXPECT_EQ(top.GetMessageText(out, nullptr, true, t, -1, -1, nullptr, false, false), KIV_E_FAILED);
    EXPECT_EQ(Str(out), "old");
}

TEST_F(LinkedChain, TextUnderAllocationFailure)
{
    top.AddAttribute("name", 1);
    // Rendered before any failure is injected, as the reference for the run in which nothing
    // fails.
    String expected;
    ASSERT_EQ(top.GetMessageText(expected, "p", true, t, -1, -1, "+", false, false), KIV_OK);
    const unsigned runs = KivTestForEachAllocationFailure([&](unsigned i) {
        String out;
        // Filled before the failure is armed; otherwise this assignment could take the hit meant
        // for the rendering.
        EXPECT_EQ(out.Assign("old", 0xFFFFFFFFu), KIV_OK);
        KivTestAllocFailure failure(i);
        const int r = top.GetMessageText(out, "p", true, t, -1, -1, "+", false, false);
        // A fired failure must surface as out of memory with the old text kept. A run it did not
        // reach must give the full text, and returning Fired() tells the loop which case this was.
        if (failure.Fired()) {
            EXPECT_EQ(r, KIV_E_OUT_OF_MEMORY) << i;
            EXPECT_EQ(Str(out), "old") << i;
        } else {
            EXPECT_EQ(r, KIV_OK);
            EXPECT_EQ(Str(out), Str(expected));
        }
        return failure.Fired();
    });
    EXPECT_GT(runs, 0u);
}

TEST(KivException, LogItems)
{
    KivException e(KIV_E_FAILED);
    e.AddLogEntryIfSpecified(nullptr, 0, KivException::LogItemCreated)
        .AddLogEntryIfSpecified("src/engine/Processor.cpp", 120, KivException::LogItemThrown);
    EXPECT_EQ(LogItems(e), (std::vector<LogEntry>{{"src/engine/Processor.cpp", 120, 2}, {"", 0, 0}}));

    String out;
    ASSERT_EQ(out.Assign("keep", 0xFFFFFFFFu), KIV_OK);
    // The item after the head is the older one, without a file. Formatting it succeeds but writes
    // nothing, so "keep" remains.
    ASSERT_EQ(e.GetLogItems()->next->GetFormated(out), KIV_OK);
    EXPECT_EQ(Str(out), "keep");
    ASSERT_EQ(e.GetLogItems()->GetFormated(out), KIV_OK);
    EXPECT_EQ(Str(out), "src/engine/Processor.cpp (120)");
    EXPECT_EQ(e.GetCreatedLogEntryWhere(out), KIV_OK);
    EXPECT_EQ(Str(out), "src/engine/Processor.cpp (120)");
}

TEST(KivException, CopyIsDeep)
{
    KivException inner(KIV_E_INVALID_ARG);
    inner.AddAttribute("i", 1);
    KivException e(KIV_E_FAILED);
    e.AddAttribute("a", 1).AddAttribute("b", 2);
    e.AddLogEntryIfSpecified("f.cpp", 1, KivException::LogItemCreated);
    e.SetLinkedWithoutDeleting(&inner);

    // Taken before "c" is added, so an attribute list shared with the original would show up as a
    // third item.
    const KivException copy(e);
    e.AddAttribute("c", 3);
    EXPECT_EQ(copy.GetCode(), KIV_E_FAILED);
    EXPECT_EQ(Attributes(copy), (std::vector<std::string>{"b=2", "a=1"}));
    EXPECT_EQ(LogItems(copy), (std::vector<LogEntry>{{"f.cpp", 1, 0}}));
    ASSERT_NE(copy.GetLinked(), nullptr);
    // A different address proves that the linked exception was duplicated and not merely
    // referenced.
    EXPECT_NE(copy.GetLinked(), e.GetLinked());
    EXPECT_EQ(Attributes(*copy.GetLinked()), (std::vector<std::string>{"i=1"}));
}

// Whatever allocation fails, a copy is made, never throws, and each list is
// either complete or absent.
TEST(KivException, CopyUnderAllocationFailure)
{
    KivException inner(KIV_E_INVALID_ARG);
    inner.AddAttribute("inner-attribute-name-long", 1);
    KivException e(KIV_E_FAILED);
    e.AddAttribute("a", 1).AddAttribute("an-attribute-with-a-long-name", 2);
    e.AddLogEntryIfSpecified("a/source/file/with/a/long/path.cpp", 7, KivException::LogItemCreated);
    e.AddLogEntryIfSpecified(nullptr, 0, KivException::LogItemThrown);
    e.SetLinkedWithoutDeleting(&inner);
    // The expected lists are taken before failures are injected, so they describe the complete
    // original.
    const auto attributes = Attributes(e);
    const auto logItems = LogItems(e);

    const unsigned runs = KivTestForEachAllocationFailure([&](unsigned i) {
        KivTestAllocFailure failure(i);
        const KivException copy(e);
        EXPECT_EQ(copy.GetCode(), KIV_E_FAILED);
        const auto a = Attributes(copy);
        // A partly copied list would lose attributes without any sign of it, so only empty or
        // complete is accepted. The log items are judged separately, since one list may be dropped
        // while the other survives.
        EXPECT_TRUE(a.empty() || a == attributes) << i;
        const auto l = LogItems(copy);
        EXPECT_TRUE(l.empty() || l == logItems) << i;
        // The link may be missing after a failure. If it exists, its own attribute list follows
        // the same rule of complete or absent.
        if (copy.GetLinked() != nullptr) {
            const auto la = Attributes(*copy.GetLinked());
            EXPECT_TRUE(la.empty() || la == std::vector<std::string>{"inner-attribute-name-long=1"}) << i;
        }
        return failure.Fired();
    });
    EXPECT_GT(runs, 5u);
}

TEST(KivException, AddUnderAllocationFailureAddsNothing)
{
    KivTestForEachAllocationFailure([](unsigned i) {
        KivException e(KIV_E_FAILED);
        KivTestAllocFailure failure(i);
        e.AddAttribute("a-name-longer-than-sixteen", 12345);
        e.AddLogEntryIfSpecified("a-file-name-longer-than-sixteen.cpp", 1, KivException::LogItemCreated);
        if (failure.Fired()) {
            // One failure costs exactly one of the two additions. If the attribute fails, there
            // are 0 attributes and 1 log item; if the log entry fails, it is 1 and 0.
            EXPECT_EQ(Attributes(e).size() + LogItems(e).size(), 1u) << i;
        } else {
            EXPECT_EQ(Attributes(e), std::vector<std::string>{"a-name-longer-than-sixteen=12345"});
            EXPECT_EQ(LogItems(e).size(), 1u);
        }
        return failure.Fired();
    });
}

TEST(KivError, TestThrowAndThrow)
{
    // Without a record there is nothing to throw, so TestThrow reports false.
    KivError none;
    EXPECT_FALSE(none.HoldsRecord());
    EXPECT_FALSE(none.TestThrow());

    KivException info(KIV_I_NO_MORE_ITEMS);
    // An informational code is positive: the record is kept, but TestThrow acts only on negative
    // codes.
    KivError positive(info);
    ASSERT_TRUE(positive.HoldsRecord());
    EXPECT_FALSE(positive.TestThrow());

    KivException failure(KIV_E_INVALID_ARG);
    failure.AddAttribute("x", 1);
    KivError negative(failure);
    const KivError shared(negative);  // both hold the one record
    try {
        negative.TestThrow();
        ADD_FAILURE() << "no throw";
    } catch (const KivException& e) {
        EXPECT_EQ(e.GetCode(), KIV_E_INVALID_ARG);
        EXPECT_EQ(Attributes(e), std::vector<std::string>{"x=1"});
    }

    try {
        // Throw must throw even without a record. It then makes an exception with KIV_OK and logs
        // the given place as a created entry.
        none.Throw("where.cpp", 42);
    } catch (const KivException& e) {
        EXPECT_EQ(e.GetCode(), KIV_OK);
        EXPECT_EQ(LogItems(e), (std::vector<LogEntry>{{"where.cpp", 42, 0}}));
    }
    try {
        // With a record present, that record is thrown as it is and the place passed in is not
        // logged. It also shows that the earlier throw left the shared record intact.
        KivError(shared).Throw("ignored.cpp", 1);
    } catch (const KivException& e) {
        EXPECT_EQ(e.GetCode(), KIV_E_INVALID_ARG);
        EXPECT_TRUE(LogItems(e).empty());
    }
}

TEST(KivError, TestThrowLinkedWrapsAndTakesTheSeverity)
{
    KivException outer(static_cast<int>(0x6001ABCDu));
    KivException previous(KIV_E_FAILED);
    outer.SetLinkedWithoutDeleting(&previous);
    KivException cause(KIV_W_TIMEOUT);
    cause.AddAttribute("ms", 30000);

    KivError error(cause);
    try {
        error.TestThrowLinked(outer);
        ADD_FAILURE() << "no throw";
    } catch (const KivException& e) {
        // The top two bits come from the cause and the rest from outer. 0xA0010004 begins with
        // binary 10, and 0x6001ABCD without its top two bits is 0x2001ABCD, which together make
        // 0xA001ABCD.
        EXPECT_EQ(static_cast<unsigned>(e.GetCode()), 0xA001ABCDu);
        ASSERT_NE(e.GetLinked(), nullptr);
        EXPECT_EQ(e.GetLinked()->GetCode(), KIV_W_TIMEOUT);
        EXPECT_EQ(Attributes(*e.GetLinked()), std::vector<std::string>{"ms=30000"});
        // The cause replaces the link outer had before; previous is not carried along behind it.
        EXPECT_EQ(e.GetLinked()->GetLinked(), nullptr);
    }
    // A record holding KIV_OK and no record at all behave alike: nothing is thrown and outer is
    // not used.
    KivError fine{KivException(KIV_OK)};
    EXPECT_FALSE(fine.TestThrowLinked(outer));
    EXPECT_FALSE(KivError().TestThrowLinked(outer));
}

TEST(KivThrowOnFailure, ThrowsOnlyNegativeResults)
{
    EXPECT_EQ(KivThrowOnFailure(KIV_OK), KIV_OK);
    EXPECT_EQ(KivThrowOnFailure(KIV_I_KEY_REPLACED), KIV_I_KEY_REPLACED);
    // Warnings throw as well as errors, because 0xA0010004 also has the top bit set and is
    // negative as an int.
    for (int code : {KIV_E_OUT_OF_MEMORY, KIV_W_TIMEOUT}) {
        try {
            KivThrowOnFailure(code);
            ADD_FAILURE() << "no throw";
        } catch (const KivException& e) {
            EXPECT_EQ(e.GetCode(), code);
            // The wrapper logs a created and a thrown entry, both without a file, as no place is
            // passed to it.
            EXPECT_EQ(LogItems(e), (std::vector<LogEntry>{{"", 0, 2}, {"", 0, 0}}));
            EXPECT_EQ(e.GetAttributes(), nullptr);
            EXPECT_EQ(e.GetLinked(), nullptr);
        }
    }
}

// When the error record cannot be allocated the failure is returned instead.
TEST(KivThrowOnFailure, UnderAllocationFailure)
{
    unsigned returned = 0;
    unsigned thrown = 0;
    KivTestForEachAllocationFailure([&](unsigned i) {
        KivTestAllocFailure failure(i);
        try {
            // Reaching the increment means that no exception could be made, and the code came back
            // as an ordinary result.
            EXPECT_EQ(KivThrowOnFailure(KIV_E_OUT_OF_MEMORY), KIV_E_OUT_OF_MEMORY);
            ++returned;
        } catch (const KivException& e) {
            EXPECT_EQ(e.GetCode(), KIV_E_OUT_OF_MEMORY);
            ++thrown;
        }
        return failure.Fired();
    });
    // Just one run may return the code. The others have to throw, including those where a later
    // allocation fails and the run where none does.
    EXPECT_EQ(returned, 1u);
    EXPECT_GT(thrown, 1u);
}

}  // namespace
