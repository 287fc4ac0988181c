// Splitting texts at separators, reading a string line by line and packing
// multi-strings, each by one table.
#include "base/daemon/KivBasStringList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/KivBasResult.h"
#include "base/daemon/KivBasStringStream.h"

namespace {

// Runs three string helpers over tables of input and expected output: splitting, reading by lines
// and packing into a multi-string. Results are turned into standard strings by pointer and length,
// so embedded NULs take part in the comparison. The tables also pin down what becomes of the
// target, which is replaced by a split and left alone by a failed read or a failed packing.
std::vector<std::string> ToVector(const KivBasStringList& list)
{
    std::vector<std::string> out;
    for (unsigned i = 0; i < list.GetSize(); ++i)
        out.emplace_back(list[i].GetValue(), list[i].GetSizeInElements());
    return out;
}

TEST(KivBasStringList, Split)
{
    // Emptiness is judged before trimming: in "a; ;b" the middle piece is a blank, so it survives
    // the skipping and is then trimmed to nothing. A text without a separator comes back whole and
    // untrimmed, and an empty text gives one empty part even when empty ones are skipped.
    const struct {
        const char* text;
        const char* separators;
        unsigned flags;
        std::vector<std::string> parts;
    } cases[] = {
        {"a, b;;c", ";,", KIV_SPLIT_TRIM, {"a", "b", "", "c"}},
        {"a, b;;c", ";,", KIV_SPLIT_TRIM | KIV_SPLIT_SKIP_EMPTY, {"a", "b", "c"}},
        {"a, b;;c", ";,", 0, {"a", " b", "", "c"}},
        {"a; ;b", ";", KIV_SPLIT_TRIM | KIV_SPLIT_SKIP_EMPTY, {"a", "", "b"}},
        {"KIV8.TCPD", ".", KIV_SPLIT_SKIP_EMPTY, {"KIV8", "TCPD"}},
        {".x.", ".", KIV_SPLIT_SKIP_EMPTY, {"x"}},
        {".x.", ".", 0, {"", "x", ""}},
        {";", ";", 0, {"", ""}},
        {";", ";", KIV_SPLIT_SKIP_EMPTY, {}},
        {"", ";", KIV_SPLIT_SKIP_EMPTY | KIV_SPLIT_TRIM, {""}},
        {"  no separator  ", ";", KIV_SPLIT_TRIM, {"  no separator  "}},
        {"a;b", "", 0, {"a;b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " at " + c.separators + " flags " + std::to_string(c.flags));
        KivBasStringBase<char> text;
        ASSERT_EQ(KIV_OK, text.Assign(c.text));
        KivBasStringList parts;
        // An entry already in the list must be gone after the split.
        KivBasStringBase<char> stale;
        ASSERT_EQ(KIV_OK, stale.Assign("stale"));
        ASSERT_EQ(KIV_OK, parts.PushBack(stale));
        ASSERT_EQ(KIV_OK, KivBasSplitString(text, c.separators, std::strlen(c.separators), parts, c.flags));
        EXPECT_EQ(c.parts, ToVector(parts));
    }
}

TEST(KivBasStringList, ReadLines)
{
    const std::string endCode = std::to_string(KIV_E_END_OF_STREAM);
    const std::string lastCode = std::to_string(KIV_I_END_OF_STREAM);
    const struct {
        std::string text;
        // The last line arrives together with KIV_I_END_OF_STREAM. A final newline starts no
        // further line, so "a\nb\n" reads like "a\nb". A carriage return stays in the line.
        std::vector<std::string> reads;  // line and code of each read
    } cases[] = {
        {"a\nb", {"a 0", "b " + lastCode, "untouched " + endCode}},
        {"a\nb\n", {"a 0", "b " + lastCode, "untouched " + endCode}},
        {"", {"untouched " + endCode}},
        {"\n", {" " + lastCode, "untouched " + endCode}},
        {"x\r\n\ny", {"x\r 0", " 0", "y " + lastCode, "untouched " + endCode}},
        {std::string("n\0l\n", 4), {std::string("n\0l ", 4) + lastCode, "untouched " + endCode}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        KivBasStringStream stream(c.text.data(), c.text.size());
        std::vector<std::string> reads;
        int r;
        // KIV_I_END_OF_STREAM is not negative, so the loop reads once more after the last line and
        // ends on the error code.
        do {
            KivBasStringBase<char> line;
            // Shows in the recorded result whether a read that fails has left its target alone.
            ASSERT_EQ(KIV_OK, line.Assign("untouched"));
            r = stream.ReadLine(line);
            reads.push_back(std::string(line.GetValue(), line.GetSizeInElements()) + " " + std::to_string(r));
        } while (r >= 0);
        EXPECT_EQ(c.reads, reads);
    }
    KivBasStringStream terminated("one\ntwo");
    KivBasStringBase<char> line;
    EXPECT_EQ(KIV_OK, terminated.ReadLine(line));
    EXPECT_EQ(KIV_I_END_OF_STREAM, terminated.ReadLine(line));
    EXPECT_STREQ("two", line.GetValue());
    EXPECT_EQ(KIV_E_NOT_AVAILABLE, terminated.WriteLine("x", 1));
    EXPECT_EQ(KIV_E_NOT_AVAILABLE, terminated.Write("x", 1));
    // A null text behaves like an empty one.
    KivBasStringStream none(nullptr);
    EXPECT_EQ(KIV_E_END_OF_STREAM, none.ReadLine(line));
}

TEST(KivBasStringList, Pack)
{
    const struct {
        std::vector<std::string> items;
        int result;
        // Each item is followed by a NUL and the whole by one more: "a" and "bc" take 2 + 3 + 1 =
        // 6 bytes, and no items take 1. The first bad item decides the error, so an inner NUL in
        // the second wins over an empty third.
        std::string packed;
    } cases[] = {
        {{"a", "bc"}, KIV_OK, std::string("a\0bc\0\0", 6)},
        {{}, KIV_OK, std::string("\0", 1)},
        {{"10.0.0.1"}, KIV_OK, std::string("10.0.0.1\0\0", 10)},
        {{"a", ""}, KIV_E_EMPTY_ITEM, "before"},
        {{"a", std::string("b\0c", 3), ""}, KIV_E_ITEM_HAS_NUL, "before"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packed);
        KivBasStringList items;
        for (const std::string& item : c.items) {
            KivBasStringBase<char> text;
            ASSERT_EQ(KIV_OK, text.Assign(item.data(), item.size()));
            ASSERT_EQ(KIV_OK, items.PushBack(text));
        }
        KivBasStringBase<char> target;
        ASSERT_EQ(KIV_OK, target.Assign("before"));
        EXPECT_EQ(c.result, KivBasMakeMultiString(target, items));
        EXPECT_EQ(c.packed, std::string(target.GetValue(), target.GetSizeInElements()));
    }
}

}  // namespace
