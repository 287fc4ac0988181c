// The console appender: each line to standard output or standard error,
// serialised with all other console output of the process.
#pragma once

#include "base/daemon/KivBasLogAppender.h"
#include "base/daemon/KivBasTextStream.h"

class KivBasLogConsoleAppender : public KivBasLogAppender {
public:
    using KivBasLogAppender::Initialize;
    // Standard error when target is exactly "System.err", else standard output.
    int Initialize(const char* name, const char* target);
    // The text and a line feed in one write; the event is not read.
    int Append(const KivBasLogEvent& event, const char* text, int length) override;
    // "AppenderType", "BreakSeverity", then "Target": "System.out" or a missing
    // key selects standard output, any other value standard error.
    int LoadConfiguration(const KivBasIniFileSection& section) override;
    int SaveConfiguration(KivBasIniFileSection& section) const override;
    bool WritesToStandardError() const { return m_stream.IsStandardError(); }

private:
    KivBasConsoleOutputStream m_stream;
};
