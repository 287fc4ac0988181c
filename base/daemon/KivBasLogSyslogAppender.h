// The appenders that write no file: syslog and null (discards everything).
#pragma once

#include <syslog.h>

#include "base/daemon/KivBasLogAppender.h"

class KivBasLogSyslogAppender : public KivBasLogAppender {
public:
    // Facility LOG_DAEMON, options 0, then the base's Initialize.
    int Initialize(const char* name);
    // syslog(priority of the event's level | facility, "%s", text); always 0.
    int Append(const KivBasLogEvent& event, const char* text, int length) override;
    // "AppenderType", "BreakSeverity", "Facility" (a known name sets it),
    // "Ident"; then openlog with the ident, options and facility.
    int LoadConfiguration(const KivBasIniFileSection& section) override;
    int SaveConfiguration(KivBasIniFileSection& section) const override;

    int GetFacility() const { return m_facility; }
    void SetFacility(int facility) { m_facility = facility; }
    const KivBasStringBase<char>& GetIdent() const { return m_ident; }

    // The facility's name, or null when it has none.
    static const char* GetFacilityName(int facility);
    // The syslog priority of a log level.
    static int GetPriority(int level);

private:
    int m_facility = LOG_DAEMON;
    int m_options = 0;
    KivBasStringBase<char> m_ident;
};

class KivBasLogNullAppender : public KivBasLogAppender {
public:
    int Append(const KivBasLogEvent&, const char*, int) override { return KIV_OK; }
    // Only "AppenderType", which must be "Null".
    int LoadConfiguration(const KivBasIniFileSection& section) override;
    int SaveConfiguration(KivBasIniFileSection& section) const override;
};
