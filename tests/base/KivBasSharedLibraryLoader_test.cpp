// Shared-library loader: loading, finding and unloading the stand-in modules,
// with the library's presence in the process checked through the dynamic loader.
#include "base/KivBasSharedLibraryLoader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "base/KivBasResult.h"

namespace {

const std::string kConfiguration = std::string(KIV_PLATFORM_MODULE_DIR) + "/libkivcfg.so";
const std::string kLanguage = std::string(KIV_PLATFORM_MODULE_DIR) + "/libkivlng.so";

// Whether the process has the library loaded, asked without loading it.
bool IsLoaded(const std::string& path)
{
    void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

TEST(KivBasSharedLibraryLoader, NullAndMissingPaths)
{
    KivBasSharedLibraryLoader loader;
    void* volatile address = nullptr;
    // The failed load of the constructor is what AttachTo reports.
    EXPECT_EQ(loader.AttachTo("GetKivObject", &address), KIV_E_INVALID_ARG);
    EXPECT_EQ(loader.Load(nullptr), KIV_E_INVALID_ARG);
    EXPECT_EQ(loader.AttachTo("GetKivObject", &address), KIV_E_INVALID_ARG);

    EXPECT_EQ(loader.Load("/nonexistent/libkivcfg.so"), KIV_E_FILE_NOT_FOUND);
    EXPECT_EQ(loader.AttachTo("GetKivObject", &address), KIV_E_FILE_NOT_FOUND);
    EXPECT_EQ(address, nullptr);
    EXPECT_EQ(loader.Unload(), KIV_OK);
}

TEST(KivBasSharedLibraryLoader, LoadAttachUnload)
{
    ASSERT_FALSE(IsLoaded(kConfiguration));
    KivBasSharedLibraryLoader loader(kConfiguration.c_str());
    EXPECT_TRUE(IsLoaded(kConfiguration));

    void* volatile address = nullptr;
    EXPECT_EQ(loader.AttachTo("GetKivObject", &address), KIV_OK);
    EXPECT_NE(address, nullptr);
    EXPECT_EQ(loader.AttachTo("GetKivObject", nullptr), KIV_OK);
    int sentinel = 0;
    void* volatile untouched = &sentinel;
    EXPECT_EQ(loader.AttachTo("NoSuchEntryPoint", &untouched), KIV_E_FILE_NOT_FOUND);
    EXPECT_EQ(loader.AttachTo(nullptr, &untouched), KIV_E_INVALID_ARG);
    EXPECT_EQ(untouched, &sentinel);

    EXPECT_EQ(loader.Unload(), KIV_OK);
    EXPECT_FALSE(IsLoaded(kConfiguration));
    EXPECT_EQ(loader.Unload(), KIV_OK);
    // Nothing loaded: not a search of the whole process.
    EXPECT_EQ(loader.AttachTo("GetKivObject", &untouched), KIV_E_INVALID_HANDLE);
    EXPECT_EQ(loader.AttachTo("dlopen", &untouched), KIV_E_INVALID_HANDLE);
    EXPECT_EQ(untouched, &sentinel);
}

TEST(KivBasSharedLibraryLoader, LoadReplacesTheLibrary)
{
    KivBasSharedLibraryLoader loader(kConfiguration.c_str());
    // The same library again stays loaded throughout and needs one Unload.
    EXPECT_EQ(loader.Load(kConfiguration.c_str()), KIV_OK);
    EXPECT_TRUE(IsLoaded(kConfiguration));

    EXPECT_EQ(loader.Load(kLanguage.c_str()), KIV_OK);
    EXPECT_FALSE(IsLoaded(kConfiguration));
    EXPECT_TRUE(IsLoaded(kLanguage));

    // A failed load keeps the library but makes AttachTo report the failure.
    EXPECT_EQ(loader.Load("/nonexistent/libkivcfg.so"), KIV_E_FILE_NOT_FOUND);
    EXPECT_TRUE(IsLoaded(kLanguage));
    EXPECT_EQ(loader.AttachTo("GetKivObject", nullptr), KIV_E_FILE_NOT_FOUND);
    EXPECT_EQ(loader.Load(kLanguage.c_str()), KIV_OK);
    EXPECT_EQ(loader.AttachTo("GetKivObject", nullptr), KIV_OK);

    EXPECT_EQ(loader.Unload(), KIV_OK);
    EXPECT_FALSE(IsLoaded(kLanguage));
}

TEST(KivBasSharedLibraryLoader, DestructorUnloads)
{
    {
        KivBasSharedLibraryLoader loader(kLanguage.c_str());
        EXPECT_TRUE(IsLoaded(kLanguage));
    }
    EXPECT_FALSE(IsLoaded(kLanguage));
}

TEST(KivBasSharedLibraryLoader, BrokenModules)
{
    // Every symbol is resolved at load time: a missing one fails the load.
    KivBasSharedLibraryLoader unresolved(KIV_TEST_MODULE_UNRESOLVED);
    EXPECT_EQ(unresolved.AttachTo("GetKivObject", nullptr), KIV_E_FILE_NOT_FOUND);
    EXPECT_FALSE(IsLoaded(KIV_TEST_MODULE_UNRESOLVED));

    KivBasSharedLibraryLoader withoutEntry(KIV_TEST_MODULE_WITHOUT_ENTRY);
    EXPECT_EQ(withoutEntry.AttachTo("KivTestModuleWithoutEntryPoint", nullptr), KIV_OK);
    EXPECT_EQ(withoutEntry.AttachTo("GetKivObject", nullptr), KIV_E_FILE_NOT_FOUND);
}

}  // namespace
