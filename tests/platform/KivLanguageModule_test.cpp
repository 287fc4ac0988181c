// The language-module stand-in as the TCP daemon uses it: initialised from a
// folder that must exist, translating detection names from the folder's
// translations file (a name without one stays as it is), released at the end.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/KivBasSharedLibraryLoader.h"
#include "base/KivObjectFactory.h"
#include "base/daemon/IKivLanguageModule.h"
#include "support/KivTestTempFolder.h"

namespace {

// Gives each test its own folder and a module object that is not yet initialised, because the
// tests first decide what the folder holds and then call InitializeFromFolder themselves.
class Language : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.Ok());
        void* volatile entryPoint = nullptr;
        ASSERT_EQ(library.AttachTo(KIV_OBJECT_FACTORY_ENTRY_POINT, &entryPoint), KIV_OK);
        void* object = nullptr;
        ASSERT_EQ(reinterpret_cast<KivGetKivObjectFunction>(entryPoint)(KIV_IID_LANGUAGE_1, &object), KIV_OK);
        module = static_cast<IKivLanguageModule*>(object);
        ASSERT_NE(module, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp stopped at a failed assertion, and the module may then
        // still be null.
        if (module != nullptr) {
            EXPECT_EQ(module->Release(), KIV_OK);
        }
    }

    // Has to come before InitializeFromFolder, which already refuses a malformed file. A line is
    // the detection name, a tab and the translation.
    void WriteTranslations(const std::string& content) const
    {
        std::ofstream file(folder / "detection-names.txt", std::ios::trunc);
        file << content;
    }
    std::string Translate(const char* name) const
    {
        KivBasStringBase<char> text;
        EXPECT_EQ(module->TranslateDetectionName(name, text), KIV_OK) << name;
        return text.GetValue();
    }

    kivtest::TempFolder folder;
    KivBasSharedLibraryLoader library{(std::string(KIV_PLATFORM_MODULE_DIR) + "/libkivlng.so").c_str()};
    // Released in TearDown, before the members are destroyed, so the library is still there for
    // that call.
    IKivLanguageModule* module = nullptr;
};

TEST_F(Language, TranslatesFromTheFolderAndKeepsOtherNames)
{
    // The blank line must be skipped, and a translation may hold spaces and brackets.
    WriteTranslations("EICAR_Test_File\tEICAR test file\n\nWorm.X\tthe X worm (variant b)\n");
    ASSERT_EQ(module->InitializeFromFolder(folder.Path().c_str(), 0, 1), KIV_OK);
    EXPECT_EQ(Translate("EICAR_Test_File"), "EICAR test file");
    EXPECT_EQ(Translate("Worm.X"), "the X worm (variant b)");
    EXPECT_EQ(Translate("Worm.Y"), "Worm.Y");
    // An empty name is valid and gives an empty text, whereas a null name is refused.
    EXPECT_EQ(Translate(""), "");
}

TEST_F(Language, AFolderWithoutTranslationsKeepsEveryName)
{
    // Only the folder has to exist; a missing translations file is no error.
    ASSERT_EQ(module->InitializeFromFolder(folder.Path().c_str(), 0, 1), KIV_OK);
    EXPECT_EQ(Translate("EICAR_Test_File"), "EICAR_Test_File");
}

TEST_F(Language, RefusesWhatItCannotUse)
{
    // Four reasons to refuse: a line without a tab, a missing folder, a path that is a file, and a
    // null path.
    WriteTranslations("no tab here\n");
    EXPECT_LT(module->InitializeFromFolder(folder.Path().c_str(), 0, 1), 0);
    EXPECT_LT(module->InitializeFromFolder((folder / "missing").c_str(), 0, 1), 0);
    EXPECT_LT(module->InitializeFromFolder((folder / "detection-names.txt").c_str(), 0, 1), 0);
    EXPECT_LT(module->InitializeFromFolder(nullptr, 0, 1), 0);
    // A refused folder leaves the module without translations.
    EXPECT_EQ(Translate("EICAR_Test_File"), "EICAR_Test_File");
    KivBasStringBase<char> text;
    EXPECT_LT(module->TranslateDetectionName(nullptr, text), 0);
}

}  // namespace
