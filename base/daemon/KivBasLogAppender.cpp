// The appender base: level filter, lazy opening with header and footer, the
// per-appender lock around writing and reconfiguration, and "BreakSeverity".
#include "base/daemon/KivBasLogAppender.h"

#include "base/daemon/KivBasLogLevel.h"
#include "base/daemon/KivBasLogVocabulary.h"

namespace detail {

// Carries an event from the level check to the target. AppendEvent filters and formats before
// WriteText takes the lock, so formatting does not hold up other writers; under the lock
// OpenTarget runs first and then the derived Append. Headers and footers also go through Append,
// with m_headerOrFooter raised so that a derived class can tell them apart. Loading a
// configuration closes the target first, and the next write opens it again with the new settings.
bool KivBasLogIsTrueWord(const KivBasStringBase<char>& value)
{
    return value.Equal(KivBasLogWords::True) || value.Equal(KivBasLogWords::Yes) || value.Equal("1");
}

}  // namespace detail

int KivBasLogAppender::Initialize(const char* name)
{
    m_level.store(KIV_LOG_LEVEL_ALL);
    int r = m_name.Assign(name);
    if (r >= 0) {
        r = m_lock.Create();
    }
    if (r >= 0) {
        m_initialized = true;
    }
    return r;
}

// A lock that cannot be taken does not stop the caller; it then releases nothing.
int KivBasLogAppender::Lock()
{
    return m_lock.Acquire();
}

void KivBasLogAppender::Unlock(int locked)
{
    if (locked >= 0) {
        m_lock.Release();
    }
}

int KivBasLogAppender::AppendEvent(const KivBasLogEvent& event)
{
    KivBasLogLayout* layout = GetLayout();
    if (layout == nullptr || event.level < GetLevel()) {
        return KIV_OK;
    }
    KivBasStringBase<char> text;
    const int r = layout->Format(event, text);
    if (r < 0) {
        return r;
    }
    return WriteText(event, text.GetValue(), static_cast<int>(text.GetSizeInElements()));
}

int KivBasLogAppender::WriteText(const KivBasLogEvent& event, const char* text, int length)
{
    const int locked = Lock();
    int r = OpenTarget();
    if (r >= 0) {
        r = Append(event, text, length);
    }
    Unlock(locked);
    return r;
}

// Calls Append directly and not WriteText, because the caller already holds the lock and is in the
// middle of opening or closing the target.
int KivBasLogAppender::WriteHeaderOrFooter(const KivBasStringBase<char>& text)
{
    const KivBasLogEvent empty;
    m_headerOrFooter = true;
    const int r = Append(empty, text.GetValue(), static_cast<int>(text.GetSizeInElements()));
    m_headerOrFooter = false;
    return r;
}

int KivBasLogAppender::OpenTarget()
{
    if (m_opened) {
        return KIV_OK;
    }
    const int r = Open();
    if (r < 0) {
        return r;
    }
    // Set before the header is written, so a header that fails is not tried again by the next
    // write; the target stays open.
    m_opened = true;
    KivBasLogLayout* layout = GetLayout();
    KivBasStringBase<char> header;
    if (layout != nullptr && layout->GetHeader(header) >= 0 && !header.IsEmpty()) {
        return WriteHeaderOrFooter(header);
    }
    return KIV_OK;
}

int KivBasLogAppender::CloseTarget()
{
    if (!m_opened) {
        return KIV_OK;
    }
    KivBasLogLayout* layout = GetLayout();
    KivBasStringBase<char> footer;
    if (layout != nullptr && layout->GetFooter(footer) >= 0 && !footer.IsEmpty()) {
        // The result is ignored so that a failed footer cannot keep the target from being closed.
        WriteHeaderOrFooter(footer);
    }
    const int r = Close();
    if (r >= 0) {
        m_opened = false;
    }
    return r;
}

// Clear works on an open target, hence the opening first. Its result is not checked; Clear decides
// whether the call fails.
int KivBasLogAppender::ClearTarget()
{
    OpenTarget();
    const int r = Clear();
    return r < 0 ? r : CloseTarget();
}

int KivBasLogAppender::Detach()
{
    // The footer comes from the layout, so the target must be closed before the layout is
    // forgotten.
    const int r = CloseTarget();
    SetLayout(nullptr);
    return r;
}

int KivBasLogAppender::LoadConfigurationLocked(const KivBasIniFileSection& section)
{
    const int locked = Lock();
    int r = CloseTarget();
    if (r >= 0) {
        r = LoadConfiguration(section);
    }
    Unlock(locked);
    return r;
}

int KivBasLogAppender::SaveConfigurationLocked(KivBasIniFileSection& section)
{
    const int locked = Lock();
    const int r = SaveConfiguration(section);
    Unlock(locked);
    return r;
}

int KivBasLogAppender::LoadLevel(const KivBasIniFileSection& section)
{
    KivBasIniFileItemPointer item;
    const int r = section.GetItem(KivBasLogWords::BreakSeverity, item);
    if (r == KIV_E_INI_NOT_FOUND) {
        // A missing key resets the level; the one set earlier is not kept.
        SetLevel(KIV_LOG_LEVEL_ALL);
        return KIV_OK;
    }
    if (r < 0) {
        return r;
    }
    SetLevel(KivBasGetLogLevelByName(item->GetValueText().GetValue(), KIV_LOG_LEVEL_INFO));
    return KIV_OK;
}

int KivBasLogAppender::LoadConfiguration(const KivBasIniFileSection& section)
{
    return LoadLevel(section);
}

int KivBasLogAppender::SaveConfiguration(KivBasIniFileSection& section) const
{
    int r = section.SetName(m_name.GetValue());
    if (r >= 0) {
        r = section.SetValue(KivBasLogWords::BreakSeverity, KivBasGetLogLevelName(GetLevel()));
    }
    if (r >= 0) {
        r = section.SetValue(KivBasLogWords::Type, KivBasLogWords::TypeAppender);
    }
    return r;
}
