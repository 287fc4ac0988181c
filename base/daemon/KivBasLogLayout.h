// Log events and layouts: the record a logger fills for each message, the
// standard layout with its one fixed line, the custom layout that compiles a
// pattern of field names and literal text, and the factories that make them.
#pragma once

#include "base/KivBasResult.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasVector.h"
#include "base/daemon/KivBasIniFile.h"

// A layout section whose "LayoutType" does not name this layout.
constexpr int KIV_E_LOG_WRONG_LAYOUT_TYPE = detail::KivOwn(0xE0010063u);

// One message on its way from a logger to its appenders.
struct KivBasLogEvent {
    KivBasStringBase<char> loggerName;
    int level = 0;
    KivBasStringBase<char> message;
    unsigned long long time = 0;  // product time: 100 ns ticks since 1601, UTC
    KivBasStringBase<char> sourceFileId;
    unsigned int line = 0;
    unsigned int buildNumber = 0;
    unsigned int revision = 0;
    int threadId = 0;  // gettid(), as KivBasCurrentThreadId caches it
    int processId = 0;
    int loggerOptions = 0;
};

// Fills the event with the log call's data, the time, the thread and process.
// The first fill caches the host name for the process; a failure to get it
// fails the fill (the message is not logged).
int KivBasFillLogEvent(KivBasLogEvent& event, const char* loggerName, int level, const KivBasStringBase<char>& message,
                       const char* sourceFileId, int line, unsigned int buildNumber, unsigned int revision,
                       int loggerOptions);

class KivBasLogLayout {
public:
    KivBasLogLayout() = default;
    virtual ~KivBasLogLayout() = default;
    KivBasLogLayout(const KivBasLogLayout&) = delete;
    KivBasLogLayout& operator=(const KivBasLogLayout&) = delete;

    // Replaces out with the formatted event.
    virtual int Format(const KivBasLogEvent& event, KivBasStringBase<char>& out) const = 0;
    virtual int LoadConfiguration(const KivBasIniFileSection& section) = 0;
    virtual int SaveConfiguration(KivBasIniFileSection& section) const = 0;
    virtual int GetHeader(KivBasStringBase<char>& out) const = 0;
    virtual int GetFooter(KivBasStringBase<char>& out) const = 0;

    int Initialize(const char* name);
    int GetName(KivBasStringBase<char>& out) const { return out.Assign(m_name); }
    const KivBasStringBase<char>& Name() const { return m_name; }
    bool IsInitialized() const { return m_initialized; }

protected:
    // Empties the section, names it after the layout and adds "Type" and
    // "LayoutType".
    int BeginSave(KivBasIniFileSection& section, const char* layoutType) const;

private:
    KivBasStringBase<char> m_name;
    bool m_initialized = false;
};

// "[logger] LEVEL date time host PID:p THID:t ID:file:line.build.revision MSG:text"
class KivBasDefaultLogLayout : public KivBasLogLayout {
public:
    int Format(const KivBasLogEvent& event, KivBasStringBase<char>& out) const override;
    int LoadConfiguration(const KivBasIniFileSection& section) override;
    int SaveConfiguration(KivBasIniFileSection& section) const override;
    // The standard layout has neither: out is left untouched.
    int GetHeader(KivBasStringBase<char>&) const override { return KIV_OK; }
    int GetFooter(KivBasStringBase<char>&) const override { return KIV_OK; }
};

class KivBasLogCustomLayout : public KivBasLogLayout {
public:
    enum ItemKind : int {
        Literal = 0,
        LoggerName = 1,
        Severity = 2,
        HostName = 3,
        Date = 4,
        Time = 5,
        FileName = 6,
        Line = 7,
        BuildNumber = 8,
        Revision = 9,
        Message = 10,
    };

    int Format(const KivBasLogEvent& event, KivBasStringBase<char>& out) const override;
    int LoadConfiguration(const KivBasIniFileSection& section) override;
    int SaveConfiguration(KivBasIniFileSection& section) const override;
    int GetHeader(KivBasStringBase<char>& out) const override { return out.Assign(m_header); }
    int GetFooter(KivBasStringBase<char>& out) const override { return out.Assign(m_footer); }

    // Replaces the compiled pattern: "%%" is a percent sign, a field name
    // (matched exactly) a field, backslash-n in literal text a line feed.
    int CompilePattern(const char* pattern);
    // The pattern rebuilt from the compiled items.
    int GetPattern(KivBasStringBase<char>& out) const;

private:
    KivBasVector<ItemKind> m_items;
    KivBasVector<KivBasStringBase<char>> m_literals;
    KivBasStringBase<char> m_header;
    KivBasStringBase<char> m_footer;
};

class KivBasLogLayoutFactory {
public:
    virtual ~KivBasLogLayoutFactory() = default;
    // A new layout, initialised with the name, owned by the caller; out is null
    // on failure.
    virtual int Create(KivBasLogLayout*& out, const char* name) = 0;
};

class KivBasDefaultLogLayoutFactory : public KivBasLogLayoutFactory {
public:
    int Create(KivBasLogLayout*& out, const char* name) override;
};

class KivBasLogCustomLayoutFactory : public KivBasLogLayoutFactory {
public:
    int Create(KivBasLogLayout*& out, const char* name) override;
};
