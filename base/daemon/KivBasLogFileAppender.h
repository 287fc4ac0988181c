// File appenders: the plain file appender, which appends each line to one
// file, and the rolling file appender, which moves a full log file to numbered
// backups under an exclusive lock file shared by every process that logs there.
#pragma once

#include "base/KivBasFile.h"
#include "base/daemon/KivBasLogAppender.h"
#include "base/daemon/KivBasSyncUnixLockFile.h"

// Most backups a rolling appender keeps: the seven digits its section holds.
constexpr unsigned int KIV_LOG_MAX_FILES_COUNT = 9999999;
constexpr long long KIV_LOG_DEFAULT_SIZE_LIMIT = 0x100000;
constexpr unsigned int KIV_LOG_DEFAULT_FILES_COUNT = 10;

class KivBasLogFileAppenderBase : public KivBasLogAppender {
public:
    // A rooted name is kept; any other is combined with the folder.
    int SetFileName(const char* name);
    // Does not re-resolve a stored file name.
    int SetFolder(const char* folder) { return m_folder.Assign(folder); }
    int GetFileName(KivBasStringBase<char>& out) const { return out.Assign(m_fileName); }
    int GetFolder(KivBasStringBase<char>& out) const { return out.Assign(m_folder); }
    bool GetImmediateWrite() const { return m_immediateWrite; }

protected:
    // "FileName" (required), "ImmediateWrite", then "BreakSeverity".
    int LoadFileSettings(const KivBasIniFileSection& section);
    int SaveFileSettings(KivBasIniFileSection& section) const;
    // Permission bits 0644 for new log files (owner writes, everyone reads).
    static int MakeLogFileDescriptor(KivBasSecurityDescriptor& descriptor);
    // The text up to its NUL (or length), then a line feed, in one write.
    static int WriteLine(KivBasFile& file, const char* text, int length);

    KivBasStringBase<char> m_fileName;
    KivBasStringBase<char> m_folder;
    bool m_immediateWrite = false;
};

class KivBasLogFileAppender : public KivBasLogFileAppenderBase {
public:
    int Append(const KivBasLogEvent& event, const char* text, int length) override;
    int Open() override;
    int Close() override;
    int Clear() override;
    int LoadConfiguration(const KivBasIniFileSection& section) override;
    int SaveConfiguration(KivBasIniFileSection& section) const override;

private:
    KivBasFile m_file;
};

class KivBasLogFileRollingAppender : public KivBasLogFileAppenderBase {
public:
    int Append(const KivBasLogEvent& event, const char* text, int length) override;
    int Open() override;
    int Close() override;
    int LoadConfiguration(const KivBasIniFileSection& section) override;
    int SaveConfiguration(KivBasIniFileSection& section) const override;

    // The full path followed by "." and n; out is cleared on failure.
    int GetBackupFileName(KivBasStringBase<char>& out, unsigned int n) const;
    int DeleteLogFile(const char* path);
    // Shifts the backups up by one and moves the log file to backup 1. A
    // backup or the log file that cannot be moved stops it: nothing is lost
    // and logging goes on in the current file.
    int RollOver();
    int ReduceFilesCount(unsigned int count);
    int WriteLogLine(const char* text, int length);

    long long GetSizeLimit() const { return m_sizeLimit; }
    unsigned int GetFilesCount() const { return m_filesCount; }

private:
    int GetFullPath(KivBasStringBase<char>& out) const;

    long long m_sizeLimit = KIV_LOG_DEFAULT_SIZE_LIMIT;
    long long m_currentSize = 0;
    unsigned int m_filesCount = KIV_LOG_DEFAULT_FILES_COUNT;
    KivBasFile m_file;
    KivBasStringBase<char> m_lockFileName;
    KivBasSyncUnixLockFile m_lockFile;
    bool m_lockFileOpen = false;
};
