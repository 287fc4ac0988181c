// The stand-in log modules' loggers: one appended line per record, in the
// installation's log folder.
#include "platform/KivStandInLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/KivFolder.h"
#include "base/daemon/KivBasLogLevel.h"

namespace detail {

namespace {

// Log files are readable by everyone, writable by the owner only.
constexpr mode_t kLogFileMode = 0644;
constexpr int kSingleLine = KIV_LOG_OPTION_SINGLE_LINE;

// The text is kept whole and searched by Get; an unset variable gives an empty string, since a
// std::string cannot be made from a null pointer.
std::string FailingKinds()
{
    const char* failing = std::getenv(KIV_STANDIN_LOG_FAIL_VARIABLE);
    return failing != nullptr ? failing : "";
}

// Read anew for each logger created, so a changed variable affects later loggers but not existing
// ones.
int StartLevel()
{
    return KivBasGetLogLevelByName(std::getenv(KIV_STANDIN_LOG_LEVEL_VARIABLE), KIV_LOG_LEVEL_DEBUG);
}

}  // namespace

// The descriptor is borrowed: the set that creates the logger opens and closes it.
KivStandInLogger::KivStandInLogger(const std::string& kind, const std::string& name, int fd)
    : KivBasLoggerBase(StartLevel()), m_kind(kind), m_name(name), m_fd(fd)
{
}

int KivStandInLogger::Log(int level, const char* format, const char* sourceFileId, int line, unsigned, unsigned,
                          int textMode, va_list* arguments)
{
    KivBasStringBase<char> message;
    const int r = KivBasBuildLogMessage(message, kSingleLine, format, arguments, textMode);
    if (r < 0) {
        return r;
    }
    // The line break is part of the record, so it goes out in the same write. A null source id
    // leaves its place empty, as in " :42 ".
    std::string record = m_kind + " " + m_name + " " + KivBasGetLogLevelName(level) + " " +
                         (sourceFileId != nullptr ? sourceFileId : "") + ":" + std::to_string(line) + " " +
                         std::string(message.GetValue(), message.GetSizeInElements()) + "\n";
    // One write per record: records of several threads and processes never mix.
    const ssize_t written = write(m_fd, record.data(), record.size());
    if (written < 0) {
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    }
    // A short write is reported, not continued, as a second write could land behind another
    // thread's record.
    return static_cast<size_t>(written) == record.size() ? KIV_OK : KIV_E_FAILED;
}

// A constructor cannot return an error, so a failure here leaves m_fd at -1 and Get reports it on
// each request.
KivStandInLoggerSet::KivStandInLoggerSet(const char* fileName) : m_failingKinds(FailingKinds())
{
    KivBasStringBase<char> path;
    if (KivFolder::GetKivFolder(KivFolder::FolderLog, path, fileName) >= 0) {
        m_path = path.GetValue();
        m_fd = open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
    }
}

// Pointers handed out by Get end with the set, so callers must not use them afterwards.
KivStandInLoggerSet::~KivStandInLoggerSet()
{
    for (KivStandInLogger* logger : m_loggers) {
        delete logger;
    }
    if (m_fd >= 0) {
        close(m_fd);
    }
}

int KivStandInLoggerSet::Get(const char* kind, KivBasLoggerBase** logger, const char* name)
{
    if (logger == nullptr || name == nullptr) {
        return KIV_E_INVALID_ARG;
    }
    // The kind is looked for as a substring, so "trace,message" fails both kinds. Neither member
    // changes after construction, so no lock is needed yet.
    if (m_fd < 0 || m_failingKinds.find(kind) != std::string::npos) {
        return KIV_E_NOT_AVAILABLE;
    }
    // Held over both search and insertion, so two threads asking for the same kind and name get
    // one logger.
    std::lock_guard<std::mutex> hold(m_mutex);
    for (KivStandInLogger* existing : m_loggers) {
        if (existing->Kind() == kind && std::strcmp(existing->GetName(), name) == 0) {
            *logger = existing;
            return KIV_OK;
        }
    }
    // Declared outside the try block so that the handler can free the logger when push_back
    // throws; if new throws, it is still null and delete does nothing.
    KivStandInLogger* created = nullptr;
    try {
        created = new KivStandInLogger(kind, name, m_fd);
        m_loggers.push_back(created);
    } catch (...) {  // nothing may leave the module as an exception
        delete created;
        return KIV_E_OUT_OF_MEMORY;
    }
    *logger = created;
    return KIV_OK;
}

}  // namespace detail
