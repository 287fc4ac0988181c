// Helpers of the logging and INI tests: whole files read and written, INI
// items set and read back, a "%msg" layout with optional header and footer,
// and a log event with a message.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/daemon/KivBasIniFile.h"
#include "base/daemon/KivBasLogLayout.h"

namespace kivtest {

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Anything at the path, a dangling link included.
inline bool PathExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Stores key = value (the text as it is) in the section, replacing an item.
inline void SetItem(KivBasIniFileSection& section, const char* key, const char* value)
{
    KivBasIniFileItemPointer item;
    ASSERT_EQ(KivBasIniFileItem::Create(item, key, value, nullptr, nullptr), KIV_OK);
    section.SetItem(item);
}

inline std::string ItemValue(const KivBasIniFileSection& section, const char* key)
{
    KivBasIniFileItemPointer item;
    return section.GetItem(key, item) < 0 ? "<missing>" : std::string(item->GetValueText().GetValue());
}

// A custom layout with the pattern, and a header and footer when given.
class PatternLayout {
public:
    explicit PatternLayout(const char* pattern = "%msg", const char* header = nullptr, const char* footer = nullptr)
    {
        KivBasIniFileSection section;
        SetItem(section, "LayoutType", "Custom");
        SetItem(section, "Format", pattern);
        if (header != nullptr) {
            SetItem(section, "Header", header);
        }
        if (footer != nullptr) {
            SetItem(section, "Footer", footer);
        }
        EXPECT_EQ(layout.Initialize("pattern"), KIV_OK);
        EXPECT_EQ(layout.LoadConfiguration(section), KIV_OK);
    }
    KivBasLogCustomLayout layout;
};

inline void MakeMessageEvent(KivBasLogEvent& event, const std::string& message, int level)
{
    EXPECT_EQ(event.message.Assign(message.c_str()), KIV_OK);
    event.level = level;
}

}  // namespace kivtest
