// The configuration-manager stand-in with its loader: values written by the
// python3 loader from readable text, read back through the module by root and
// key id; absent values, values of another kind and unreadable ones give a
// negative result; the shipped demo values hold everything the TCP daemon
// reads. KIV8INSTDIR and the folder cache are process-wide, so every case runs
// in a child process of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <fstream>
#include <string>
#include <vector>

#include "base/KivBasSharedLibraryLoader.h"
#include "base/KivObjectFactory.h"
#include "base/daemon/IKivConfigManager.h"
#include "support/KivTestChild.h"
#include "support/KivTestPython.h"
#include "support/KivTestTempFolder.h"

namespace {

using kivtest::RunInChild;

// A fresh installation folder that KIV8INSTDIR names, with the loader's runs.
class Installation {
public:
    // Sets KIV8INSTDIR for the whole process, the 1 replacing an inherited value. An Installation
    // therefore has to exist before the Manager that reads from it, and a second one in the same
    // process would redirect the first.
    Installation()
    {
        EXPECT_TRUE(m_folder.Ok());
        setenv("KIV8INSTDIR", m_folder.Path().c_str(), 1);
    }
    // The constructor does not create this folder, so after a refused text its absence proves that
    // the loader wrote nothing.
    std::string Cfg() const { return m_folder / "cfg"; }

    // Runs the loader on the lines; its exit status.
    int Load(const std::vector<std::string>& lines, std::string& output) const
    {
        // The loader's messages name this file, and the bad-text cases search its output for
        // "values.txt:2:", so a new name must be changed there too.
        const std::string text = m_folder / "values.txt";
        std::ofstream file(text, std::ios::trunc);
        for (const std::string& line : lines)
            file << line << '\n';
        // Flushes the buffered lines before the loader's process opens the file; without it the
        // loader could see an empty or cut text.
        file.close();
        return LoadFile(text, output);
    }
    // Gives the script the text's path and the installation folder as its two arguments. The cases
    // rely on exit status 0 for a loaded text and 2 for a refused one.
    int LoadFile(const std::string& text, std::string& output) const
    {
        return kivtest::RunPythonScript(KIV_PYTHON3, KIV_CONFIG_LOADER, {text, m_folder.Path()}, output);
    }
    // Goes round the loader, so that a case can store rows which the loader itself would refuse.
    void WriteStored(const std::string& name, const std::string& content) const
    {
        // The result is not looked at, because the folder may be there already from an earlier
        // call.
        mkdir(Cfg().c_str(), 0700);
        std::ofstream file(Cfg() + "/" + name, std::ios::trunc);
        file << content;
    }

private:
    kivtest::TempFolder m_folder;
};

// The module's manager, as the factory hands it out.
class Manager {
public:
    Manager() : m_library((std::string(KIV_PLATFORM_MODULE_DIR) + "/libkivcfg.so").c_str())
    {
        void* volatile entryPoint = nullptr;
        // EXPECT rather than ASSERT, since a fatal assertion returns from its function and cannot
        // be used in a constructor. The code goes on after a failure, which is why entryPoint
        // starts as null and is tested before the call.
        EXPECT_EQ(m_library.AttachTo(KIV_OBJECT_FACTORY_ENTRY_POINT, &entryPoint), KIV_OK);
        void* object = nullptr;
        if (entryPoint != nullptr) {
            EXPECT_EQ(reinterpret_cast<KivGetKivObjectFunction>(entryPoint)(KIV_IID_CONFIGURATION_1, &object), KIV_OK);
        }
        // The factory hands out an untyped pointer, so the cast is right only for the interface id
        // requested above. After a failed call the pointer is still null, and Open then returns
        // null too.
        m_manager = static_cast<IKivConfigManager*>(object);
    }
    // A destructor's body runs before the members are destroyed, so the manager is deleted while
    // m_library still exists. Sections from Open are declared after the Manager in the cases and
    // so go even earlier.
    ~Manager() { delete m_manager; }

    // The newest version of the root's instance 0; null when it does not open.
    std::unique_ptr<IKivConfig> Open(unsigned int root)
    {
        // The interface gives the section back as a raw pointer. Open passes its ownership to the
        // caller through the unique_ptr.
        IKivConfig* section = nullptr;
        if (m_manager == nullptr || KIV_FAILED(m_manager->OpenRoot(root, 0, section)))
            return nullptr;
        return std::unique_ptr<IKivConfig>(section);
    }

private:
    KivBasSharedLibraryLoader m_library;
    IKivConfigManager* m_manager = nullptr;
};

// Copies the list into standard strings so that a case can compare it with one EXPECT_EQ. A failed
// read is recorded as a test failure with the id, and the list comes back empty.
std::vector<std::string> List(IKivConfig& section, unsigned int id)
{
    KivBasVector<KivBasStringBase<char>> values;
    std::vector<std::string> list;
    EXPECT_EQ(section.GetStringList(id, values), KIV_OK) << id;
    for (unsigned int i = 0; i < values.GetSize(); ++i)
        list.emplace_back(values[i].GetValue());
    return list;
}

// Every read of the id but the one of kind (all four for "") fails with a
// negative result.
void ExpectNoValue(IKivConfig& section, unsigned int id, const char* kind)
{
    // These only give the reads somewhere to write; their contents after a failed read are not
    // checked.
    bool flag = false;
    int number = 0;
    KivBasStringBase<char> text;
    KivBasVector<KivBasStringBase<char>> list;
    // A kind that matches skips its own getter. With "int", for example, GetBool, GetString and
    // GetStringList must fail while GetInt is not called; "" matches none of the names, so all
    // four run. The results must be below zero, so a positive code would not pass as a failure.
    if (std::string(kind) != "bool") {
        EXPECT_LT(section.GetBool(id, flag), 0) << std::hex << id;
    }
    if (std::string(kind) != "int") {
        EXPECT_LT(section.GetInt(id, number), 0) << std::hex << id;
    }
    if (std::string(kind) != "string") {
        EXPECT_LT(section.GetString(id, text), 0) << std::hex << id;
    }
    if (std::string(kind) != "list") {
        EXPECT_LT(section.GetStringList(id, list), 0) << std::hex << id;
    }
}

TEST(KivConfigurationModule, LoaderRoundTrip)
{
    RunInChild([] {
        Installation installation;
        std::string output;
        // A line holds the root, the key id, the kind, a name and then the value. The reads below
        // use only the root and the key id. The comment line and the empty line must be skipped,
        // or the load would not end with 0.
        ASSERT_EQ(installation.Load({"# two roots",
                                     "0x00000A01 0x1 bool on yes",
                                     "0x00000A01 0x2 bool off no",
                                     "0x00000A01 0x3 int low -2147483648",
                                     "0x00000A01 0x4 int high 2147483647",
                                     "0x00000A01 0x5 string spaced \"two  words\"",
                                     "0x00000A01 0x6 string empty \"\"",
                                     "0x00000A01 0x7 list ports 25 \"\" 0x1A -1 abc \"\"",
                                     "0x00000A01 0x8 list none",
                                     "",
                                     "0x00000A02 0xFFFFFFFF string other 'second root'"},
                                    output),
                  0)
            << output;
        Manager manager;
        std::unique_ptr<IKivConfig> first = manager.Open(0xA01);
        std::unique_ptr<IKivConfig> second = manager.Open(0xA02);
        // Both sections stay open side by side, so the reads below also show that the roots do not
        // mix.
        ASSERT_TRUE(first && second);
        bool flag = false;
        EXPECT_EQ(first->GetBool(0x1, flag), KIV_OK);
        EXPECT_TRUE(flag);
        // The flag is still true from the read before, so a GetBool that returned KIV_OK without
        // writing would be noticed.
        EXPECT_EQ(first->GetBool(0x2, flag), KIV_OK);
        EXPECT_FALSE(flag);
        int number = 0;
        // The two ends of the int range have to survive the way through text. One step further,
        // 2147483648, is among the texts the loader refuses.
        EXPECT_EQ(first->GetInt(0x3, number), KIV_OK);
        EXPECT_EQ(number, INT_MIN);
        EXPECT_EQ(first->GetInt(0x4, number), KIV_OK);
        EXPECT_EQ(number, INT_MAX);
        KivBasStringBase<char> text;
        EXPECT_EQ(first->GetString(0x5, text), KIV_OK);
        // Quotes keep both inner spaces; splitting at blanks and joining again would leave one.
        EXPECT_STREQ(text.GetValue(), "two  words");
        // An empty string is a stored value and reads with KIV_OK, unlike an absent key. It also
        // has to replace the text left by the read before.
        EXPECT_EQ(first->GetString(0x6, text), KIV_OK);
        EXPECT_STREQ(text.GetValue(), "");
        // Items stay text, so 0x1A and -1 are not turned into numbers, and empty items count, even
        // the one at the end.
        EXPECT_EQ(List(*first, 0x7), (std::vector<std::string>{"25", "", "0x1A", "-1", "abc", ""}));
        // A list without items is present and empty, which List accepts only with KIV_OK; the
        // absent id 0x99 below has to fail instead.
        EXPECT_EQ(List(*first, 0x8), std::vector<std::string>{});
        // The largest 32-bit key id, which a signed conversion on the way would spoil. The value
        // also shows that single quotes work like double ones.
        EXPECT_EQ(second->GetString(0xFFFFFFFF, text), KIV_OK);
        EXPECT_STREQ(text.GetValue(), "second root");

        // Absent here (though present in the other root), and of another kind.
        ExpectNoValue(*second, 0x5, "");
        ExpectNoValue(*first, 0x99, "");
        ExpectNoValue(*first, 0x1, "bool");
        ExpectNoValue(*first, 0x3, "int");
        ExpectNoValue(*first, 0x5, "string");
        ExpectNoValue(*first, 0x7, "list");
        // A root that was never loaded holds nothing.
        std::unique_ptr<IKivConfig> none = manager.Open(0xA03);
        // Opening succeeds even for such a root; the absence shows only when a value is read.
        ASSERT_TRUE(none);
        ExpectNoValue(*none, 0x1, "");
    });
}

TEST(KivConfigurationModule, LoaderWritesNothingFromABadText)
{
    // Each text breaks one rule: an unknown bool word, letters after a number, an int one above
    // INT_MAX, a hexadecimal int, an unquoted second word, an unknown kind, a missing value, a
    // root wider than 32 bits, an open quote, key 0x1 used again after the good line, missing
    // fields, and a root that is no number.
    const char* const bad[] = {
        "0xA01 0x2 bool b maybe",          "0xA01 0x2 int i 12abc",        "0xA01 0x2 int i 2147483648",
        "0xA01 0x2 int i 0x10",            "0xA01 0x2 string s two words", "0xA01 0x2 number n 1",
        "0xA01 0x2 bool b",                "0x1FFFFFFFF 0x2 bool b yes",   "0xA01 0x2 string s \"open",
        "0xA01 0x1 bool again yes",        "0xA01 0x2",                    "root 0x2 bool b yes",
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        // One child for each text gives every one a fresh installation folder, so the check for a
        // missing cfg folder cannot be upset by another text.
        RunInChild([line] {
            Installation installation;
            std::string output;
            // The good line before the bad one is not written either.
            EXPECT_EQ(installation.Load({"0xA01 0x1 bool good yes", line}, output), 2) << output;
            // The bad text is the second line of the file, and the message has to point to it.
            EXPECT_NE(output.find("values.txt:2:"), std::string::npos) << output;
            struct stat status;
            EXPECT_NE(stat(installation.Cfg().c_str(), &status), 0);
        });
    }
}

TEST(KivConfigurationModule, StoredValuesThatCannotBeRead)
{
    RunInChild([] {
        Installation installation;
        // The file name starts with the root 0xA01 as eight lower-case hex digits. Tabs separate
        // the fields of a row, with the key id first, the kind third and the value last. The rows
        // hold an unknown bool word, trailing letters, a number too large for an int, an empty
        // number and a bool with two values.
        installation.WriteStored("00000a01-0-1.cfg", "1\t1\tbool\tb\tmaybe\n"
                                                      "2\t1\tint\ti\t12abc\n"
                                                      "3\t1\tint\ti\t99999999999\n"
                                                      "4\t1\tint\ti\t\n"
                                                      "5\t1\tbool\tb\tyes\tno\n");
        Manager manager;
        std::unique_ptr<IKivConfig> section = manager.Open(0xA01);
        // Bad rows do not keep the root from opening; each one fails only when its value is read.
        ASSERT_TRUE(section);
        bool flag = false;
        int number = 0;
        EXPECT_LT(section->GetBool(1, flag), 0);
        EXPECT_LT(section->GetInt(2, number), 0);
        EXPECT_LT(section->GetInt(3, number), 0);
        EXPECT_LT(section->GetInt(4, number), 0);
        EXPECT_LT(section->GetBool(5, flag), 0);
    });
}

// Every value the TCP daemon reads, and the update root's proxy mode that
// the anti-spam engine reads, by root, key and kind.
TEST(KivConfigurationModule, DemoValuesHoldWhatTheTcpDaemonReads)
{
    struct Row {
        unsigned int root;
        unsigned int key;
        const char* kind;
    };
    constexpr unsigned int own = 0xEA684119;
    // The kind picks the getter in the loop below. When the daemon reads a new key, its row
    // belongs here and its value in the demo configuration.
    const Row rows[] = {
        {own, 0xF293C63D, "bool"},   {own, 0xAF241238, "string"}, {own, 0x69C281F2, "string"},
        {own, 0x09942554, "int"},    {own, 0xDC3805B4, "int"},    {own, 0x2B22DDB9, "int"},
        {own, 0xC0A49A25, "int"},    {own, 0x6111B48F, "int"},    {own, 0x232B082B, "int"},
        {own, 0x12ECD4EE, "bool"},   {own, 0x098DFA14, "bool"},   {own, 0xA2126E92, "string"},
        {own, 0x4F5B00EB, "string"}, {own, 0xD490502C, "int"},    {own, 0x5487F293, "int"},
        {own, 0xC3541AF8, "int"},    {own, 0xB38146D4, "bool"},   {own, 0x1E132A33, "string"},
        {own, 0xFDA335DB, "int"},    {own, 0x623988C2, "int"},    {own, 0xD4D8F062, "int"},
        {own, 0x026D3B04, "string"}, {own, 0xEC2D71F2, "bool"},   {own, 0xE910C18D, "string"},
        {own, 0x0BF9A07B, "bool"},   {own, 0x0B75EF35, "int"},    {own, 0xDA416E6D, "int"},
        {own, 0xEAB8A2FC, "string"}, {own, 0x02A442A3, "string"}, {own, 0x01C0447A, "bool"},
        {own, 0x5A9E6E3A, "string"}, {own, 0x00992FC8, "bool"},   {own, 0x4355E116, "string"},
        {own, 0x1A1B8E73, "int"},    {own, 0x2F120E11, "string"}, {own, 0x9ADE210A, "int"},
        {own, 0x623F491C, "string"}, {own, 0x7B0A04A9, "int"},    {own, 0x0FB1AC17, "string"},
        {own, 0x67432E73, "bool"},   {own, 0x82EA279F, "list"},   {own, 0xE83ECD47, "list"},
        {own, 0x19BF9829, "list"},   {0x54803B52, 0xAF92EA16, "int"}, {0x251D5630, 0xCEF54436, "bool"},
        {0x98253578, 0x643E0034, "int"},
    };
    RunInChild([&rows] {
        Installation installation;
        std::string output;
        ASSERT_EQ(installation.LoadFile(KIV_DEMO_CONFIGURATION, output), 0) << output;
        Manager manager;
        for (const Row& row : rows) {
            SCOPED_TRACE(testing::Message() << std::hex << row.root << " " << row.key);
            std::unique_ptr<IKivConfig> section = manager.Open(row.root);
            // A fatal failure leaves the child's function, so the rows after this one are not
            // checked.
            ASSERT_TRUE(section);
            const std::string kind = row.kind;
            bool flag = false;
            int number = 0;
            KivBasStringBase<char> text;
            KivBasVector<KivBasStringBase<char>> list;
            // Whatever is not "bool", "int" or "string" is read as a list, so a misspelt kind in
            // the table would end up there.
            const int result = kind == "bool"  ? section->GetBool(row.key, flag)
                               : kind == "int" ? section->GetInt(row.key, number)
                               : kind == "string" ? section->GetString(row.key, text)
                                                  : section->GetStringList(row.key, list);
            // Only the result counts: a demo value may change freely as long as its key and kind
            // stay.
            EXPECT_EQ(result, KIV_OK);
        }
    });
}

}  // namespace
