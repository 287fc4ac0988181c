// Random numbers: ranges of the derived draws, the weighted choice, and the
// seeded sequence (process-wide, so each seeded run happens in a child).
#include "base/KivBasRandom.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>
#include <vector>

namespace {

// Trial division: a composite n has a divisor no larger than its square root, so no larger
// candidate needs trying. 1 passes although it is no prime, because the draws tested below may
// return it; 0 does not pass.
bool IsOneOrPrime(unsigned int n)
{
    if (n < 2) {
        return n == 1;
    }
    for (unsigned int d = 2; d * d <= n; ++d) {
        if (n % d == 0) {
            return false;
        }
    }
    return true;
}

TEST(KivBasRandom, PrimeDWordStaysInItsRange)
{
    // The primes up to 12 are 2, 3, 5, 7 and 11. The generator leaves out the first four and may
    // return 1, so 1 and 11 remain. The draw is repeated so that both values turn up, since the
    // comparison needs the exact set.
    std::set<unsigned int> small;
    for (int i = 0; i < 300; ++i) {
        small.insert(KivGenerateRandomPrimeDWord(12));
    }
    EXPECT_EQ(small, (std::set<unsigned int>{1, 11}));

    // Limits 1 and 2 leave 1 as the sole legal result, and the last limit spans the whole unsigned
    // range. The limit itself counts as inside the range.
    for (unsigned int limit : {1u, 2u, 1000u, 100000u, 0xFFFFFFFFu}) {
        for (int i = 0; i < 200; ++i) {
            const unsigned int r = KivGenerateRandomPrimeDWord(limit);
            ASSERT_GE(r, 1u) << limit;
            ASSERT_LE(r, limit);
            // Rules out 2, the one even prime; the check for 3, 5 and 7 below covers the other
            // small primes.
            ASSERT_EQ(r % 2, 1u) << r;
            ASSERT_TRUE(IsOneOrPrime(r)) << r;
            ASSERT_TRUE(r != 3 && r != 5 && r != 7) << r;
        }
    }
    // A limit of 0 leaves nothing to draw, and the result 0 lies outside the range of the other
    // limits, so a caller can tell it apart.
    EXPECT_EQ(KivGenerateRandomPrimeDWord(0), 0u);
}

TEST(KivBasRandom, ChooseRandomEvent)
{
    const double halves[] = {0.5, 0.5};
    // Index 1 has to come back each time, so an event of weight 0 is not picked while another has
    // all the weight.
    const double certain[] = {0.0, 1.0};
    // With no weight at all the result is the number of events, here 2, which is one past the last
    // valid index. A caller must check for it before indexing.
    const double nothing[] = {0.0, 0.0};
    std::set<unsigned int> seen;
    for (int i = 0; i < 200; ++i) {
        seen.insert(KivChooseRandomEvent(2, halves));
        EXPECT_EQ(KivChooseRandomEvent(2, certain), 1u);
        EXPECT_EQ(KivChooseRandomEvent(2, nothing), 2u);
        // Zero events follow the same rule: the result equals the count, 0, and no weight array is
        // needed.
        EXPECT_EQ(KivChooseRandomEvent(0, nullptr), 0u);
    }
    EXPECT_EQ(seen, (std::set<unsigned int>{0, 1}));
}

TEST(KivBasRandom, BoolAndBuffers)
{
    std::set<unsigned int> bools;
    for (int i = 0; i < 200; ++i) {
        bools.insert(KivGenerateRandomBool());
    }
    EXPECT_EQ(bools, (std::set<unsigned int>{0, 1}));

    // Both arrays start out equal, all zero, so a fill that wrote nothing would fail the
    // comparison below.
    unsigned char a[32] = {};
    unsigned char b[32] = {};
    KivGenerateRandomBuffer(a, sizeof(a));
    KivGenerateRandomBuffer(b, sizeof(b));
    EXPECT_NE(std::vector<unsigned char>(a, a + 32), std::vector<unsigned char>(b, b + 32));
    KivGenerateRandomBuffer(nullptr, 0);  // nothing to fill
}

// What a child draws after a seed: sixteen dwords, then (after seeding again)
// the first dword byte by byte and a word, then a buffer.
struct SeededRun {
    unsigned int dwords[16];
    // Drawn right after the second seeding, so these are the same four draws that made up
    // dwords[0].
    unsigned char bytes[4];
    // Takes the fifth and sixth draws after the second seeding, which are the upper half of
    // dwords[1].
    unsigned short word;
    unsigned char buffer[16];
};

// The child seeds itself, so the parent's generator keeps its state. The struct travels through
// the pipe as raw bytes, which works because both processes share one layout. If the pipe cannot
// be made, the failure is recorded and an all-zero run comes back.
SeededRun RunSeeded(unsigned int seed)
{
    SeededRun run{};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return run;
    }
    // Empties the stdio buffers before the fork, so the child does not inherit pending output.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        SeededRun mine{};
        KivInitializeRandomSeedForProcess(seed);
        for (unsigned int& value : mine.dwords) {
            value = KivGenerateRandomDWord();
        }
        KivInitializeRandomSeedForProcess(seed);
        for (unsigned char& value : mine.bytes) {
            value = KivGenerateRandomByte();
        }
        mine.word = KivGenerateRandomWord();
        KivGenerateRandomBuffer(mine.buffer, sizeof(mine.buffer));
        // _exit ends the child without running exit handlers or returning into the test runner it
        // was copied from. The status is 0 only if the whole struct was written.
        _exit(write(fds[1], &mine, sizeof(mine)) == static_cast<ssize_t>(sizeof(mine)) ? 0 : 1);
    }
    // The parent must drop its own write end before reading; otherwise a child that died without
    // writing would leave the read waiting forever instead of giving end of file.
    close(fds[1]);
    EXPECT_EQ(read(fds[0], &run, sizeof(run)), static_cast<ssize_t>(sizeof(run)));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return run;
}

TEST(KivBasRandom, SeedGivesAReproducibleSequence)
{
    const SeededRun first = RunSeeded(4711);
    const SeededRun second = RunSeeded(4711);
    const SeededRun other = RunSeeded(4712);
    EXPECT_EQ(std::vector<unsigned int>(first.dwords, first.dwords + 16),
              std::vector<unsigned int>(second.dwords, second.dwords + 16));
    EXPECT_NE(std::vector<unsigned int>(first.dwords, first.dwords + 16),
              std::vector<unsigned int>(other.dwords, other.dwords + 16));

    // The dword is made of four draws, the first one in the top byte.
    const unsigned int composed = (static_cast<unsigned int>(first.bytes[0]) << 24) |
                                  (static_cast<unsigned int>(first.bytes[1]) << 16) |
                                  (static_cast<unsigned int>(first.bytes[2]) << 8) | first.bytes[3];
    // Bytes 0x12, 0x34, 0x56, 0x78 would have to compose to 0x12345678. The order matters to
    // anyone relying on a seed: swapping two draws inside the dword would change the sequence.
    EXPECT_EQ(composed, first.dwords[0]);
    EXPECT_EQ(first.word, first.dwords[1] >> 16);
    EXPECT_EQ(first.word, second.word);

    // Buffers feed keys and names: a seed never makes them repeat.
    EXPECT_NE(std::vector<unsigned char>(first.buffer, first.buffer + 16),
              std::vector<unsigned char>(second.buffer, second.buffer + 16));
}

TEST(KivBasRandom, ThreadsDrawConcurrently)
{
    std::vector<std::thread> threads;
    // Sized in full before the threads start, so no reallocation moves the elements, and thread t
    // touches just sums[t]. That is why the test itself needs no lock.
    std::vector<unsigned int> sums(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&sums, t]() {
            for (int i = 0; i < 500; ++i) {
                sums[t] ^= KivGenerateRandomDWord();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_NE(sums[0], sums[1]);  // 2^-32 chance of equality
}

}  // namespace
