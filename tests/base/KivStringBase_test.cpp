// KivStringBase: the same text rules as the wrapped string, and a thrown
// KivException (created and thrown log items) wherever a member fails.
#include "base/KivStringBase.h"

#include "support/KivTestAllocFailure.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

using String = KivStringBase<char>;

// Copies by the stored size instead of stopping at a terminator, so a wrong length shows up in the
// comparisons as well as wrong characters. The cases below change a string through one member
// after another and compare the result this way. Storage failures go through
// ExpectThrowsOutOfMemory, which arms the failure, runs one operation and checks the exception;
// the caller then checks that the target string kept its old text.
std::string Str(const String& s) { return std::string(s.GetValue(), s.GetSizeInElements()); }

const std::string kLong(100, 'L');  // beyond the inline room, so copies need the heap

// Runs op with the next allocation failing and checks the exception the
// wrappers must raise.
template <class Op>
void ExpectThrowsOutOfMemory(Op&& op)
{
    // Must be armed right before the operation: whatever allocates first from here on takes the
    // failure.
    KivTestAllocFailure failure(1);
    try {
        op();
        ADD_FAILURE() << "no throw";
    } catch (const KivException& e) {
        EXPECT_EQ(e.GetCode(), KIV_E_OUT_OF_MEMORY);
        // The log list starts with the newest item: the thrown item is at the head and the created
        // item, made earlier, follows it and ends the list.
        const auto* thrownItem = e.GetLogItems();
        ASSERT_NE(thrownItem, nullptr);
        EXPECT_EQ(thrownItem->type, KivException::LogItemThrown);
        EXPECT_TRUE(thrownItem->sourceFile.IsEmpty());
        EXPECT_EQ(thrownItem->line, 0);
        const auto* createdItem = thrownItem->next;
        ASSERT_NE(createdItem, nullptr);
        EXPECT_EQ(createdItem->type, KivException::LogItemCreated);
        EXPECT_TRUE(createdItem->sourceFile.IsEmpty());
        EXPECT_EQ(createdItem->next, nullptr);
    }
    // Shows that the operation really reached the failing allocation, so the exception was not
    // raised for another reason.
    EXPECT_TRUE(failure.Fired());
}

TEST(KivStringBase, ConstructionAndAssignment)
{
    EXPECT_TRUE(String(static_cast<const char*>(nullptr)).IsEmpty());
    String s("hello");
    EXPECT_EQ(Str(s), "hello");
    s = static_cast<const char*>(nullptr);
    EXPECT_TRUE(s.IsEmpty());

    KivBasStringBase<char> base;
    ASSERT_EQ(base.Assign("base", 0xFFFFFFFFu), KIV_OK);
    String fromBase(base);
    EXPECT_EQ(Str(fromBase), "base");
    s = base;
    EXPECT_EQ(Str(s), "base");
    s = fromBase;
    const String& same = s;  // self-assignment, through a reference
    s = same;
    EXPECT_EQ(Str(s), "base");
    // The const and non-const overloads must refer to the same inner object, hence the comparison
    // of addresses.
    EXPECT_EQ(&s.GetInternalString(), &static_cast<const String&>(s).GetInternalString());
}

TEST(KivStringBase, SubstringsAndLeft)
{
    const String hello("hello");
    // A count beyond the remaining text is cut to what is there: from position 1 of "hello" four
    // characters are left.
    EXPECT_EQ(Str(String(hello, 1, 0xFFFFFFFFu)), "ello");
    EXPECT_EQ(Str(String(hello, 1, 2)), "el");
    // A start equal to the length is valid and gives an empty string.
    EXPECT_EQ(Str(String(hello, 5, 0xFFFFFFFFu)), "");
    EXPECT_EQ(Str(hello.Left(3)), "hel");
    EXPECT_EQ(Str(hello.Left(10)), "hello");
    EXPECT_EQ(Str(String().Left(3)), "");
}

TEST(KivStringBase, AppendAndFormat)
{
    String s("ab");
    s += "cd";
    // The source is the string's own text, so it has to survive any growth of the buffer during
    // the append.
    s += s;  // doubles
    EXPECT_EQ(Str(s), "abcdabcd");
    KivBasStringBase<char> base;
    ASSERT_EQ(base.Assign("!", 0xFFFFFFFFu), KIV_OK);
    s += base;
    EXPECT_EQ(Str(s), "abcdabcd!");

    // Format replaces the old text instead of adding to it.
    EXPECT_EQ(Str(s.Format("%d-%s", 7, "x")), "7-x");
    const std::string big(700, 'f');
    EXPECT_EQ(Str(s.Format("<%s>", big.c_str())), "<" + big + ">");
}

TEST(KivStringBase, BufferResizeTrimErase)
{
    String s;
    char* p = s.GetBuffer(0xFFFFFFFFu);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], '\0');

    s = "ab";
    p = s.GetBuffer(4);
    // The size becomes 4 at once and the terminator moves to index 4, although only "ab" was
    // stored; the caller fills the rest.
    EXPECT_EQ(s.GetSizeInElements(), 4u);
    EXPECT_EQ(p[4], '\0');
    p[2] = 'c';
    p[3] = '\0';
    // With this argument the size is taken from the terminator: the zero written at index 3
    // shortens it from 4 to 3.
    s.ResizeElements(0xFFFFFFFFu);
    EXPECT_EQ(Str(s), "abc");

    s = "ab \t\r\n\v";
    EXPECT_EQ(Str(s.TrimRight()), "ab");
    s = "hello";
    EXPECT_EQ(Str(s.Erase(1, 3)), "ho");
}

TEST(KivStringBase, ForwardingMembers)
{
    String s("a/b/c");
    // The search starts at index 2, so it passes over the slash at 1.
    EXPECT_EQ(s.Find('/', 2), 3u);
    EXPECT_EQ(s.FindRight("/", 0xFFFFFFFFu, 0xFFFFFFFFu), 3u);
    EXPECT_EQ(s.Compare("a/b/c", 0xFFFFFFFFu), 0);
    EXPECT_EQ(s.Compare("a/b"), 1);
    EXPECT_EQ(s.Find('/'), 1u);
    s[0] = 'z';
    EXPECT_EQ(Str(s), "z/b/c");
    String other("x");
    s.Swap(other);
    EXPECT_EQ(Str(s), "x");
    EXPECT_EQ(Str(other), "z/b/c");
    s.Clear();
    EXPECT_TRUE(s.IsEmpty());

    // The last row needs bytes compared as unsigned: 0xE9 is 233 and sorts above "z" (122), while
    // a signed char would make it negative.
    const struct {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {{"a", "b", -1}, {"b", "a", 1}, {"", "", 0}, {"ab", "a", 1}, {"\xE9", "z", 1}};
    for (const auto& c : cases)
        EXPECT_EQ(KivBasCompare<String>::Compare(String(c.a), String(c.b)), c.expected) << c.a << "/" << c.b;
}

TEST(KivStringBase, MembersThrowWhenStorageFails)
{
    String s("short");
    ExpectThrowsOutOfMemory([&] { s += kLong.c_str(); });
    EXPECT_EQ(Str(s), "short");
    // Built outside the guard, so its own allocation succeeds and only the later copies from it
    // fail.
    const String longString(kLong.c_str());
    ExpectThrowsOutOfMemory([&] { s = longString; });
    EXPECT_EQ(Str(s), "short");
    ExpectThrowsOutOfMemory([&] { s = kLong.c_str(); });
    EXPECT_EQ(Str(s), "short");
    ExpectThrowsOutOfMemory([&] { s += longString; });
    EXPECT_EQ(Str(s), "short");
    ExpectThrowsOutOfMemory([&] { s.ResizeElements(500); });
    EXPECT_EQ(Str(s), "short");
    ExpectThrowsOutOfMemory([&] { s.GetBuffer(500); });
    EXPECT_EQ(Str(s), "short");
    ExpectThrowsOutOfMemory([&] { String copy(kLong.c_str()); });
    ExpectThrowsOutOfMemory([&] { String copy(longString.GetInternalString()); });
    ExpectThrowsOutOfMemory([&] { String copy(longString, 1, 0xFFFFFFFFu); });
    // Fifty characters need an allocation for the returned string, so the call throws before there
    // is a result to use.
    ExpectThrowsOutOfMemory([&] { (void)longString.Left(50); });
    ExpectThrowsOutOfMemory([&] { KivConvertString(s, kLong.c_str(), 0xFFFFFFFFu); });
    EXPECT_EQ(Str(s), "short");
}

TEST(KivStringBase, FormatThrowsItsFailureAndKeepsTheText)
{
    String s("kept");
    try {
        s.Format("%lc", static_cast<wint_t>(0x100));  // not encodable in the "C" locale
        ADD_FAILURE() << "no throw";
    } catch (const KivException& e) {
        EXPECT_EQ(e.GetCode(), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, EILSEQ));
    }
    EXPECT_EQ(Str(s), "kept");
    // Long enough that formatting has to allocate, so this failure comes from storage and not from
    // the conversion as above.
    const std::string big(1000, 'b');
    ExpectThrowsOutOfMemory([&] { s.Format("%s", big.c_str()); });
    EXPECT_EQ(Str(s), "kept");
}

}  // namespace
