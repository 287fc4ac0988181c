// What the stand-in log modules share: loggers that answer the logger
// interface and append each record as one line to a file of the log folder,
// and the set of loggers one module object hands out by name.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/daemon/KivBasLoggerBase.h"

namespace detail {

// Environment of the stand-ins: the level new loggers start at (a level name,
// DEBUG when unset) and the logger kinds whose requests fail ("trace",
// "message" or "trace,message").
constexpr const char* KIV_STANDIN_LOG_LEVEL_VARIABLE = "KIV_STANDIN_LOG_LEVEL";
constexpr const char* KIV_STANDIN_LOG_FAIL_VARIABLE = "KIV_STANDIN_LOG_FAIL";

// One record per line: "<kind> <name> <LEVEL> <source>:<line> <message>",
// the message in single-line form (line breaks become vertical tabs).
class KivStandInLogger final : public KivBasLoggerBase {
public:
    KivStandInLogger(const std::string& kind, const std::string& name, int fd);
    const char* GetName() override { return m_name.c_str(); }
    int Log(int level, const char* format, const char* sourceFileId, int line, unsigned buildNumber,
            unsigned revision, int textMode, va_list* arguments) override;
    const std::string& Kind() const { return m_kind; }
    ~KivStandInLogger() = default;

private:
    std::string m_kind;
    std::string m_name;
    int m_fd;
};

// The loggers of one module object, created on first request and kept until
// the object goes; the output file is opened and the failing kinds are read
// with the object, since the daemons ask for a logger with every record.
class KivStandInLoggerSet {
public:
    // fileName is created in the installation's log folder.
    explicit KivStandInLoggerSet(const char* fileName);
    ~KivStandInLoggerSet();
    KivStandInLoggerSet(const KivStandInLoggerSet&) = delete;
    KivStandInLoggerSet& operator=(const KivStandInLoggerSet&) = delete;

    // KIV_E_NOT_AVAILABLE when the kind is configured to fail or the output
    // could not be opened; KIV_E_INVALID_ARG for a null pointer or name.
    int Get(const char* kind, KivBasLoggerBase** logger, const char* name);
    const char* GetOutputPath() const { return m_path.c_str(); }

private:
    std::mutex m_mutex;
    const std::string m_failingKinds;
    std::string m_path;
    int m_fd = -1;
    std::vector<KivStandInLogger*> m_loggers;
};

}  // namespace detail
