// The TCP daemon's mail counters: increments, the blob's class data and the
// statistic text.
#include "component/KivTcpdStatistic.h"

#include "base/KivBasPersistent.h"
#include "base/KivException.h"
#include "base/KivStringBase.h"
#include "base/server/KivBasSrvLockGuard.h"

namespace {

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;
using C = KivTcpdStatistic::Counters;

// The stored order: the reset count stands before dropped.
constexpr unsigned int C::*STORED_ORDER[] = {&C::checked, &C::spam,       &C::phishing,
                                             &C::infected, &C::resetCount, &C::dropped};

// Ties a printed line's format to the member it shows, so FormatText needs no code per counter,
// just one row in the table.
struct TextLine {
    const char* format;
    unsigned int C::*counter;
};
// Rows print in this order, which is independent of STORED_ORDER. resetCount has no row:
// FormatText only tests it for zero and then shows RESET_LINE, without the number.
constexpr TextLine TEXT_LINES[] = {
    {"$(@Kivtcpd_Statistic_checked)%d\n", &C::checked},   {"$(@Kivtcpd_Statistic_spam)%d\n", &C::spam},
    {"$(@Kivtcpd_Statistic_phishing)%d\n", &C::phishing}, {"$(@Kivtcpd_Statistic_infected)%d\n", &C::infected},
    {"$(@Kivtcpd_Statistic_dropped)%d\n", &C::dropped},
};
constexpr const char* RESET_LINE = "$(@KivLnsd_Statistic_Reset)\n";

}  // namespace

KivTcpdStatistic::KivTcpdStatistic() : KivStatistic(TYPE_ID, VERSION)
{
    m_mutex.Create(false);
}

// The member pointer lets one body serve four counters. checked must not come through here,
// because its wrap also has to clear the others.
void KivTcpdStatistic::Increment(unsigned int Counters::*counter)
{
    Guard guard(m_mutex, Guard::MustAcquire);
    if (guard.Held())
        ++(m_counters.*counter);
}

void KivTcpdStatistic::IncrementChecked()
{
    Guard guard(m_mutex, Guard::MustAcquire);
    if (!guard.Held())
        return;
    // An unsigned counter is zero after an increment only when it wrapped. With 32 bits, checked
    // 4294967295, spam 10 and resetCount 2 become checked 1, spam 0 and resetCount 3.
    if (++m_counters.checked == 0) {
        // Taken before the clearing below, which zeroes resetCount too.
        const unsigned int resets = m_counters.resetCount + 1;
        m_counters = Counters{};
        m_counters.resetCount = resets;
        m_counters.checked = 1;
    }
}

void KivTcpdStatistic::IncrementSpam() { Increment(&Counters::spam); }
void KivTcpdStatistic::IncrementPhishing() { Increment(&Counters::phishing); }
void KivTcpdStatistic::IncrementInfected() { Increment(&Counters::infected); }
void KivTcpdStatistic::IncrementDropped() { Increment(&Counters::dropped); }

// Unlike a wrap in IncrementChecked, this also zeroes resetCount, so FormatText stops printing the
// reset line.
void KivTcpdStatistic::Reset()
{
    Guard guard(m_mutex, Guard::MustAcquire);
    if (guard.Held())
        m_counters = Counters{};
}

KivTcpdStatistic::Counters KivTcpdStatistic::GetCounters()
{
    Guard guard(m_mutex, Guard::MustAcquire);
    // The returned copy is made before guard is destroyed, and later increments don't change it.
    return m_counters;
}

// step gets a reference to the counter itself, so the same walk serves StoreData, which reads it,
// and LoadData, which fills it; both thus keep one order. The mutex stays held across the stream
// calls, so increments wait for them.
template <class Step>
int KivTcpdStatistic::EachStoredCounter(Step step)
{
    Guard guard(m_mutex, Guard::MayFail);
    if (!guard.Held())
        return guard.Result();
    for (unsigned int C::*counter : STORED_ORDER) {
        const int result = step(m_counters.*counter);
        if (KIV_FAILED(result))
            return result;
    }
    return KIV_OK;
}

int KivTcpdStatistic::StoreData(KivBasStream& stream)
{
    return EachStoredCounter([&](unsigned int& counter) { return KivBasPersistent::StoreSizeValue(stream, counter); });
}

int KivTcpdStatistic::LoadData(KivBasStream& stream)
{
    // Tested before the lock and the first read, so a blob of another version leaves the counters
    // and the stream position as they were.
    if (GetVersion() != VERSION)
        return KIV_E_INVALID_ARG;
    return EachStoredCounter([&](unsigned int& counter) { return KivBasPersistent::LoadSizeValue(stream, counter); });
}

int KivTcpdStatistic::FormatText(KivBasStringBase<char>& text)
{
    Guard guard(m_mutex, Guard::MayFail);
    if (!guard.Held())
        return guard.Result();
    try {
        // The text is built aside and assigned in one step at the end, so a failed lock or an
        // exception while building leaves the caller's text untouched.
        KivStringBase<char> built;
        KivStringBase<char> line;
        if (m_counters.resetCount != 0)
            built += RESET_LINE;
        for (const TextLine& item : TEXT_LINES) {
            line.Format(item.format, static_cast<int>(m_counters.*item.counter));
            built += line;
        }
        return text.Assign(built.GetInternalString());
    } catch (const KivException& error) {
        return error.GetCode();
    }
}
