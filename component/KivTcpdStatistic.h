// The mail counters of the TCP daemon (type id 160, layout 1): counted by the
// threads that finish mails and record verdicts, stored by the command
// channel's thread, each operation under the one mutex.
#pragma once

#include "base/KivBasSyncMutex.h"
#include "component/KivStatistic.h"

class KivTcpdStatistic : public KivStatistic {
public:
    static constexpr unsigned int TYPE_ID = 160;
    static constexpr unsigned int VERSION = 1;
    // Bytes of a stored statistic: type id, version and six 8-byte counters.
    static constexpr unsigned int BLOB_SIZE = 4 + 4 + 6 * 8;

    // A mutex that cannot be created leaves every operation failing its lock
    // (the increments then count nothing).
    KivTcpdStatistic();

    // checked wraps by clearing the other counters and counting one reset,
    // then counts the mail; the rest wrap silently.
    void IncrementChecked();
    void IncrementSpam();
    void IncrementPhishing();
    void IncrementInfected();
    void IncrementDropped();
    void Reset();

    // checked, spam, phishing, infected, reset count, dropped, as size values.
    int StoreData(KivBasStream& stream) override;
    // Only layout 1; a failed read keeps the counters read before it.
    int LoadData(KivBasStream& stream) override;
    // One line per counter (and a reset line first once a wrap happened);
    // the $(@...) tokens are left for the reader to resolve.
    int FormatText(KivBasStringBase<char>& text) override;

    struct Counters {
        unsigned int checked;
        unsigned int spam;
        unsigned int phishing;
        unsigned int infected;
        unsigned int dropped;
        unsigned int resetCount;
    };
    Counters GetCounters();

private:
    void Increment(unsigned int Counters::*counter);
    // Runs step on each counter in the stored order under the mutex; the
    // first failure ends it.
    template <class Step>
    int EachStoredCounter(Step step);

    Counters m_counters{};
    KivBasSyncMutex m_mutex;
};
