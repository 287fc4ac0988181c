// A logger for tests: it records every log call, with the message text that
// the shared message builder makes of it, so that tests can assert what was
// logged. Safe to call from several threads.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "base/daemon/KivBasLoggerBase.h"

namespace kivtest {

struct LogRecord {
    int level = 0;
    bool hasFormat = false;
    std::string format;
    std::string sourceFileId;
    int line = 0;
    unsigned buildNumber = 0;
    unsigned revision = 0;
    int textMode = 0;
    bool hasArguments = false;
    // The text as the logger stores it (encoded when the text mode asks), and
    // the same call's text in plain form; both empty when building failed.
    std::string message;
    std::string plainText;
    // What Log returned for this call.
    int result = 0;
};

class TestLogger : public KivBasLoggerBase {
public:
    // Starts at ALL, so every call is recorded, and with the single-line option
    // that the log manager gives its loggers.
    explicit TestLogger(const char* name = "KIV8.TEST", int level = KIV_LOG_LEVEL_ALL,
                        int options = KIV_LOG_OPTION_SINGLE_LINE)
        : KivBasLoggerBase(level), m_name(name), m_options(options)
    {
    }
    ~TestLogger() = default;

    const char* GetName() override { return m_name.c_str(); }

    int Log(int level, const char* format, const char* sourceFileId, int line, unsigned buildNumber,
            unsigned revision, int textMode, va_list* arguments) override
    {
        LogRecord record;
        record.level = level;
        record.hasFormat = format != nullptr;
        record.format = format ? format : "";
        record.sourceFileId = sourceFileId ? sourceFileId : "";
        record.line = line;
        record.buildNumber = buildNumber;
        record.revision = revision;
        record.textMode = textMode;
        record.hasArguments = arguments != nullptr;

        // The list is read twice, each time from its own copy.
        record.plainText = Build(format, arguments, KIV_LOG_TEXT_PLAIN, nullptr);
        record.message = Build(format, arguments, textMode, &record.result);
        if (KIV_FAILED(record.result))
            record.message.clear();

        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(record);
        return record.result;
    }

    std::vector<LogRecord> Records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    // The stored messages in call order.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> messages;
        for (const LogRecord& record : Records())
            messages.push_back(record.message);
        return messages;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.clear();
    }

private:
    std::string Build(const char* format, va_list* arguments, int textMode, int* result) const
    {
        KivBasStringBase<char> text;
        int r;
        if (arguments != nullptr) {
            va_list copy;
            va_copy(copy, *arguments);
            r = KivBasBuildLogMessage(text, m_options, format, &copy, textMode);
            va_end(copy);
        } else {
            r = KivBasBuildLogMessage(text, m_options, format, nullptr, textMode);
        }
        if (result)
            *result = r;
        return std::string(text.GetValue(), text.GetSizeInElements());
    }

    std::string m_name;
    int m_options;
    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

}  // namespace kivtest
