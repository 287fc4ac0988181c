// INI documents in memory: lookups, written forms of values, item and section
// changes, merging and appending with shared items, and the enumerators.
#include "base/daemon/KivBasIniFile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds INI documents through calls alone, without parsing text, and reads them back through
// lookups and enumerators. A document holds sections and a section holds items, passed around by
// shared pointers, so a change made through a pointer kept by the caller is seen by later lookups.
// The merge and append tests rest on this, as two documents can hold the same item. The small
// helpers turn library types into standard strings and report a failed step themselves, which
// keeps the expectations short.
std::string Text(const KivBasIniString& s)
{
    return std::string(s.GetValue(), s.GetSizeInElements());
}

// Values are added behind whatever out already holds, and an empty string still becomes an element
// of its own, which the list test needs.
void Strings(KivBasIniStringVector& out, const std::vector<std::string>& values)
{
    for (const std::string& v : values) {
        KivBasIniString s;
        EXPECT_EQ(s.Assign(v.c_str(), static_cast<unsigned int>(v.size())), KIV_OK);
        EXPECT_EQ(out.PushBack(s), KIV_OK);
    }
}

// The returned pointer refers to the section now held by the document, so a test can go on filling
// it after adding it.
KivBasIniFileSectionPointer AddSection(KivBasIniFile& file, const char* name)
{
    KivBasIniFileSectionPointer section;
    EXPECT_EQ(KivBasIniFileSection::Create(section, name), KIV_OK);
    EXPECT_EQ(file.AddSection(section), KIV_OK);
    return section;
}

// A missing key gives a marker and not an empty string, because an empty value is valid and has to
// stay distinguishable.
std::string ValueOf(const KivBasIniFile& file, const char* section, const char* key)
{
    KivBasIniFileItemPointer item;
    if (file.GetItem(item, section, key) < 0) {
        return "<missing>";
    }
    return Text(item->GetValueText());
}

std::vector<std::string> SectionNames(const KivBasIniFile& file)
{
    std::vector<std::string> names;
    KivBasAutoPointer<KivBasIniFile::SectionsEnumerator> e;
    EXPECT_EQ(file.GetSectionsEnumerator(e), KIV_OK);
    KivBasIniFileSectionPointer section;
    // The loop ends when GetValue finds no current section, not on the result of Reset or
    // MoveNext, since running out of items is no error for those. That result is checked in the
    // body only to catch real errors.
    for (int r = e->Reset(); e->GetValue(section) == KIV_OK; r = e->MoveNext()) {
        EXPECT_GE(r, 0);
        names.push_back(Text(section->GetName()));
    }
    return names;
}

TEST(IniFile, LookupsAreExactAndCaseSensitive)
{
    KivBasIniFile file;
    AddSection(file, "Logger");
    KivBasIniFileSectionPointer found;
    EXPECT_EQ(file.GetSection("logger", found), KIV_E_INI_NOT_FOUND);
    EXPECT_EQ(file.GetSection("Logger", found), KIV_OK);
    KivBasIniFileSectionPointer again;
    EXPECT_EQ(KivBasIniFileSection::Create(again, "Logger"), KIV_OK);
    // A second section of the same name is refused; it does not replace the first.
    EXPECT_EQ(file.AddSection(again), KIV_E_INI_SECTION_EXISTS);
}

TEST(IniFile, SectionsEnumerateInByteOrder)
{
    KivBasIniFile file;
    for (const char* name : {"b", "B", "a", "ab"}) {
        AddSection(file, name);
    }
    // 'B' is 0x42 and so comes before 'a', 0x61, and "a" comes before the longer "ab". The order
    // of adding plays no part.
    EXPECT_EQ(SectionNames(file), (std::vector<std::string>{"B", "a", "ab", "b"}));
}

TEST(IniFile, SetValueStoresTheWrittenForm)
{
    struct Case {
        const char* value;
        const char* written;
    };
    // A blank, tab, comma, semicolon or quote makes the written form quoted, and inner quotes get
    // a backslash. The backslash in c:\dir stays single inside its quotes, and an empty value is
    // written as nothing at all.
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"a b", "\"a b\""},
        {"a\tb", "\"a\tb\""},
        {"a,b", "\"a,b\""},
        {"a;b", "\"a;b\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"c:\\dir", "\"c:\\dir\""},
    };
    for (const Case& c : cases) {
        KivBasIniFileSection section;
        ASSERT_EQ(section.SetValue("k", c.value), KIV_OK);
        KivBasIniFileItemPointer item;
        ASSERT_EQ(section.GetItem("k", item), KIV_OK);
        EXPECT_EQ(Text(item->GetValueText()), c.written) << c.value;
        EXPECT_FALSE(item->IsList());
    }
}

TEST(IniFile, SetValueOnExistingItemKeepsCommentsAndEndsTheList)
{
    KivBasIniFileSection section;
    KivBasIniStringVector values;
    Strings(values, {"x", "y"});
    ASSERT_EQ(section.SetValueList("k", values), KIV_OK);
    KivBasIniFileItemPointer item;
    ASSERT_EQ(section.GetItem("k", item), KIV_OK);
    ASSERT_EQ(item->SetComment("above"), KIV_OK);
    ASSERT_EQ(item->SetEndOfLineComment("after"), KIV_OK);
    ASSERT_TRUE(item->IsList());
    // The item was fetched before this call and is not fetched again, so the checks below also
    // prove that SetValue changes the stored item in place. Only the value and the list flag
    // change.
    ASSERT_EQ(section.SetValue("k", "z"), KIV_OK);
    EXPECT_FALSE(item->IsList());
    EXPECT_EQ(Text(item->GetValueText()), "z");
    EXPECT_EQ(Text(item->GetComment()), "above");
    EXPECT_EQ(Text(item->GetEndOfLineComment()), "after");
}

TEST(IniFile, ValueListJoinsWrittenForms)
{
    KivBasIniFileSection section;
    KivBasIniStringVector values;
    Strings(values, {"one", "two words", ""});
    ASSERT_EQ(section.SetValueList("k", values), KIV_OK);
    KivBasIniFileItemPointer item;
    ASSERT_EQ(section.GetItem("k", item), KIV_OK);
    EXPECT_TRUE(item->IsList());
    // The written forms are joined by one blank each. The empty third value adds nothing after its
    // blank, hence the blank at the end, yet the stored list still counts three elements.
    EXPECT_EQ(Text(item->GetValueText()), "one \"two words\" ");
    EXPECT_EQ(item->GetValueList().GetSize(), 3u);
}

TEST(IniFile, GetItemWithDefault)
{
    KivBasIniFile file;
    KivBasIniFileSectionPointer section = AddSection(file, "s");
    KivBasIniFileItemPointer item;
    // The default produces an item for the caller only; the section does not gain the key, as
    // HasItem shows.
    ASSERT_EQ(file.GetItem(item, "s", "missing", "fallback"), KIV_OK);
    EXPECT_EQ(Text(item->GetValueText()), "fallback");
    EXPECT_FALSE(section->HasItem("missing"));
    EXPECT_EQ(file.GetItem(item, "s", "missing"), KIV_E_INI_NOT_FOUND);
    // A default stands in for a missing key, not for a missing section.
    EXPECT_EQ(file.GetItem(item, "nosection", "missing", "fallback"), KIV_E_INI_NOT_FOUND);
}

TEST(IniFile, AddSetAndRemoveItems)
{
    KivBasIniFileSection section;
    KivBasIniFileItemPointer first;
    KivBasIniFileItemPointer second;
    ASSERT_EQ(KivBasIniFileItem::Create(first, "k", "1", nullptr, nullptr), KIV_OK);
    ASSERT_EQ(KivBasIniFileItem::Create(second, "k", "2", nullptr, nullptr), KIV_OK);
    EXPECT_EQ(section.AddItem(first), KIV_OK);
    EXPECT_EQ(section.AddItem(second), KIV_E_INI_ITEM_EXISTS);
    KivBasIniFileItemPointer held;
    ASSERT_EQ(section.GetItem("k", held), KIV_OK);
    EXPECT_EQ(Text(held->GetValueText()), "1");
    // Where AddItem refuses a taken key and keeps the first item, SetItem puts the new one in its
    // place and says so with an informational code.
    EXPECT_EQ(section.SetItem(second), KIV_I_KEY_REPLACED);
    ASSERT_EQ(section.GetItem("k", held), KIV_OK);
    EXPECT_EQ(Text(held->GetValueText()), "2");
    // Removing what is not there counts as success, so callers need not look first; the same holds
    // for sections at the end of this test.
    EXPECT_EQ(section.RemoveItem("absent"), KIV_OK);
    EXPECT_EQ(section.RemoveItem(held), KIV_OK);
    EXPECT_FALSE(section.HasItem("k"));

    KivBasIniFile file;
    EXPECT_EQ(file.RemoveSection("absent"), KIV_OK);
}

TEST(IniFile, MergeGivesTheOtherDocumentPrecedenceAndSharesItems)
{
    KivBasIniFile target;
    KivBasIniFileSectionPointer a = AddSection(target, "A");
    ASSERT_EQ(a->SetComment("mine"), KIV_OK);
    ASSERT_EQ(a->SetValue("x", "1"), KIV_OK);
    ASSERT_EQ(a->SetValue("y", "2"), KIV_OK);

    KivBasIniFile source;
    KivBasIniFileSectionPointer otherA = AddSection(source, "A");
    ASSERT_EQ(otherA->SetComment("theirs"), KIV_OK);
    ASSERT_EQ(otherA->SetValue("y", "3"), KIV_OK);
    ASSERT_EQ(otherA->SetValue("z", "4"), KIV_OK);
    KivBasIniFileSectionPointer b = AddSection(source, "B");
    ASSERT_EQ(b->SetValue("w", "5"), KIV_OK);

    // Section A holds x=1 and y=2 here and y=3 and z=4 in the source, so the result is x=1, y=3,
    // z=4. Section B is new and arrives with its item.
    ASSERT_EQ(target.Merge(source), KIV_OK);
    EXPECT_EQ(SectionNames(target), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(ValueOf(target, "A", "x"), "1");
    EXPECT_EQ(ValueOf(target, "A", "y"), "3");
    EXPECT_EQ(ValueOf(target, "A", "z"), "4");
    EXPECT_EQ(ValueOf(target, "B", "w"), "5");
    KivBasIniFileSectionPointer merged;
    ASSERT_EQ(target.GetSection("A", merged), KIV_OK);
    // The source wins for items only; a section that already exists keeps its own comment.
    EXPECT_EQ(Text(merged->GetComment()), "mine");

    // Items are shared, sections are copies.
    ASSERT_EQ(otherA->SetValue("z", "changed"), KIV_OK);
    EXPECT_EQ(ValueOf(target, "A", "z"), "changed");
    // A new key goes into the source section's own collection, which the target does not share.
    ASSERT_EQ(otherA->SetValue("new", "n"), KIV_OK);
    EXPECT_EQ(ValueOf(target, "A", "new"), "<missing>");
}

TEST(IniFile, AppendStopsAtAnExistingSection)
{
    KivBasIniFile target;
    AddSection(target, "m");
    KivBasIniFile source;
    KivBasIniFileSectionPointer a = AddSection(source, "a");
    ASSERT_EQ(a->SetValue("k", "v"), KIV_OK);
    AddSection(source, "m");
    AddSection(source, "z");
    // Sections are taken in byte order: "a" is added, "m" collides and ends the run, and "z" is
    // not reached. Nothing is rolled back, so after this error the target may already have gained
    // sections.
    EXPECT_EQ(target.Append(source), KIV_E_INI_SECTION_EXISTS);
    EXPECT_EQ(SectionNames(target), (std::vector<std::string>{"a", "m"}));
    // Appended sections share their items with the source just as merged ones do.
    ASSERT_EQ(a->SetValue("k", "w"), KIV_OK);
    EXPECT_EQ(ValueOf(target, "a", "k"), "w");
}

TEST(IniFile, Enumerators)
{
    KivBasIniFile empty;
    KivBasAutoPointer<KivBasIniFile::SectionsEnumerator> sections;
    ASSERT_EQ(empty.GetSectionsEnumerator(sections), KIV_OK);
    KivBasIniFileSectionPointer section;
    EXPECT_EQ(sections->GetValue(section), KIV_E_NO_CURRENT_ITEM);
    EXPECT_EQ(sections->Reset(), KIV_I_NO_MORE_ITEMS);

    KivBasIniFileSection holder;
    KivBasAutoPointer<KivBasIniFileSection::ItemsEnumerator> items;
    ASSERT_EQ(holder.GetItemsEnumerator(items), KIV_OK);
    // For a section without items Reset returns KIV_OK, while the sections enumerator above
    // reports KIV_I_NO_MORE_ITEMS for an empty document. Callers therefore cannot rely on this
    // code to tell that a section is empty.
    EXPECT_EQ(items->Reset(), KIV_OK);
    ASSERT_EQ(holder.SetValue("a", "1"), KIV_OK);
    ASSERT_EQ(holder.SetValue("b", "2"), KIV_OK);
    ASSERT_EQ(holder.GetItemsEnumerator(items), KIV_OK);
    KivBasIniFileItemPointer item;
    // The enumerator was fetched again after the items were added, and it stands on the first one
    // without a call to Reset.
    ASSERT_EQ(items->GetValue(item), KIV_OK);
    EXPECT_EQ(Text(item->GetName()), "a");
    EXPECT_EQ(items->MoveNext(), KIV_OK);
    // Stepping past "b" leaves no current item, so GetValue fails until Reset returns to "a".
    EXPECT_EQ(items->MoveNext(), KIV_I_NO_MORE_ITEMS);
    EXPECT_EQ(items->GetValue(item), KIV_E_NO_CURRENT_ITEM);
    EXPECT_EQ(items->Reset(), KIV_OK);
    ASSERT_EQ(items->GetValue(item), KIV_OK);
    EXPECT_EQ(Text(item->GetName()), "a");
}

TEST(IniFile, ReplaceAll)
{
    struct Case {
        const char* text;
        const char* find;
        const char* replacement;
        unsigned int start;
        const char* expected;
    };
    // The search goes on behind the inserted text; otherwise replacing "a" with "aa" would never
    // end. Starting at 1 in "abab" skips the match at 0 and replaces the one at 2, which gives
    // "abc". An empty search text changes nothing.
    const Case cases[] = {
        {"a\"b\"", "\"", "\\\"", 0, "a\\\"b\\\""},
        {"aaa", "a", "aa", 0, "aaaaaa"},
        {"xyz", "q", "r", 0, "xyz"},
        {"abab", "ab", "", 0, ""},
        {"abab", "ab", "c", 1, "abc"},
        {"abc", "", "z", 0, "abc"},
    };
    for (const Case& c : cases) {
        KivBasIniString text;
        ASSERT_EQ(text.Assign(c.text), KIV_OK);
        EXPECT_EQ(KivBasStringReplaceAll(text, c.find, c.replacement, c.start), KIV_OK);
        EXPECT_EQ(Text(text), c.expected) << c.text << " / " << c.find;
    }
}

}  // namespace
