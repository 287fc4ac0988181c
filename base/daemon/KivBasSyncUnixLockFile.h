// KivBasSyncUnixLockFile: a reader/writer lock shared between processes by
// flock(2) on a lock file and between the threads of one process by one record
// per file (device and inode), so the process never blocks on its own flock.
#pragma once

#include "base/KivBasMap.h"
#include "base/KivBasModuleSingleton.h"
#include "base/KivBasResult.h"
#include "base/KivBasSecurityDescriptor.h"
#include "base/KivBasSyncEvent.h"
#include "base/KivBasSyncMutex.h"

// flock would block (internal: turned into waiting).
constexpr int KIV_E_LOCK_WOULD_BLOCK = detail::KivOwn(0xE0010072u);
// The file system does not support flock.
constexpr int KIV_E_LOCK_NOT_SUPPORTED = detail::KivOwn(0xE0010055u);

namespace detail {

// Polling step of a flock wait with a time limit.
constexpr int KIV_LOCK_FILE_POLL_MS = 5;

struct FileLockRecordId {
    unsigned long long device = 0;
    unsigned long long inode = 0;

    bool operator<(const FileLockRecordId& other) const
    {
        return device != other.device ? device < other.device : inode < other.inode;
    }
    bool operator==(const FileLockRecordId& other) const
    {
        return device == other.device && inode == other.inode;
    }
};

// The lock state of one file within this process; shared by every lock-file
// object of the process that names the file.
struct FileLockRecord {
    enum State : int {
        Shared = 0,           // LOCK_SH held for sharedHolders threads
        Exclusive = 1,        // one thread takes or holds LOCK_EX
        Free = 2,             // no flock held
        Released = 3,         // given up; a woken waiter takes the flock itself
        SharedPending = 4,    // one thread takes LOCK_SH; other shared requests wait
        ExclusivePassed = 5,  // LOCK_EX left held for a woken exclusive waiter
    };

    int descriptor = -1;
    FileLockRecordId id;
    int exclusiveWaiters = 0;
    int sharedWaiters = 0;
    int sharedHolders = 0;
    int state = Free;
    KivBasSyncMutex mutex;
    KivBasSyncEvent sharedEvent;
    KivBasSyncEvent exclusiveEvent;
    bool exclusiveAllowed = false;
    int references = 0;

    ~FileLockRecord();
    // Takes ownership of descriptor and creates the mutex and both events.
    int Initialize(int fd, const FileLockRecordId& recordId, bool allowExclusive);
};

// The process-wide registry of records.
struct ModuleFileLockData {
    ModuleFileLockData() { mutexResult = mutex.Create(false); }
    KivBasMap<FileLockRecordId, FileLockRecord*> records;
    KivBasSyncMutex mutex;
    int mutexResult;
};

using ModuleFileLockDataPointer = KivBasSingletonSmartPointer<ModuleFileLockData>;

}  // namespace detail

class KivBasSyncUnixLockFile {
public:
    KivBasSyncUnixLockFile() = default;
    virtual ~KivBasSyncUnixLockFile();
    KivBasSyncUnixLockFile(const KivBasSyncUnixLockFile&) = delete;
    KivBasSyncUnixLockFile& operator=(const KivBasSyncUnixLockFile&) = delete;

    // Opens an existing lock file read-only (a missing file gives the code of
    // ENOENT). The value argument has no effect.
    int Open(const char* path, bool value);
    // Opens the lock file, creating it when missing: with the descriptor's
    // permission bits, else 0666; the process's file-creation mask applies and
    // is never changed.
    int Open(const char* path, KivBasSecurityDescriptor* descriptor, bool value);

    // timeoutMs -1 waits without limit; 0, KIV_W_TIMEOUT or another code.
    int AcquireExclusive(int timeoutMs);
    int AcquireShared(int timeoutMs);
    // Gives up the held lock; an object that holds none changes nothing. 0.
    int Release();

    bool IsOpen() const { return m_record != nullptr; }
    // Releases a held lock and drops this object's share of the record.
    void Close();

private:
    int OpenInternal(const char* path, bool create, KivBasSecurityDescriptor* descriptor);
    int AcquireInternal(int timeoutMs, bool exclusive);

    detail::ModuleFileLockDataPointer* m_registry = nullptr;
    detail::FileLockRecord* m_record = nullptr;
    bool m_locked = false;
    bool m_exclusive = false;
};
