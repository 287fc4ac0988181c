// The product's folder table under controlled environments. Each case runs in a
// child process, since the folders read the environment once per process.
#include "base/KivFolder.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "KivBasFsFileSystem_testing.h"

namespace {

using kivtest::RunInChild;
using kivtest::TempFolder;

// Variables every case sets or clears itself.
const char* const VARIABLES[] = {"KIV8INSTDIR", "KIVVDBDIR", "HOME", "TMPDIR"};

// Null and "" differ here: null removes the variable, "" sets it to an empty value. The tests
// expect the folders to treat both as missing.
struct Environment {
    const char* install = nullptr;  // null: unset
    const char* data = nullptr;
    const char* home = nullptr;
    const char* temp = nullptr;
};

// Handles all four variables on every call, so nothing inherited from the parent process or left
// by an earlier call remains.
void Apply(const Environment& environment)
{
    // Must stay in the order of VARIABLES, since the loop pairs the two arrays by index.
    const char* values[] = {environment.install, environment.data, environment.home, environment.temp};
    for (int i = 0; i < 4; ++i) {
        if (values[i] == nullptr) {
            unsetenv(VARIABLES[i]);
        } else {
            setenv(VARIABLES[i], values[i], 1);
        }
    }
}

// The folder's path, or "!" and the result code in hex on failure.
std::string Folder(int type, const char* name = nullptr)
{
    KivBasStringBase<char> path;
    // The type arrives as a plain int so that numbers outside the table, such as -1, can be tried
    // too.
    const int result = KivFolder::GetKivFolder(static_cast<KivFolder::KivFolderType>(type), path, name);
    if (KIV_FAILED(result)) {
        EXPECT_TRUE(path.IsEmpty());
        // Needs 10 bytes: the "!", eight hex digits and the terminator.
        char text[16];
        snprintf(text, sizeof(text), "!%08X", static_cast<unsigned int>(result));
        return text;
    }
    return std::string(path.GetValue(), path.GetSizeInElements());
}

// Result for a type that has no folder, whatever the environment holds.
const std::string NO_FOLDER = "!E0018E15";
// Result when the variable behind a folder's root is unset or empty.
const std::string VARIABLE_EMPTY = "!E0018E16";

TEST(KivFolder, TableUnderTheInstallationRootAndHome)
{
    RunInChild([] {
        Apply({"/opt/k", nullptr, "/home/u", nullptr});
        // The position is the folder type, 0 to 28, so an entry inserted or removed shifts every
        // later expectation. Types 0, 1 and 3 are bare roots and keep a trailing slash.
        const std::vector<std::string> expected = {
            "/opt/k/",           "/opt/k/",          "/home/u/.kiv9",     "/home/u/",
            "/tmp",              "/opt/k/var/data",  "/opt/k/doc",        "/tmp",
            NO_FOLDER,           NO_FOLDER,          "/opt/k/bin",        "/opt/k/etc",
            "/opt/k/etc/init.d", "/opt/k/lib",       "/opt/k/doc",        "/opt/k/man",
            "/opt/k/src",        "/opt/k/var/run",   "/opt/k/var/update", "/opt/k/var/data",
            "/opt/k/log",        "/home/u/.kiv9/log", "/opt/k/cfg",       "/home/u/.kiv9/cfg",
            "/home/u/.kiv9/vault", "/home/u/.kiv9/results", "/opt/k/var/antispam", "/opt/k/advert",
            NO_FOLDER,
        };
        for (int type = 0; type < static_cast<int>(expected.size()); ++type) {
            EXPECT_EQ(Folder(type), expected[static_cast<size_t>(type)]) << "type " << type;
        }
        EXPECT_EQ(Folder(-1), NO_FOLDER);
        // A name is appended after a single slash. For a type without a folder, the name does not
        // change the error.
        EXPECT_EQ(Folder(13, "libx.so"), "/opt/k/lib/libx.so");
        EXPECT_EQ(Folder(4, "spool"), "/tmp/spool");
        EXPECT_EQ(Folder(8, "x"), NO_FOLDER);
    });
}

TEST(KivFolder, DataFolderOverridesTheDataRootWhenItExists)
{
    TempFolder data;
    ASSERT_TRUE(data.Ok());
    RunInChild([&] {
        Apply({"/opt/k", data.Path().c_str(), "/home/u", nullptr});
        EXPECT_EQ(Folder(0), data.Path());
        EXPECT_EQ(Folder(1), data.Path());
        EXPECT_EQ(Folder(5), data.Path());
        EXPECT_EQ(Folder(5, "daily.vdb"), data / "daily.vdb");
        // Types 5 and 19 share the default /opt/k/var/data, but only type 5 follows the override.
        EXPECT_EQ(Folder(19), "/opt/k/var/data");
    });
    // A second child is needed because the first has already read its roots.
    RunInChild([&] {
        // A name inside the fresh temporary folder that nothing creates, so the override is set
        // but points nowhere and the defaults apply.
        const std::string missing = data / "missing";
        Apply({"/opt/k", missing.c_str(), "/home/u", nullptr});
        EXPECT_EQ(Folder(5), "/opt/k/var/data");
        EXPECT_EQ(Folder(0), "/opt/k/");
    });
}

TEST(KivFolder, TemporaryFolderComesFromTmpdirWhenItExists)
{
    TempFolder temp;
    ASSERT_TRUE(temp.Ok());
    RunInChild([&] {
        // Only TMPDIR is set, which shows that types 4 and 7 depend on no other root.
        Apply({nullptr, nullptr, nullptr, temp.Path().c_str()});
        EXPECT_EQ(Folder(4), temp.Path());
        EXPECT_EQ(Folder(7, "x"), temp / "x");
    });
    RunInChild([&] {
        const std::string missing = temp / "missing";
        Apply({nullptr, nullptr, nullptr, missing.c_str()});
        EXPECT_EQ(Folder(4), "/tmp");
        EXPECT_EQ(Folder(7), "/tmp");
    });
}

TEST(KivFolder, UnsetOrEmptyVariablesFailTheirFolders)
{
    RunInChild([] {
        Apply({nullptr, nullptr, "/home/u", nullptr});
        // These types lie under the installation root. With HOME set and the root missing they
        // must fail, while the home and temporary folders still resolve.
        for (int type : {0, 1, 5, 6, 10, 13, 17, 20, 26, 27}) {
            EXPECT_EQ(Folder(type), VARIABLE_EMPTY) << "type " << type;
        }
        EXPECT_EQ(Folder(2), "/home/u/.kiv9");
        EXPECT_EQ(Folder(4), "/tmp");
    });
    RunInChild([] {
        Apply({"", nullptr, nullptr, nullptr});
        EXPECT_EQ(Folder(13), VARIABLE_EMPTY);
        // These types lie under the home folder, which is unset in this child.
        for (int type : {2, 3, 21, 23, 24, 25}) {
            EXPECT_EQ(Folder(type), VARIABLE_EMPTY) << "type " << type;
        }
        // A type without a folder reports that error even when the variables are missing too.
        EXPECT_EQ(Folder(9), NO_FOLDER);
    });
}

TEST(KivFolder, InitializeTurnsAnEmptyFolderIntoAnError)
{
    RunInChild([] {
        Apply({"/opt/k", nullptr, nullptr, nullptr});
        KivBasStringBase<char> path;
        EXPECT_EQ(KivFolder::Initialize(KivBasPlatform::FOLDER_INSTALLATION, path), KIV_OK);
        // Initialize gives the root without the trailing slash that type 0 carries.
        EXPECT_STREQ(path.GetValue(), "/opt/k");
        // path still holds "/opt/k" from the call before, so the check after this one shows that a
        // failure clears it.
        EXPECT_EQ(KivFolder::Initialize(KivBasPlatform::FOLDER_HOME, path), KIV_E_FOLDER_VARIABLE_EMPTY);
        EXPECT_TRUE(path.IsEmpty());
    });
}

TEST(KivFolder, RelativeRootsAreTakenFromTheCurrentDirectory)
{
    TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    RunInChild([&] {
        // Must come before the first lookup, which is when the root is read. In the child it
        // leaves the parent's current directory alone.
        ASSERT_EQ(chdir(folder.Path().c_str()), 0);
        Apply({"inst", nullptr, "/home/u", nullptr});
        EXPECT_EQ(Folder(13), folder / "inst/lib");
    });
}

TEST(KivFolder, RootsAreReadOncePerProcess)
{
    RunInChild([] {
        Apply({"/opt/first", nullptr, "/home/first", nullptr});
        EXPECT_EQ(Folder(13), "/opt/first/lib");
        EXPECT_EQ(Folder(2), "/home/first/.kiv9");
        Apply({"/opt/second", nullptr, "/home/second", nullptr});
        EXPECT_EQ(Folder(13), "/opt/first/lib");
        // Type 0 was not asked for before the change, yet it follows the first root: the root is
        // kept, not just the finished paths.
        EXPECT_EQ(Folder(0), "/opt/first/");
        EXPECT_EQ(Folder(2), "/home/first/.kiv9");
    });
    RunInChild([] {
        // A failed first look caches nothing: the root is read once it is set.
        Apply({nullptr, nullptr, nullptr, nullptr});
        EXPECT_EQ(Folder(13), VARIABLE_EMPTY);
        Apply({"/opt/later", nullptr, nullptr, nullptr});
        EXPECT_EQ(Folder(13), "/opt/later/lib");
    });
}

TEST(KivFolder, ConcurrentFirstCallsAgree)
{
    RunInChild([] {
        // Set before any thread starts, because changing the environment while other threads read
        // it is a data race.
        Apply({"/opt/k", nullptr, "/home/u", nullptr});
        constexpr int THREADS = 8;
        // Each thread writes only to its own slot, so no lock is needed; the join makes the result
        // visible to the reader.
        struct Slot {
            pthread_t thread;
            std::string result;
        } slots[THREADS];
        for (Slot& slot : slots) {
            ASSERT_EQ(pthread_create(
                          &slot.thread, nullptr,
                          [](void* argument) -> void* {
                              Slot* own = static_cast<Slot*>(argument);
                              KivBasStringBase<char> path;
                              // A failed call leaves the result empty, which the comparison after
                              // the join reports from the main thread.
                              if (KivFolder::GetKivFolder(KivFolder::FolderRun, path, nullptr) == KIV_OK) {
                                  own->result.assign(path.GetValue(), path.GetSizeInElements());
                              }
                              return nullptr;
                          },
                          &slot),
                      0);
        }
        for (Slot& slot : slots) {
            ASSERT_EQ(pthread_join(slot.thread, nullptr), 0);
            EXPECT_EQ(slot.result, "/opt/k/var/run");
        }
    });
}

}  // namespace
