// Lock files: one record per locked file and process, its in-process state
// machine (waiters, holders, hand-over of the flock) and the flock calls.
#include "base/daemon/KivBasSyncUnixLockFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "base/KivBasTime.h"

namespace detail {

namespace {

using Registry = KivBasModuleSingleton<ModuleFileLockData>;

// Grants the lock in two stages: a request first wins the record's in-process state under the
// record mutex, then one thread calls flock for the whole process. Open finds or creates the
// record in the registry and counts a reference; a request takes a free state, joins the current
// readers or queues on an event; a release keeps, passes on or drops the flock. Threads share one
// descriptor, on which a second flock call would convert the lock instead of waiting, so the state
// alone keeps them apart. The registry mutex guards the map and the reference counts.
int ErrnoCode(int value)
{
    return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, value);
}

// A time limit on the monotonic clock; -1 means none.
class Deadline {
public:
    explicit Deadline(int timeoutMs) : m_timeout(timeoutMs), m_start(KivGetTimestamp()) {}
    bool Unlimited() const { return m_timeout < 0; }
    // Milliseconds left (-1 without a limit), 0 once the limit has passed.
    int Remaining() const
    {
        if (Unlimited()) {
            return -1;
        }
        // Unsigned subtraction stays right when the timestamp wraps: from 0xFFFFFFF0 to 0x10 is 32
        // ms, which leaves 68 of a limit of 100.
        const unsigned int elapsed = KivGetTimestamp() - m_start;
        return elapsed >= static_cast<unsigned int>(m_timeout) ? 0 : m_timeout - static_cast<int>(elapsed);
    }

private:
    int m_timeout;
    unsigned int m_start;
};

int TryFlock(FileLockRecord& record, bool exclusive, bool blocking)
{
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | (blocking ? 0 : LOCK_NB);
    int r;
    do {
        r = flock(record.descriptor, operation);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
        return KIV_OK;
    }
    if (errno == EWOULDBLOCK) {
        return KIV_E_LOCK_WOULD_BLOCK;
    }
    if (errno == EOPNOTSUPP || errno == EINVAL) {
        return KIV_E_LOCK_NOT_SUPPORTED;
    }
    return ErrnoCode(errno);
}

// flock has no time limit of its own, so a limited wait polls with LOCK_NB. The attempt comes
// before the limit test, so a timeout of 0 still tries once; with 12 ms left and exact sleeps the
// pauses are 5, 5 and 2.
int TimedFlock(FileLockRecord& record, const Deadline& deadline, bool exclusive)
{
    if (deadline.Unlimited()) {
        return TryFlock(record, exclusive, true);
    }
    for (;;) {
        const int r = TryFlock(record, exclusive, false);
        if (r != KIV_E_LOCK_WOULD_BLOCK) {
            return r;
        }
        const int remaining = deadline.Remaining();
        if (remaining == 0) {
            return KIV_W_TIMEOUT;
        }
        const int s = KivSleep(remaining < KIV_LOCK_FILE_POLL_MS ? remaining : KIV_LOCK_FILE_POLL_MS);
        if (s < 0) {
            return s;
        }
    }
}

void Unflock(FileLockRecord& record)
{
    flock(record.descriptor, LOCK_UN);
}

// Leaves the record to a woken waiter, who takes the flock itself: a held
// flock of the state heldState is dropped first. False when the state is
// neither that nor Free (someone else is already taking or holding it).
bool HandOverToWaiter(FileLockRecord& record, int heldState)
{
    if (record.state == heldState) {
        Unflock(record);
    } else if (record.state != FileLockRecord::Free) {
        return false;
    }
    record.state = FileLockRecord::Released;
    return true;
}

// Gives the lock up (record mutex held): an exclusive waiter goes first and
// inherits a held LOCK_EX; then shared waiters; otherwise the flock goes.
void ReleaseInternal(FileLockRecord& record)
{
    if (record.exclusiveWaiters > 0) {
        if (record.state == FileLockRecord::Exclusive) {
            // LOCK_EX stays on the descriptor, so no other process gets in between; the new state
            // tells the waiter that it needs no flock call.
            record.state = FileLockRecord::ExclusivePassed;
            record.exclusiveEvent.Set();
        } else if (HandOverToWaiter(record, FileLockRecord::Shared)) {
            record.exclusiveEvent.Set();
        }
    } else if (record.sharedWaiters > 0) {
        if (HandOverToWaiter(record, FileLockRecord::Exclusive)) {
            record.sharedEvent.Set();
        }
    } else if (record.state == FileLockRecord::Shared || record.state == FileLockRecord::Exclusive) {
        Unflock(record);
        record.state = FileLockRecord::Free;
    }
}

// Takes the flock for a request that won the in-process state (mutex held on
// entry and on return, released around the flock).
int TakeFlock(FileLockRecord& record, const Deadline& deadline, bool exclusive)
{
    // The flock may take long, and with the mutex held other threads could neither queue nor give
    // up at their own time limit. The state set by the caller keeps them from calling flock
    // meanwhile.
    record.mutex.Release();
    const int r = TimedFlock(record, deadline, exclusive);
    record.mutex.Acquire(-1);
    if (r < 0) {
        // Threads may have queued during the attempt. Freeing the state alone would leave them
        // asleep, so ReleaseInternal wakes one to try for itself.
        record.state = FileLockRecord::Free;
        ReleaseInternal(record);
        return r;
    }
    if (!exclusive) {
        record.sharedHolders += 1;
        record.state = FileLockRecord::Shared;
        // The event lets one waiter through per Set, so readers wake each other in a chain: each
        // one that joins sets the event again while others are still counted.
        if (record.sharedWaiters > 0) {
            record.sharedEvent.Set();
        }
    }
    return KIV_OK;
}

int Acquire(FileLockRecord& record, int timeoutMs, bool exclusive)
{
    if (exclusive && !record.exclusiveAllowed) {
        return KIV_E_ACCESS_DENIED;
    }
    const Deadline deadline(timeoutMs);
    int r = record.mutex.Acquire(-1);
    if (r < 0) {
        return r;
    }
    if (record.state == FileLockRecord::Free) {
        // Claimed before TakeFlock drops the mutex, so later requests queue. A reader uses
        // SharedPending because others may not join until LOCK_SH is really held.
        record.state = exclusive ? FileLockRecord::Exclusive : FileLockRecord::SharedPending;
        r = TakeFlock(record, deadline, exclusive);
        record.mutex.Release();
        return r;
    }
    // Readers share a held LOCK_SH at once unless a writer is queued (which
    // would otherwise never get its turn).
    if (!exclusive && record.state == FileLockRecord::Shared && record.exclusiveWaiters == 0) {
        record.sharedHolders += 1;
        record.mutex.Release();
        return KIV_OK;
    }
    // A wake-up is only a hint and the state decides: a stale signal leads to another wait with
    // the time left, while a waiter whose time ran out still takes a lock passed to it, which
    // would otherwise stay with nobody.
    for (;;) {
        KivBasSyncEvent& event = exclusive ? record.exclusiveEvent : record.sharedEvent;
        int& waiters = exclusive ? record.exclusiveWaiters : record.sharedWaiters;
        waiters += 1;
        record.mutex.Release();
        const int waited = event.InternalWait(deadline.Remaining());
        record.mutex.Acquire(-1);
        waiters -= 1;
        if (exclusive && record.state == FileLockRecord::ExclusivePassed) {
            record.state = FileLockRecord::Exclusive;
            record.mutex.Release();
            return KIV_OK;
        }
        if (!exclusive && record.state == FileLockRecord::Shared) {
            record.sharedHolders += 1;
            if (record.sharedWaiters > 0) {
                record.sharedEvent.Set();
            }
            record.mutex.Release();
            return KIV_OK;
        }
        if (record.state == FileLockRecord::Released) {
            record.state = exclusive ? FileLockRecord::Exclusive : FileLockRecord::SharedPending;
            r = TakeFlock(record, deadline, exclusive);
            record.mutex.Release();
            return r;
        }
        if (waited != KIV_OK) {
            record.mutex.Release();
            return waited < 0 ? waited : KIV_W_TIMEOUT;
        }
    }
}

void Release(FileLockRecord& record, bool exclusive)
{
    record.mutex.Acquire(-1);
    if (exclusive) {
        ReleaseInternal(record);
    } else {
        record.sharedHolders -= 1;
        // The flock stays while readers remain or a shared waiter can take over. With two holders
        // and only a writer queued, the first release leaves 1 and keeps the flock; the second
        // reaches 0 and lets ReleaseInternal serve the writer.
        if (record.sharedHolders == 0 && record.sharedWaiters == 0) {
            ReleaseInternal(record);
        } else {
            record.sharedEvent.Set();
        }
    }
    record.mutex.Release();
}

}  // namespace

FileLockRecord::~FileLockRecord()
{
    if (descriptor != -1) {
        close(descriptor);
    }
}

int FileLockRecord::Initialize(int fd, const FileLockRecordId& recordId, bool allowExclusive)
{
    // Stored before the steps that can fail, so deleting a half-built record closes the file;
    // OpenInternal relies on this and does not close fd itself after a failure here.
    descriptor = fd;
    id = recordId;
    exclusiveAllowed = allowExclusive;
    int r = mutex.Create(false);
    if (r >= 0) {
        r = sharedEvent.Create(KivBasSyncEvent::AutoReset, false);
    }
    if (r >= 0 && allowExclusive) {
        r = exclusiveEvent.Create(KivBasSyncEvent::AutoReset, false);
    }
    return r < 0 ? r : KIV_OK;
}

}  // namespace detail

KivBasSyncUnixLockFile::~KivBasSyncUnixLockFile()
{
    Close();
}

int KivBasSyncUnixLockFile::Open(const char* path, bool)
{
    return OpenInternal(path, false, nullptr);
}

int KivBasSyncUnixLockFile::Open(const char* path, KivBasSecurityDescriptor* descriptor, bool)
{
    return OpenInternal(path, true, descriptor);
}

int KivBasSyncUnixLockFile::OpenInternal(const char* path, bool create, KivBasSecurityDescriptor* descriptor)
{
    using detail::FileLockRecord;
    using detail::FileLockRecordId;
    if (path == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    if (m_record != nullptr) {
        Close();
    }
    if (m_registry == nullptr) {
        m_registry = new (std::nothrow) detail::ModuleFileLockDataPointer(detail::Registry::GetInstanceSmPtr());
        if (m_registry == nullptr || m_registry->IsEmpty()) {
            delete m_registry;
            m_registry = nullptr;
            return KIV_E_OUT_OF_MEMORY;
        }
    }
    detail::ModuleFileLockData& data = *m_registry->Get();
    if (data.mutexResult < 0) {
        return data.mutexResult;
    }
    int r = data.mutex.Acquire(-1);
    if (r < 0) {
        return r;
    }
    FileLockRecord* record = nullptr;
    struct stat st;
    // Finds a known file without opening it. lstat does not follow a symbolic link, while the
    // stored ids come from the opened file, so a link is matched only by the lookup after fstat. A
    // missing file is left to open, which creates it or reports ENOENT.
    if (lstat(path, &st) == 0) {
        FileLockRecord** found = data.records.FindValue(FileLockRecordId{st.st_dev, st.st_ino});
        record = found != nullptr ? *found : nullptr;
    } else if (errno != ENOENT) {
        r = detail::ErrnoCode(errno);
    }
    if (record == nullptr && r >= 0) {
        // The mask applies to the mode as for every file the base runtime
        // creates; it is read from the kernel, never changed.
        const mode_t mode = descriptor != nullptr ? descriptor->GetUnixAccessPermissions() : 0666;
        const int fd = open(path, O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), create ? mode : 0);
        if (fd < 0) {
            r = detail::ErrnoCode(errno);
        } else if (fstat(fd, &st) != 0) {
            r = detail::ErrnoCode(errno);
            close(fd);
        } else {
            const FileLockRecordId id{st.st_dev, st.st_ino};
            // The path may be a link, or may name another file since lstat. A second record for
            // one inode would let the process block on its own flock.
            FileLockRecord** found = data.records.FindValue(id);
            if (found != nullptr) {
                close(fd);
                record = *found;
            } else {
                record = new (std::nothrow) FileLockRecord;
                if (record == nullptr) {
                    close(fd);
                    r = KIV_E_OUT_OF_MEMORY;
                } else {
                    r = record->Initialize(fd, id, true);
                    if (r >= 0) {
                        r = data.records.Insert(id, record);
                    }
                    if (r < 0) {
                        delete record;
                        record = nullptr;
                    }
                }
            }
        }
    }
    if (record != nullptr) {
        // Counted with the registry mutex still held, so that a Close in another thread cannot
        // delete the record after the lookup.
        record->references += 1;
        m_record = record;
        r = KIV_OK;
    }
    data.mutex.Release();
    return r;
}

int KivBasSyncUnixLockFile::AcquireExclusive(int timeoutMs)
{
    return AcquireInternal(timeoutMs, true);
}

int KivBasSyncUnixLockFile::AcquireShared(int timeoutMs)
{
    return AcquireInternal(timeoutMs, false);
}

int KivBasSyncUnixLockFile::AcquireInternal(int timeoutMs, bool exclusive)
{
    if (m_record == nullptr) {
        return KIV_E_INVALID_HANDLE;
    }
    const int r = detail::Acquire(*m_record, timeoutMs, exclusive);
    if (r == KIV_OK) {
        // The mode is kept because the release must undo the same kind: a shared lock lowers
        // sharedHolders, an exclusive one does not.
        m_locked = true;
        m_exclusive = exclusive;
    }
    return r;
}

int KivBasSyncUnixLockFile::Release()
{
    // Releasing what is not held would corrupt the counts shared with the
    // other objects on the same file.
    if (m_record == nullptr || !m_locked) {
        return KIV_OK;
    }
    detail::Release(*m_record, m_exclusive);
    m_locked = false;
    return KIV_OK;
}

void KivBasSyncUnixLockFile::Close()
{
    if (m_record != nullptr) {
        // Comes before the reference is dropped, since the last reference deletes the record
        // together with the mutex that the release needs.
        Release();
        detail::ModuleFileLockData& data = *m_registry->Get();
        data.mutex.Acquire(-1);
        m_record->references -= 1;
        if (m_record->references == 0) {
            // Removed and deleted under one hold of the registry mutex, so a concurrent Open finds
            // either a live record or no entry.
            data.records.Remove(m_record->id);
            delete m_record;
        }
        data.mutex.Release();
        m_record = nullptr;
    }
    // Comes last because the registry mutex was reached through this pointer. It also frees a
    // pointer left by an Open that got no record.
    delete m_registry;
    m_registry = nullptr;
}
