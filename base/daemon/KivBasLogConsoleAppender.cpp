// The console appender: target selection, one line per event, its section.
#include "base/daemon/KivBasLogConsoleAppender.h"

#include <cstring>

#include "base/daemon/KivBasLogVocabulary.h"

// Sends log text to one of the two console streams, held in m_stream. Initialize and
// LoadConfiguration both choose the stream by opening m_stream, Append writes to whichever is
// open, and SaveConfiguration asks it which one that is. The base class supplies name, lock and
// level.
int KivBasLogConsoleAppender::Initialize(const char* name, const char* target)
{
    const bool toError = target != nullptr && std::strcmp(target, KivBasLogWords::TargetStandardError) == 0;
    const int r = m_stream.Open(toError);
    return r < 0 ? r : KivBasLogAppender::Initialize(name);
}

int KivBasLogConsoleAppender::Append(const KivBasLogEvent&, const char* text, int length)
{
    // The text must end in a NUL even when a length is given, because the length is capped by it:
    // for "abcdef" a length of 3 writes 3 characters, while 10 or -1 writes 6.
    const unsigned int available = text != nullptr ? static_cast<unsigned int>(std::strlen(text)) : 0;
    const unsigned int count =
        length >= 0 && static_cast<unsigned int>(length) < available ? static_cast<unsigned int>(length) : available;
    return m_stream.WriteLine(text != nullptr ? text : "", count);
}

int KivBasLogConsoleAppender::LoadConfiguration(const KivBasIniFileSection& section)
{
    KivBasIniFileItemPointer item;
    if (section.GetItem(KivBasLogWords::AppenderType, item) >= 0 &&
        !item->GetValueText().Equal(KivBasLogWords::AppenderConsole)) {
        return KIV_E_LOG_WRONG_APPENDER_TYPE;
    }
    int r = KivBasLogAppender::LoadConfiguration(section);
    if (r < 0) {
        return r;
    }
    r = section.GetItem(KivBasLogWords::Target, item);
    if (r < 0 && r != KIV_E_INI_NOT_FOUND) {
        return r;
    }
    // At this point r is either a success or KIV_E_INI_NOT_FOUND, so item is read only when the
    // key exists.
    return m_stream.Open(r >= 0 && !item->GetValueText().Equal(KivBasLogWords::TargetStandardOutput));
}

int KivBasLogConsoleAppender::SaveConfiguration(KivBasIniFileSection& section) const
{
    int r = section.SetValue(KivBasLogWords::AppenderType, KivBasLogWords::AppenderConsole);
    if (r >= 0) {
        r = section.SetValue(KivBasLogWords::Target, m_stream.IsStandardError()
                                                         ? KivBasLogWords::TargetStandardError
                                                         : KivBasLogWords::TargetStandardOutput);
    }
    return r < 0 ? r : KivBasLogAppender::SaveConfiguration(section);
}
