// Store paths: the items a path splits into, the paths refused as malformed,
// normal form, and the split of a path's last item.
#include "base/comm/KivBasCommAssociativeMemory.h"
#include "base/comm/KivBasCommPathParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using detail::KivBasCommPathParser;

// Parse and Normalize run on the same path and must agree on the result, so a path cannot be
// refused by one and accepted by the other.
TEST(KivBasCommPathParser, ItemsAndRefusedPaths)
{
    struct Case {
        const char* path;
        int result;
        std::vector<std::string> items;  // after the root item
    };
    const Case cases[] = {
        {"", KIV_OK, {}},
        {"/a", KIV_OK, {"a"}},
        {"/a/b", KIV_OK, {"a", "b"}},
        {"/a//b", KIV_OK, {"a", "", "b"}},  // an empty inner item stays
        {"/Components/AntiSpam/WorkChannel", KIV_OK, {"Components", "AntiSpam", "WorkChannel"}},
        {"/..", KIV_OK, {".."}},        // dots mean nothing
        {"/ a ", KIV_OK, {" a "}},      // nothing is trimmed
        {"a", KIV_E_INVALID_ITEM_PATH, {}},
        {"a/b", KIV_E_INVALID_ITEM_PATH, {}},
        {"/", KIV_E_INVALID_ITEM_PATH, {}},
        {"/a/", KIV_E_INVALID_ITEM_PATH, {}},
        {"//", KIV_E_INVALID_ITEM_PATH, {}},
        {"/Components/", KIV_E_INVALID_ITEM_PATH, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        KivBasStringBase<char> path;
        ASSERT_EQ(path.Assign(c.path), KIV_OK);
        KivBasCommPathParser parser;
        ASSERT_EQ(parser.Parse(path), c.result);
        KivBasStringBase<char> normal;
        // A marker: Normalize must leave its output alone when it refuses the path, which is
        // checked just below.
        ASSERT_EQ(normal.Assign("unchanged"), KIV_OK);
        EXPECT_EQ(KivBasCommPathParser::Normalize(path, normal), c.result);
        if (c.result != KIV_OK) {
            EXPECT_STREQ(normal.GetValue(), "unchanged");
            continue;
        }
        // The root counts as an item with an empty name, so "/a/b" has three items and "" has one.
        ASSERT_EQ(parser.GetItemCount(), c.items.size() + 1);
        EXPECT_STREQ(parser.GetItem(0).GetValue(), "");
        for (size_t i = 0; i < c.items.size(); ++i)
            EXPECT_EQ(parser.GetItem(static_cast<unsigned int>(i + 1)).GetValue(), c.items[i]);
        EXPECT_STREQ(normal.GetValue(), c.path);  // a path that parses is normal
        KivBasStringBase<char> parent;
        // The index names the last item to keep, so the parent ends at count minus 2: for "/a/b"
        // that is 1 and gives "/a". The root alone has a count of 1, where the subtraction would
        // go below zero, so index 0 is used.
        ASSERT_EQ(parser.GetPath(parser.GetItemCount() > 1 ? parser.GetItemCount() - 2 : 0, parent), KIV_OK);
        const std::string whole(c.path);
        // The expected parent is the text before the last slash, which for "/a//b" is "/a/" with
        // the empty item kept.
        EXPECT_EQ(parent.GetValue(), c.items.empty() ? "" : whole.substr(0, whole.rfind('/')));
    }
}

// The call cuts the path in place and hands the last item out through name. When it refuses the
// path, both strings must stay as they were.
TEST(KivBasCommPathParser, SeparateLastItemName)
{
    struct Case {
        const char* path;
        int result;
        const char* rest;
        const char* name;
    };
    const Case cases[] = {
        {"/Components/TcpDaemon", KIV_OK, "/Components", "TcpDaemon"},
        {"/Components", KIV_OK, "", "Components"},
        {"/a//b", KIV_OK, "/a/", "b"},
        {"Components", KIV_E_INVALID_ITEM_PATH, "Components", "old"},
        {"", KIV_E_INVALID_ITEM_PATH, "", "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        KivBasStringBase<char> path;
        KivBasStringBase<char> name;
        ASSERT_EQ(path.Assign(c.path), KIV_OK);
        // Shows whether a refused call touched the name; the rows with an error expect "old" back.
        ASSERT_EQ(name.Assign("old"), KIV_OK);
        EXPECT_EQ(KivBasCommAssociativeMemory::SeparateLastItemName(path, name), c.result);
        EXPECT_STREQ(path.GetValue(), c.rest);
        EXPECT_STREQ(name.GetValue(), c.name);
    }
}

}  // namespace
