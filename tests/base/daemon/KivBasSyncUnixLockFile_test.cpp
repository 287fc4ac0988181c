// Lock files against real flock holders in other processes (flock(1)) and
// between objects and threads of this process.
#include "base/daemon/KivBasSyncUnixLockFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "../support/KivTestChild.h"
#include "../support/KivTestTempFolder.h"

namespace {

// flock(1) holding the file in another process until its input closes; the
// read that then fails still ends it well.
class FlockHolder {
public:
    FlockHolder(const std::string& path, const char* mode)
        : m_program({"flock", mode, path, "sh", "-c", "echo locked; read line; exit 0"})
    {
    }
    // Blocks until the shell reports "locked". flock starts the shell only once it has the lock,
    // so after a true result the file is certainly locked.
    bool Holds() { return m_program.Started() && m_program.ReadLine() == "locked"; }

private:
    kivtest::Program m_program;
};

// Exit status of a non-blocking flock(1) try from another process: 0 when it
// got the lock, 1 when the file is locked against it.
int TryFromOtherProcess(const std::string& path, const char* mode)
{
    // "true" ends at once, so a lock that the probe did get is given back before this function
    // returns.
    kivtest::Program probe({"flock", "-n", mode, path, "true"});
    return probe.Wait();
}

// Each test gets a temporary folder of its own, so no lock file is shared between tests.
class LockFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.Ok()); }
    std::string Path(const char* name = "a.lock") const { return m_folder / name; }

    kivtest::TempFolder m_folder;
};

TEST_F(LockFileTest, ExclusiveHolderInOtherProcessTimesOut)
{
    KivBasSyncUnixLockFile lock;
    // This form of Open creates the file if it is missing; the one with two arguments fails
    // instead. The file is opened before the other process locks it, as opening takes no lock.
    ASSERT_EQ(lock.Open(Path().c_str(), nullptr, true), KIV_OK);
    FlockHolder holder(Path(), "-x");
    ASSERT_TRUE(holder.Holds());
    // A limit of 0 means a single try without waiting. The timeout is a warning code and not an
    // error.
    EXPECT_EQ(lock.AcquireExclusive(0), KIV_W_TIMEOUT);
    EXPECT_EQ(lock.AcquireShared(0), KIV_W_TIMEOUT);
    // A short limit polls and then gives up as well.
    EXPECT_EQ(lock.AcquireExclusive(20), KIV_W_TIMEOUT);
}

TEST_F(LockFileTest, SharedHoldersCoexistAcrossProcesses)
{
    KivBasSyncUnixLockFile lock;
    ASSERT_EQ(lock.Open(Path().c_str(), nullptr, true), KIV_OK);
    FlockHolder holder(Path(), "-s");
    ASSERT_TRUE(holder.Holds());
    EXPECT_EQ(lock.AcquireShared(0), KIV_OK);
    EXPECT_EQ(TryFromOtherProcess(Path(), "-s"), 0);
    // Two shared holders are in the way now, this process and the other one, and either is enough
    // to refuse an exclusive lock.
    EXPECT_EQ(TryFromOtherProcess(Path(), "-x"), 1);
    EXPECT_EQ(lock.Release(), KIV_OK);
}

TEST_F(LockFileTest, OtherProcessesSeeExclusiveLockUntilRelease)
{
    KivBasSyncUnixLockFile lock;
    ASSERT_EQ(lock.Open(Path().c_str(), nullptr, true), KIV_OK);
    ASSERT_EQ(lock.AcquireExclusive(-1), KIV_OK);
    // Even a shared try from outside fails, which tells an exclusive lock from a shared one.
    EXPECT_EQ(TryFromOtherProcess(Path(), "-s"), 1);
    EXPECT_EQ(lock.Release(), KIV_OK);
    EXPECT_EQ(TryFromOtherProcess(Path(), "-x"), 0);
}

TEST_F(LockFileTest, ObjectsOfOneProcessShareOneRecord)
{
    // A hard link reaches the same record: device and inode are the key.
    KivBasSyncUnixLockFile first;
    KivBasSyncUnixLockFile second;
    KivBasSyncUnixLockFile viaLink;
    ASSERT_EQ(first.Open(Path().c_str(), nullptr, true), KIV_OK);
    // The link needs an existing file, so it can be made only after the first Open has created
    // one.
    ASSERT_EQ(link(Path().c_str(), Path("b.lock").c_str()), 0);
    ASSERT_EQ(second.Open(Path().c_str(), true), KIV_OK);
    ASSERT_EQ(viaLink.Open(Path("b.lock").c_str(), true), KIV_OK);

    ASSERT_EQ(first.AcquireExclusive(0), KIV_OK);
    // The objects exclude each other inside one process just as two processes would, with no wait
    // at a limit of 0.
    EXPECT_EQ(second.AcquireExclusive(0), KIV_W_TIMEOUT);
    EXPECT_EQ(viaLink.AcquireShared(0), KIV_W_TIMEOUT);
    EXPECT_EQ(first.Release(), KIV_OK);
    // The lock was free again after the release, and it can be taken under the other name.
    EXPECT_EQ(viaLink.AcquireExclusive(0), KIV_OK);
    EXPECT_EQ(viaLink.Release(), KIV_OK);
}

TEST_F(LockFileTest, SharedHoldersOfOneProcessCoexist)
{
    KivBasSyncUnixLockFile first;
    KivBasSyncUnixLockFile second;
    ASSERT_EQ(first.Open(Path().c_str(), nullptr, true), KIV_OK);
    ASSERT_EQ(second.Open(Path().c_str(), nullptr, true), KIV_OK);
    ASSERT_EQ(first.AcquireShared(0), KIV_OK);
    EXPECT_EQ(second.AcquireShared(0), KIV_OK);
    // A shared holder cannot go over to exclusive while another object still reads.
    EXPECT_EQ(first.AcquireExclusive(0), KIV_W_TIMEOUT);
    EXPECT_EQ(first.Release(), KIV_OK);
    // One reader left: the flock stays.
    EXPECT_EQ(TryFromOtherProcess(Path(), "-x"), 1);
    EXPECT_EQ(second.Release(), KIV_OK);
    EXPECT_EQ(TryFromOtherProcess(Path(), "-x"), 0);
}

TEST_F(LockFileTest, ReleaseWithoutHoldingChangesNothing)
{
    KivBasSyncUnixLockFile holder;
    KivBasSyncUnixLockFile idle;
    ASSERT_EQ(holder.Open(Path().c_str(), nullptr, true), KIV_OK);
    ASSERT_EQ(idle.Open(Path().c_str(), nullptr, true), KIV_OK);
    ASSERT_EQ(holder.AcquireShared(0), KIV_OK);
    // The idle object shares the file's record with the holder, so a release that did not check
    // who holds the lock would take away the holder's. Calling it twice would show a reader count
    // that drops below its true value.
    EXPECT_EQ(idle.Release(), KIV_OK);
    EXPECT_EQ(idle.Release(), KIV_OK);
    EXPECT_EQ(TryFromOtherProcess(Path(), "-x"), 1);
    EXPECT_EQ(holder.Release(), KIV_OK);
    // A second release by the former holder is accepted as well and finds nothing to give back.
    EXPECT_EQ(holder.Release(), KIV_OK);
    EXPECT_EQ(TryFromOtherProcess(Path(), "-x"), 0);
}

TEST_F(LockFileTest, ExclusiveLockPassesToWaitingThread)
{
    KivBasSyncUnixLockFile first;
    KivBasSyncUnixLockFile second;
    ASSERT_EQ(first.Open(Path().c_str(), nullptr, true), KIV_OK);
    ASSERT_EQ(second.Open(Path().c_str(), nullptr, true), KIV_OK);
    ASSERT_EQ(first.AcquireExclusive(-1), KIV_OK);
    std::atomic<int> waited{1};
    std::thread waiter([&] { waited = second.AcquireExclusive(-1); });
    // The waiter may not have reached its call yet or may be waiting already; in both orders the
    // second object ends up as the holder, so the test needs no delay.
    EXPECT_EQ(first.Release(), KIV_OK);
    waiter.join();
    EXPECT_EQ(waited.load(), KIV_OK);
    // The lock has moved to the second object, and other processes are still kept out, even from
    // sharing.
    EXPECT_EQ(TryFromOtherProcess(Path(), "-s"), 1);
    EXPECT_EQ(second.Release(), KIV_OK);
    EXPECT_EQ(TryFromOtherProcess(Path(), "-x"), 0);
}

// No Release is called here; the end of the block destroys the object, and that alone must free
// the file for others.
TEST_F(LockFileTest, ClosingTheHolderReleasesTheFlock)
{
    {
        KivBasSyncUnixLockFile lock;
        ASSERT_EQ(lock.Open(Path().c_str(), nullptr, true), KIV_OK);
        ASSERT_EQ(lock.AcquireExclusive(-1), KIV_OK);
        EXPECT_EQ(TryFromOtherProcess(Path(), "-x"), 1);
    }
    EXPECT_EQ(TryFromOtherProcess(Path(), "-x"), 0);
    // A new object after the last one closed starts from a fresh record.
    KivBasSyncUnixLockFile again;
    ASSERT_EQ(again.Open(Path().c_str(), true), KIV_OK);
    EXPECT_EQ(again.AcquireExclusive(0), KIV_OK);
}

TEST_F(LockFileTest, OpenWithoutCreationOfMissingFile)
{
    KivBasSyncUnixLockFile lock;
    // The system's ENOENT is carried inside the error code, so a caller can tell a missing file
    // from other failures.
    EXPECT_EQ(lock.Open(Path().c_str(), true), KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOENT));
    EXPECT_FALSE(lock.IsOpen());
    // Without an open file the call is refused as an error at once and not reported as a timeout.
    EXPECT_EQ(lock.AcquireExclusive(0), KIV_E_INVALID_HANDLE);
}

TEST_F(LockFileTest, CreationKeepsTheProcessMask)
{
    const std::string path = Path();
    // The mask belongs to the whole process, so it is changed in a child and the other tests keep
    // theirs.
    kivtest::RunInChild([&] {
        umask(027);
        KivBasSyncUnixLockFile lock;
        ASSERT_EQ(lock.Open(path.c_str(), nullptr, true), KIV_OK);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // 0640 is what the mask 027 leaves of 0666: the group loses write and others lose
        // everything.
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        // umask returns the previous mask while it sets a new one. Getting 027 back shows that
        // Open left the process's mask as it was.
        EXPECT_EQ(umask(0), 027u);
    });
}

}  // namespace
