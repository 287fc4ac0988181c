// Syslog and null appenders. openlog keeps the ident pointer it is given, so
// every ident handed to it is kept for the life of the process.
#include "base/daemon/KivBasLogSyslogAppender.h"

#include <mutex>
#include <set>
#include <string>

#include "base/daemon/KivBasLogLevel.h"
#include "base/daemon/KivBasLogVocabulary.h"

namespace {

struct FacilityName {
    const char* name;
    int value;
};

// Used in both directions: names to values when loading, values to names when saving. The values
// are the system's own constants, ready to be combined with a priority.
constexpr FacilityName kFacilities[] = {
    {"LOG_KERN", LOG_KERN},     {"LOG_USER", LOG_USER},     {"LOG_MAIL", LOG_MAIL},
    {"LOG_DAEMON", LOG_DAEMON}, {"LOG_AUTH", LOG_AUTH},     {"LOG_SYSLOG", LOG_SYSLOG},
    {"LOG_LPR", LOG_LPR},       {"LOG_NEWS", LOG_NEWS},     {"LOG_UUCP", LOG_UUCP},
    {"LOG_CRON", LOG_CRON},     {"LOG_AUTHPRIV", LOG_AUTHPRIV}, {"LOG_FTP", LOG_FTP},
    {"LOG_LOCAL0", LOG_LOCAL0}, {"LOG_LOCAL1", LOG_LOCAL1}, {"LOG_LOCAL2", LOG_LOCAL2},
    {"LOG_LOCAL3", LOG_LOCAL3}, {"LOG_LOCAL4", LOG_LOCAL4}, {"LOG_LOCAL5", LOG_LOCAL5},
    {"LOG_LOCAL6", LOG_LOCAL6}, {"LOG_LOCAL7", LOG_LOCAL7},
};

// Idents given to openlog; nodes of a set never move, and none is removed.
std::mutex& IdentMutex()
{
    // Allocated and never freed, so it is still usable by code that runs while static objects are
    // being destroyed at exit.
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::set<std::string>& Idents()
{
    static std::set<std::string>* idents = new std::set<std::string>;
    return *idents;
}

// An empty ident lets syslog use the program's name.
void OpenLog(const KivBasStringBase<char>& ident, int options, int facility)
{
    // Covers both the set and the openlog call, so two appenders configured at once cannot
    // interleave their steps.
    std::lock_guard<std::mutex> hold(IdentMutex());
    const char* kept = nullptr;
    if (!ident.IsEmpty()) {
        // Inserting an ident that is already present returns the existing node, so reloading the
        // same configuration neither grows the set nor changes the pointer.
        kept = Idents().insert(std::string(ident.GetValue(), ident.GetSizeInElements())).first->c_str();
    }
    openlog(kept, options, facility);
}

// required decides the case of a missing type: the syslog appender accepts it, the null appender
// does not. A type that is present must match for both.
int CheckType(const KivBasIniFileSection& section, const char* expected, bool required)
{
    KivBasIniFileItemPointer type;
    if (section.GetItem(KivBasLogWords::AppenderType, type) < 0) {
        return required ? KIV_E_LOG_WRONG_APPENDER_TYPE : KIV_OK;
    }
    return type->GetValueText().Equal(expected) ? KIV_OK : KIV_E_LOG_WRONG_APPENDER_TYPE;
}

}  // namespace

// These defaults hold until a section supplies a facility, so an appender without one logs as
// LOG_DAEMON.
int KivBasLogSyslogAppender::Initialize(const char* name)
{
    m_facility = LOG_DAEMON;
    m_options = 0;
    return KivBasLogAppender::Initialize(name);
}

const char* KivBasLogSyslogAppender::GetFacilityName(int facility)
{
    for (const FacilityName& entry : kFacilities) {
        if (entry.value == facility) {
            return entry.name;
        }
    }
    return nullptr;
}

// Tests run from the highest level down, so a value between two levels takes the lower one: 350000
// fails the ERROR test, passes WARN and gives LOG_WARNING. DETAIL, at 150000, falls through to
// LOG_DEBUG.
int KivBasLogSyslogAppender::GetPriority(int level)
{
    if (level >= KIV_LOG_LEVEL_FATAL) {
        return LOG_CRIT;
    }
    if (level >= KIV_LOG_LEVEL_ERROR) {
        return LOG_ERR;
    }
    if (level >= KIV_LOG_LEVEL_WARN) {
        return LOG_WARNING;
    }
    if (level >= KIV_LOG_LEVEL_INFO) {
        return LOG_INFO;
    }
    return LOG_DEBUG;
}

int KivBasLogSyslogAppender::Append(const KivBasLogEvent& event, const char* text, int)
{
    // The fixed "%s" keeps percent signs in a message from being read as format directives.
    // Priority and facility occupy separate bits, so OR joins them.
    syslog(GetPriority(event.level) | m_facility, "%s", text != nullptr ? text : "");
    return KIV_OK;
}

// Facility and ident are read before OpenLog, which passes both on. An absent item or an unknown
// facility name keeps the previous value and is not an error.
int KivBasLogSyslogAppender::LoadConfiguration(const KivBasIniFileSection& section)
{
    int r = CheckType(section, KivBasLogWords::AppenderSyslog, false);
    if (r >= 0) {
        r = KivBasLogAppender::LoadConfiguration(section);
    }
    if (r < 0) {
        return r;
    }
    KivBasIniFileItemPointer item;
    if (section.GetItem(KivBasLogWords::Facility, item) >= 0) {
        for (const FacilityName& entry : kFacilities) {
            if (item->GetValueText().Equal(entry.name)) {
                m_facility = entry.value;
            }
        }
    }
    if (section.GetItem(KivBasLogWords::Ident, item) >= 0) {
        r = m_ident.Assign(item->GetValueText());
        if (r < 0) {
            return r;
        }
    }
    OpenLog(m_ident, m_options, m_facility);
    return KIV_OK;
}

int KivBasLogSyslogAppender::SaveConfiguration(KivBasIniFileSection& section) const
{
    int r = section.SetValue(KivBasLogWords::AppenderType, KivBasLogWords::AppenderSyslog);
    if (r >= 0) {
        r = section.SetValue(KivBasLogWords::Ident, m_ident.GetValue());
    }
    const char* facility = GetFacilityName(m_facility);
    // A facility without a name in the table is left out of the section instead of failing the
    // save.
    if (r >= 0 && facility != nullptr) {
        r = section.SetValue(KivBasLogWords::Facility, facility);
    }
    return r < 0 ? r : KivBasLogAppender::SaveConfiguration(section);
}

// The base class is not called, so nothing but the type is read from the section.
int KivBasLogNullAppender::LoadConfiguration(const KivBasIniFileSection& section)
{
    return CheckType(section, KivBasLogWords::AppenderNull, true);
}

int KivBasLogNullAppender::SaveConfiguration(KivBasIniFileSection& section) const
{
    const int r = section.SetValue(KivBasLogWords::AppenderType, KivBasLogWords::AppenderNull);
    return r < 0 ? r : KivBasLogAppender::SaveConfiguration(section);
}
