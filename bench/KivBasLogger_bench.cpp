// A log record below its logger's level: the level test of KIV_SRV_LOG with
// typed items that are never computed, against a call of an empty function.
// A dropped record costs no formatting and no system call.
#include "base/server/KivBasSrvLogRecord.h"

#include "KivBenchRatio.h"

#include <cstdlib>

namespace {

// Admits INFO and above; a record that reaches it ends the run.
class InfoLogger : public KivBasLoggerBase {
public:
    InfoLogger() : KivBasLoggerBase(KIV_LOG_LEVEL_INFO) {}
    const char* GetName() override { return "bench"; }
    int Log(int, const char*, const char*, int, unsigned, unsigned, int, va_list*) override { std::abort(); }
};

InfoLogger& TheLogger()
{
    static InfoLogger logger;
    return logger;
}

__attribute__((noinline)) void Empty(unsigned int value) { benchmark::DoNotOptimize(value); }

void DroppedRecord(benchmark::State& state)
{
    KivBasLoggerBase* logger = &TheLogger();
    unsigned int count = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(logger);
        KIV_SRV_LOG(logger, KIV_LOG_SOURCE_PIPE_PROTOCOL, KIV_LOG_LEVEL_DEBUG, KivLogObject(&count),
                    KivLogSize(++count), KivLogString("dropped"));
    }
}

void EmptyCall(benchmark::State& state)
{
    unsigned int count = 0;
    for (auto _ : state)
        Empty(++count);
}

const bool registered = [] {
    kivbench::Pair("log_record_below_level", DroppedRecord, "empty_function", EmptyCall);
    return true;
}();

}  // namespace
