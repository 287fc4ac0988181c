// File appenders: file settings shared by both, the plain file appender, and
// the rolling appender's size check, lock-file coordination and roll-over.
#include "base/daemon/KivBasLogFileAppender.h"

#include <cstring>

#include "base/KivBasFormat.h"
#include "base/KivBasFsFileSystem.h"
#include "base/KivBasNumberText.h"
#include "base/KivBasPath.h"
#include "base/daemon/KivBasLogVocabulary.h"

namespace {

// Writes log lines to files opened for appending, which the owner may write and everyone may read.
// Both appenders share the settings and WriteLine of the base. The rolling one also measures the
// file before each event; at the limit it closes the target, takes a lock file shared with other
// processes, measures again, renames the backups and reopens. Its Append relies on the appender
// lock that WriteText holds, and loading a configuration expects the target to be closed.
constexpr unsigned int kSizeDigits = 15;
constexpr unsigned int kFilesCountDigits = 7;

// An optional '-', then hexadecimal after "0x" or "0X", else decimal; the
// whole text must be digits.
int ParseSignedSize(const KivBasStringBase<char>& text, long long& value)
{
    const char* p = text.GetValue();
    // The sign is taken off first because the conversion yields an unsigned number: "-0x10" gives
    // the magnitude 16 and the value -16. A lone "-" is refused below.
    const bool negative = *p == '-';
    if (negative) {
        ++p;
    }
    if (*p == '\0') {
        return KIV_E_INVALID_ARG;
    }
    unsigned long long magnitude = 0;
    const char* stop = nullptr;
    const int r = KivBasConvertString2Number(KivCodePageDefault, magnitude, p, KIV_STRING_NPOS, 0, &stop);
    if (r < 0) {
        return r;
    }
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return KIV_OK;
}

int ParseFilesCount(const KivBasStringBase<char>& text, unsigned int& value)
{
    if (text.IsEmpty()) {
        return KIV_E_INVALID_ARG;
    }
    unsigned long long parsed = 0;
    const char* stop = nullptr;
    const int r = KivBasConvertString2Number(KivCodePageDefault, parsed, text.GetValue(), KIV_STRING_NPOS, 10, &stop);
    if (r < 0) {
        return r;
    }
    // The caller's value is written only after this check, so a refused count leaves it as it was.
    if (parsed > KIV_LOG_MAX_FILES_COUNT) {
        return KIV_E_INVALID_ARG;
    }
    value = static_cast<unsigned int>(parsed);
    return KIV_OK;
}

int AddNumberItem(KivBasIniFileSection& section, const char* key, unsigned long long magnitude, bool negative,
                  unsigned int maxDigits)
{
    char digits[32] = {};
    // The first character is left free for a sign, which is put in front after the conversion. The
    // digit limit does not count it: with 15 digits allowed, -999999999999999 passes and
    // 1000000000000000 gives KIV_E_VALUE_OVERFLOW.
    char* start = digits + 1;
    int r = KivBasConvertNumber2String(KivCodePageDefault, start, sizeof digits - 1, magnitude, 10, nullptr);
    if (r < 0) {
        return r;
    }
    if (std::strlen(start) > maxDigits) {
        return KIV_E_VALUE_OVERFLOW;
    }
    if (negative) {
        *--start = '-';
    }
    KivBasIniFileItemPointer item;
    r = KivBasIniFileItem::Create(item, key, start, nullptr, nullptr);
    return r < 0 ? r : section.AddItem(item);
}

}  // namespace

// ---- file settings

int KivBasLogFileAppenderBase::SetFileName(const char* name)
{
    if (name == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    // A relative name is joined with the folder right away, so the folder must be set before the
    // name; changing it later does not move a name already joined. On failure the old name stays.
    if (KivBasFsPath::IsPathRooted(name)) {
        return m_fileName.Assign(name);
    }
    KivBasStringBase<char> combined;
    const int r = KivBasFsPath::Combine(combined, m_folder.GetValue(), name);
    if (r >= 0) {
        m_fileName.Swap(combined);
    }
    return r;
}

int KivBasLogFileAppenderBase::LoadFileSettings(const KivBasIniFileSection& section)
{
    KivBasIniFileItemPointer item;
    // A missing file name is an error of the whole load, and the level is then not read. A missing
    // ImmediateWrite just means false.
    int r = section.GetItem(KivBasLogWords::FileName, item);
    if (r >= 0) {
        r = SetFileName(item->GetValueText().GetValue());
    }
    KivBasIniFileItemPointer immediate;
    m_immediateWrite = section.GetItem(KivBasLogWords::ImmediateWrite, immediate) >= 0 &&
                       detail::KivBasLogIsTrueWord(immediate->GetValueText());
    return r < 0 ? r : LoadLevel(section);
}

int KivBasLogFileAppenderBase::SaveFileSettings(KivBasIniFileSection& section) const
{
    int r = section.SetValue(KivBasLogWords::FileName, m_fileName.GetValue());
    if (r >= 0) {
        r = section.SetValue(KivBasLogWords::ImmediateWrite,
                             m_immediateWrite ? KivBasLogWords::True : KivBasLogWords::False);
    }
    return r < 0 ? r : KivBasLogAppender::SaveConfiguration(section);
}

int KivBasLogFileAppenderBase::MakeLogFileDescriptor(KivBasSecurityDescriptor& descriptor)
{
    KivBasSecurityDescriptor::AccessControlEntry entries[2];
    entries[0].entity = KivBasSecurityDescriptor::EntityOwner;
    entries[0].rights = KivBasSecurityDescriptor::RightWrite;
    entries[1].entity = KivBasSecurityDescriptor::EntityEveryone;
    entries[1].rights = KivBasSecurityDescriptor::RightRead;
    return descriptor.Initialize(entries, 2);
}

int KivBasLogFileAppenderBase::WriteLine(KivBasFile& file, const char* text, int length)
{
    const unsigned int available = text != nullptr ? static_cast<unsigned int>(std::strlen(text)) : 0;
    const unsigned int count =
        length >= 0 && static_cast<unsigned int>(length) < available ? static_cast<unsigned int>(length) : available;
    KivBasStringBase<char> line;
    int r = line.Assign(text, count);
    if (r >= 0) {
        // Text and line feed are put together first and go out in one Write, so a line is not
        // handed over in two pieces while others append to the same file.
        r = line.Append('\n');
    }
    if (r < 0) {
        return r;
    }
    return file.Write(reinterpret_cast<const unsigned char*>(line.GetValue()), line.GetSizeInElements());
}

// ---- file appender

int KivBasLogFileAppender::Open()
{
    KivBasSecurityDescriptor descriptor;
    const int r = MakeLogFileDescriptor(descriptor);
    if (r < 0) {
        return r;
    }
    return m_file.Open(m_fileName.GetValue(), KivBasFile::OpenModeAppend, KivBasSecurityDescriptor::RightWrite,
                       KivBasFlags<KivBasFile::ShareModeFlagsValues>(KivBasFile::ShareModeRead | KivBasFile::ShareModeWrite),
                       KivBasFlags<KivBasFile::FileFlagsValues>(), &descriptor);
}

int KivBasLogFileAppender::Append(const KivBasLogEvent&, const char* text, int length)
{
    return WriteLine(m_file, text, length);
}

int KivBasLogFileAppender::Close()
{
    return m_file.Close();
}

int KivBasLogFileAppender::Clear()
{
    // Needs the open file; ClearTarget sees to that before it calls here.
    int r = m_file.Resize(0);
    if (r >= 0 && m_immediateWrite) {
        r = m_file.Flush();
    }
    return r;
}

int KivBasLogFileAppender::LoadConfiguration(const KivBasIniFileSection& section)
{
    KivBasIniFileItemPointer type;
    if (section.GetItem(KivBasLogWords::AppenderType, type) >= 0 &&
        !type->GetValueText().Equal(KivBasLogWords::AppenderFile) &&
        !type->GetValueText().Equal(KivBasLogWords::AppenderSharedFile)) {
        return KIV_E_LOG_WRONG_APPENDER_TYPE;
    }
    return LoadFileSettings(section);
}

int KivBasLogFileAppender::SaveConfiguration(KivBasIniFileSection& section) const
{
    const int r = section.SetValue(KivBasLogWords::AppenderType, KivBasLogWords::AppenderFile);
    return r < 0 ? r : SaveFileSettings(section);
}

// ---- rolling file appender

int KivBasLogFileRollingAppender::GetFullPath(KivBasStringBase<char>& out) const
{
    KivBasStringBase<char> combined;
    int r = KivBasFsPath::Combine(combined, m_folder, m_fileName);
    if (r >= 0) {
        r = KivBasFsPath::GetLongPath(out, combined);
    }
    return r;
}

int KivBasLogFileRollingAppender::GetBackupFileName(KivBasStringBase<char>& out, unsigned int n) const
{
    // For a log file app.log and n = 2 the result ends in app.log.2. On failure out is left empty,
    // not half built.
    int r = GetFullPath(out);
    if (r >= 0) {
        r = KivBasAppendFormat(out, ".%u", KIV_STRING_NPOS, n);
    }
    if (r < 0) {
        out.Clear();
    }
    return r;
}

int KivBasLogFileRollingAppender::DeleteLogFile(const char* path)
{
    return KivBasFsFileSystem::Delete(path);
}

int KivBasLogFileRollingAppender::Open()
{
    KivBasSecurityDescriptor descriptor;
    int r = MakeLogFileDescriptor(descriptor);
    KivBasStringBase<char> path;
    if (r >= 0) {
        r = GetFullPath(path);
    }
    // The lock file is opened once and Close leaves it open, because Append closes and reopens the
    // log file while it holds this lock.
    if (r >= 0 && !m_lockFileOpen) {
        r = m_lockFileName.Assign(path);
        if (r >= 0) {
            r = m_lockFileName.Append(".lock");
        }
        if (r >= 0) {
            r = m_lockFile.Open(m_lockFileName.GetValue(), &descriptor, true);
        }
        m_lockFileOpen = r >= 0;
    }
    if (r < 0) {
        return r;
    }
    // Sharing for deletion lets another process rename the log file during its roll-over while
    // this one still has it open.
    return m_file.Open(path.GetValue(), KivBasFile::OpenModeAppend, KivBasSecurityDescriptor::RightWrite,
                       KivBasFlags<KivBasFile::ShareModeFlagsValues>(KivBasFile::ShareModeRead | KivBasFile::ShareModeWrite |
                                                                    KivBasFile::ShareModeDelete),
                       KivBasFlags<KivBasFile::FileFlagsValues>(), &descriptor);
}

int KivBasLogFileRollingAppender::Close()
{
    return m_file.Close();
}

int KivBasLogFileRollingAppender::WriteLogLine(const char* text, int length)
{
    const int r = WriteLine(m_file, text, length);
    if (r >= 0 && m_immediateWrite) {
        // A failed flush is not reported: the line has been written by then, and the result tells
        // about that write.
        m_file.Flush();
    }
    return r;
}

int KivBasLogFileRollingAppender::Append(const KivBasLogEvent&, const char* text, int length)
{
    // A header or footer belongs to the file as it is: checking the size for it
    // would close the target again from inside its own closing.
    if (WritingHeaderOrFooter()) {
        return WriteLogLine(text, length);
    }
    // The size is asked from the file and not counted here, as other processes may append to it
    // too. It is checked before writing, so the last line may pass the limit: with a limit of 1000
    // and a size of 990, a line of 50 bytes still goes in, and the next event finds 1040 and
    // rolls.
    int r = m_file.GetSize(m_currentSize);
    if (r < 0) {
        return r;
    }
    if (m_currentSize < m_sizeLimit) {
        return WriteLogLine(text, length);
    }
    // The file is closed before the wait, so this process does not hold it open while another one
    // renames it.
    r = CloseTarget();
    if (r < 0) {
        return r;
    }
    const int locked = m_lockFile.AcquireExclusive(-1);
    if (locked >= 0 || locked == KIV_W_TIMEOUT) {
        // Another process may have rolled the file while this one waited.
        r = OpenTarget();
        if (r >= 0) {
            r = m_file.GetSize(m_currentSize);
        }
        // If two processes both saw a full file, the first to get the lock rolls it. The second
        // then finds the new, small file here and just writes, where rolling again would push out
        // a backup for nothing.
        if (r >= 0 && m_currentSize >= m_sizeLimit) {
            r = CloseTarget();
            if (r >= 0) {
                // The result is ignored: when rolling fails, the same file is opened again and the
                // next event makes a new attempt.
                RollOver();
                r = OpenTarget();
            }
        }
    } else {
        // Without the lock no roll-over is safe; the line still goes out.
        r = OpenTarget();
    }
    if (r >= 0) {
        // Written directly and not through Append, which would check the size again. The lock is
        // released after this, so processes that respect it cannot roll the file between opening
        // and writing.
        r = WriteLogLine(text, length);
    }
    if (locked >= 0) {
        m_lockFile.Release();
    }
    return r;
}

// Shifts the backups up by one, highest number first, so that no file is moved onto one that has
// yet to move. With three backups: .3 is deleted, .2 becomes .3, .1 becomes .2, and the log file
// becomes .1. The log file must be closed.
int KivBasLogFileRollingAppender::RollOver()
{
    KivBasStringBase<char> path;
    int r = GetFullPath(path);
    if (r < 0) {
        return r;
    }
    // Without backups the log file itself is deleted. Returning here also keeps m_filesCount - 1
    // below from wrapping around.
    if (m_filesCount == 0) {
        return DeleteLogFile(path.GetValue());
    }
    KivBasStringBase<char> from;
    KivBasStringBase<char> to;
    r = GetBackupFileName(to, m_filesCount);
    if (r < 0) {
        return r;
    }
    // The result does not matter, since the oldest backup may not exist yet. With a count of 1 the
    // loop after it does not run at all.
    DeleteLogFile(to.GetValue());
    for (unsigned int k = m_filesCount - 1; k >= 1; --k) {
        r = GetBackupFileName(from, k);
        if (r >= 0) {
            r = GetBackupFileName(to, k + 1);
        }
        if (r < 0) {
            return r;
        }
        // A backup that cannot move would be overwritten by the next one.
        if (KivBasFsFileSystem::FileExists(from.GetValue()) >= 0) {
            r = KivBasFsFileSystem::Move(from.GetValue(), to.GetValue(), KivBasFsFileSystem::OverwriteExisting);
            if (r < 0) {
                return r;
            }
        }
    }
    r = GetBackupFileName(to, 1);
    if (r < 0) {
        return r;
    }
    // On failure the log file stays where it is and logging goes on in it.
    return KivBasFsFileSystem::Move(path.GetValue(), to.GetValue(), KivBasFsFileSystem::OverwriteExisting);
}

// Deletes the backups beyond the new count, since RollOver would not touch them again: going from
// 5 to 2 removes .5, .4 and .3. Failed deletions are passed over; if a name cannot be built, the
// old count stays.
int KivBasLogFileRollingAppender::ReduceFilesCount(unsigned int count)
{
    KivBasStringBase<char> name;
    for (unsigned int n = m_filesCount; n > count; --n) {
        const int r = GetBackupFileName(name, n);
        if (r < 0) {
            return r;
        }
        DeleteLogFile(name.GetValue());
    }
    m_filesCount = count;
    return KIV_OK;
}

int KivBasLogFileRollingAppender::LoadConfiguration(const KivBasIniFileSection& section)
{
    KivBasIniFileItemPointer item;
    if (section.GetItem(KivBasLogWords::AppenderType, item) >= 0 &&
        !item->GetValueText().Equal(KivBasLogWords::AppenderRollingFile)) {
        return KIV_E_LOG_WRONG_APPENDER_TYPE;
    }
    long long size = 0;
    // A missing or unreadable size keeps the limit in force, whereas an unreadable files count
    // below fails the load.
    if (section.GetItem(KivBasLogWords::Size, item) >= 0 && ParseSignedSize(item->GetValueText(), size) >= 0) {
        m_sizeLimit = size;
    }
    if (section.GetItem(KivBasLogWords::FilesCount, item) >= 0) {
        unsigned int count = 0;
        int r = ParseFilesCount(item->GetValueText(), count);
        if (r >= 0 && count < m_filesCount) {
            // Runs before the new file name is loaded, so the backups removed are those of the
            // file used until now.
            r = ReduceFilesCount(count);
        } else if (r >= 0) {
            m_filesCount = count;
        }
        if (r < 0) {
            return r;
        }
    }
    return LoadFileSettings(section);
}

int KivBasLogFileRollingAppender::SaveConfiguration(KivBasIniFileSection& section) const
{
    // The magnitude is computed in unsigned arithmetic, which is also defined for the lowest
    // signed value, where a plain negation would overflow.
    const bool negative = m_sizeLimit < 0;
    const unsigned long long magnitude =
        negative ? 0ull - static_cast<unsigned long long>(m_sizeLimit) : static_cast<unsigned long long>(m_sizeLimit);
    // A limit with too many digits is left out and saving goes on; loading such a section keeps
    // the limit then in force.
    AddNumberItem(section, KivBasLogWords::Size, magnitude, negative, kSizeDigits);
    int r = AddNumberItem(section, KivBasLogWords::FilesCount, m_filesCount, false, kFilesCountDigits);
    if (r >= 0) {
        r = section.SetValue(KivBasLogWords::AppenderType, KivBasLogWords::AppenderRollingFile);
    }
    return r < 0 ? r : SaveFileSettings(section);
}
