// The appender base: an output target of the log manager with its own level
// filter, its layout, a lock, and lazy opening that writes the layout's header
// when the target opens and its footer when it closes.
#pragma once

#include <atomic>

#include "base/KivBasResult.h"
#include "base/KivBasStringBase.h"
#include "base/KivBasSyncMutex.h"
#include "base/daemon/KivBasIniFile.h"
#include "base/daemon/KivBasLogLayout.h"
#include "base/daemon/KivBasLogLevel.h"

// An appender section whose "AppenderType" does not name this appender.
constexpr int KIV_E_LOG_WRONG_APPENDER_TYPE = detail::KivOwn(0xE0010062u);

class KivBasLogAppender {
public:
    KivBasLogAppender() = default;
    virtual ~KivBasLogAppender() = default;
    KivBasLogAppender(const KivBasLogAppender&) = delete;
    KivBasLogAppender& operator=(const KivBasLogAppender&) = delete;

    // Writes one formatted text; length KIV_LOG_TEXT_TO_NUL means up to its NUL.
    virtual int Append(const KivBasLogEvent& event, const char* text, int length) = 0;
    virtual int Open() { return KIV_OK; }
    virtual int Close() { return KIV_OK; }
    virtual int Clear() { return KIV_OK; }
    // "BreakSeverity": a level name (no level: INFO); missing: ALL.
    virtual int LoadConfiguration(const KivBasIniFileSection& section);
    // Names the section after the appender; "BreakSeverity" and "Type".
    virtual int SaveConfiguration(KivBasIniFileSection& section) const;

    static constexpr int KIV_LOG_TEXT_TO_NUL = -1;

    // Level ALL, the name, the lock.
    int Initialize(const char* name);
    // Formats the event with the layout and writes it; nothing (0) without a
    // layout or below the appender's level.
    int AppendEvent(const KivBasLogEvent& event);
    // Under the lock: opens the target when needed, then Append.
    int WriteText(const KivBasLogEvent& event, const char* text, int length);
    // The lock is held by the caller (or no other thread can reach the appender).
    int OpenTarget();
    int CloseTarget();
    // Empties the target; on success it is closed again.
    int ClearTarget();
    // Closes the target and forgets the layout.
    int Detach();
    // Under the lock: closes the target (footer), then LoadConfiguration.
    int LoadConfigurationLocked(const KivBasIniFileSection& section);
    int SaveConfigurationLocked(KivBasIniFileSection& section);

    void SetLayout(KivBasLogLayout* layout) { m_layout.store(layout); }
    KivBasLogLayout* GetLayout() const { return m_layout.load(); }
    const KivBasStringBase<char>& GetName() const { return m_name; }
    int GetLevel() const { return m_level.load(); }
    void SetLevel(int level) { m_level.store(level); }
    bool IsOpen() const { return m_opened; }
    bool IsInitialized() const { return m_initialized; }

protected:
    // Writes a header or footer through Append with an empty event.
    int WriteHeaderOrFooter(const KivBasStringBase<char>& text);
    // True while Append is called for a header or footer.
    bool WritingHeaderOrFooter() const { return m_headerOrFooter; }
    // The base's "BreakSeverity" alone (file appenders read it last).
    int LoadLevel(const KivBasIniFileSection& section);
    int Lock();
    void Unlock(int locked);

private:
    bool m_initialized = false;
    bool m_opened = false;
    bool m_headerOrFooter = false;
    KivBasSyncCriticalSection m_lock;
    std::atomic<KivBasLogLayout*> m_layout{nullptr};
    KivBasStringBase<char> m_name;
    std::atomic<int> m_level{KIV_LOG_LEVEL_ALL};
};

namespace detail {
// "true", "yes" or "1" exactly.
bool KivBasLogIsTrueWord(const KivBasStringBase<char>& value);
}  // namespace detail
