// Tests of the statistic blob and the TCP daemon's mail counters: the byte
// form, loads that stop part-way, the wrap of the checked counter, the text
// lines and increments from several threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/KivBasMemoryStream.h"
#include "component/KivTcpdStatistic.h"
#include "server/KivBasPipeTestSupport.h"

namespace {

using kivtest::Bytes;
using kivtest::Hex;
using Counters = KivTcpdStatistic::Counters;

// Returns the blob as hex digits, so a failed comparison can be read field by field.
std::string StoredBlob(KivTcpdStatistic& statistic)
{
    KivBasMemoryStream stream;
    EXPECT_EQ(statistic.Store(stream), 0);
    return Hex(stream.GetBuffer(), stream.GetLength());
}

// Loads hex bytes into the statistic; the load's result.
int LoadBlob(KivTcpdStatistic& statistic, const std::string& hex)
{
    const std::string bytes = Bytes(hex);
    KivBasMemoryStream stream;
    EXPECT_EQ(stream.Write(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<unsigned int>(bytes.size())),
              0);
    EXPECT_EQ(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START), 0);
    return statistic.Load(stream);
}

// One counter as the blob holds it: eight bytes, lowest first, with the upper four zero. For
// example, 258 is 0x102 and becomes "0201000000000000".
std::string Size(unsigned int value)
{
    // Sixteen hex digits and the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x00000000", value & 0xFF, (value >> 8) & 0xFF,
                  (value >> 16) & 0xFF, value >> 24);
    return text;
}

// The type id and then the version, four bytes each, lowest byte first, so the version here is 1.
// With six counters of eight bytes a blob has 8 + 48 = 56 bytes.
const std::string HEADER = "a0000000" "01000000";

// A counter added to the struct must be added here too, or the tests would pass over a difference
// in it.
bool operator==(const Counters& a, const Counters& b)
{
    return a.checked == b.checked && a.spam == b.spam && a.phishing == b.phishing && a.infected == b.infected &&
           a.dropped == b.dropped && a.resetCount == b.resetCount;
}

// The string starts with other text, so the comparisons also prove that FormatText replaces the
// content and does not append to it.
std::string Text(KivTcpdStatistic& statistic)
{
    KivBasStringBase<char> text;
    EXPECT_EQ(text.Assign("previous content"), 0);
    EXPECT_EQ(statistic.FormatText(text), 0);
    return text.GetValue();
}

TEST(KivTcpdStatistic, BlobHoldsTheCountersWithTheResetCountBeforeDropped)
{
    KivTcpdStatistic statistic;
    EXPECT_EQ(StoredBlob(statistic), HEADER + Size(0) + Size(0) + Size(0) + Size(0) + Size(0) + Size(0));
    EXPECT_EQ(Bytes(StoredBlob(statistic)).size(), KivTcpdStatistic::BLOB_SIZE);

    statistic.IncrementChecked();
    statistic.IncrementChecked();
    statistic.IncrementSpam();
    statistic.IncrementPhishing();
    statistic.IncrementInfected();
    for (int i = 0; i < 5; ++i)
        statistic.IncrementDropped();
    // The last two fields are reset count 0 and dropped 5; the unequal numbers would expose a
    // swap.
    EXPECT_EQ(StoredBlob(statistic), HEADER + Size(2) + Size(1) + Size(1) + Size(1) + Size(0) + Size(5));
    // With a reset count of 0 the text has no reset line.
    EXPECT_EQ(Text(statistic), "$(@Kivtcpd_Statistic_checked)2\n"
                               "$(@Kivtcpd_Statistic_spam)1\n"
                               "$(@Kivtcpd_Statistic_phishing)1\n"
                               "$(@Kivtcpd_Statistic_infected)1\n"
                               "$(@Kivtcpd_Statistic_dropped)5\n");

    // An explicit reset clears dropped as well and does not add to the reset count, which is 0
    // afterwards.
    statistic.Reset();
    EXPECT_TRUE(statistic.GetCounters() == Counters{});
}

TEST(KivTcpdStatistic, CheckedWrapsIntoAResetAndCountsTheMail)
{
    KivTcpdStatistic statistic;
    // The blob has the reset count 7 before dropped 6, while Counters has dropped first; hence the
    // 6, 7 at the end of the next expected value.
    ASSERT_EQ(LoadBlob(statistic, HEADER + Size(0xFFFFFFFFu) + Size(3) + Size(4) + Size(5) + Size(7) + Size(6)), 0);
    statistic.IncrementSpam();
    EXPECT_TRUE(statistic.GetCounters() == (Counters{0xFFFFFFFFu, 4, 4, 5, 6, 7}));
    statistic.IncrementChecked();
    // The checked counter was at its maximum, so this mail sets the counters to 0, raises the
    // reset count from 7 to 8 and is then counted itself, giving checked 1.
    EXPECT_TRUE(statistic.GetCounters() == (Counters{1, 0, 0, 0, 0, 8}));
    // The reset line says only that a reset took place; the count of 8 is not shown.
    EXPECT_EQ(Text(statistic), "$(@KivLnsd_Statistic_Reset)\n"
                               "$(@Kivtcpd_Statistic_checked)1\n"
                               "$(@Kivtcpd_Statistic_spam)0\n"
                               "$(@Kivtcpd_Statistic_phishing)0\n"
                               "$(@Kivtcpd_Statistic_infected)0\n"
                               "$(@Kivtcpd_Statistic_dropped)0\n");

    // The other counters wrap silently; the text shows 32 signed bits.
    ASSERT_EQ(LoadBlob(statistic, HEADER + Size(0x80000000u) + Size(0xFFFFFFFFu) + Size(0) + Size(0) + Size(0) +
                                      Size(0)),
              0);
    statistic.IncrementSpam();
    EXPECT_EQ(statistic.GetCounters().spam, 0u);
    // 0x80000000 read as a signed number is -2147483648. The match at position 0 also shows that
    // no reset line comes first, so the wrap of spam did not count as a reset.
    EXPECT_EQ(Text(statistic).rfind("$(@Kivtcpd_Statistic_checked)-2147483648\n", 0), 0u);
}

TEST(KivTcpdStatistic, LoadsStopAtTheFirstBadField)
{
    // All nines, a value that no bad blob contains, so a field that the load left alone can be
    // told from one it set.
    const Counters before{9, 9, 9, 9, 9, 9};
    const std::string beforeBlob = HEADER + Size(9) + Size(9) + Size(9) + Size(9) + Size(9) + Size(9);
    struct Case {
        const char* name;
        std::string blob;
        int expected;
        Counters after;
        // What GetVersion returns after the load, even a refused one.
        unsigned int version;
    };
    // A load is not undone when it fails. Fields read before the bad one keep their new values:
    // after "ends after spam" checked is 1 and spam 2, the rest still 9. An unsupported version is
    // refused but remembered, whereas a wrong type id stops the load before the version is taken.
    // An upper half of 1 makes spam too large for 32 bits, so it stays 9.
    const std::vector<Case> cases = {
        {"another type id", "a1000000" "01000000" + Size(1) + Size(1) + Size(1) + Size(1) + Size(1) + Size(1),
         KIV_E_INVALID_ARG, before, 1},
        {"version 2", "a0000000" "02000000" + Size(1) + Size(1) + Size(1) + Size(1) + Size(1) + Size(1),
         KIV_E_INVALID_ARG, before, 2},
        {"ends after spam", HEADER + Size(1) + Size(2), KIV_E_END_OF_STREAM, {1, 2, 9, 9, 9, 9}, 1},
        {"spam with an upper half", HEADER + Size(1) + "0200000001000000" + Size(3), KIV_E_VALUE_OVERFLOW,
         {1, 9, 9, 9, 9, 9}, 1},
        {"empty", "", KIV_E_END_OF_STREAM, before, 1},
    };
    for (const Case& c : cases) {
        // A new object for each case, so neither counters nor version carry over from the case
        // before.
        KivTcpdStatistic statistic;
        ASSERT_EQ(LoadBlob(statistic, beforeBlob), 0);
        EXPECT_EQ(LoadBlob(statistic, c.blob), c.expected) << c.name;
        EXPECT_TRUE(statistic.GetCounters() == c.after) << c.name;
        EXPECT_EQ(statistic.GetVersion(), c.version) << c.name;
    }
}

TEST(KivTcpdStatistic, IncrementsFromSeveralThreadsAllCount)
{
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 2000;
    KivTcpdStatistic statistic;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&statistic] {
            for (int i = 0; i < ROUNDS; ++i) {
                statistic.IncrementChecked();
                statistic.IncrementSpam();
                statistic.IncrementInfected();
                // Each thread stores 20 times in its 2000 rounds, so stores run among the other
                // threads' increments and must not lose one.
                if (i % 100 == 0) {
                    KivBasMemoryStream stream;
                    EXPECT_EQ(statistic.Store(stream), 0);
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    const unsigned int total = THREADS * ROUNDS;
    // 4 * 2000 = 8000 for the three counters that were incremented; phishing, dropped and the
    // reset count stay 0.
    EXPECT_TRUE(statistic.GetCounters() == (Counters{total, total, 0, total, 0, 0}));
}

}  // namespace
