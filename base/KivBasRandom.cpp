// The process's random generator: the kernel's getrandom for every value, and
// the C library's rand_r sequence for number draws once a seed was given, so a
// run can be repeated. One module singleton holds the mutex and the seed state.
#include "base/KivBasRandom.h"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/KivBasModuleSingleton.h"
#include "base/KivBasTime.h"

namespace {

using Generator = KivBasModuleSingleton<detail::RandomNumberGenerator>;

constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;
constexpr unsigned int kFirstTrialDivisor = 11;

// Last resort when the kernel refuses getrandom (a filtered system call): the
// C library's sequence seeded from the stamp and the process id.
void FillFromFallback(unsigned char* buffer, size_t size)
{
    static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    static bool seeded = false;
    static unsigned int state = 0;
    pthread_mutex_lock(&lock);
    if (!seeded) {
        state = KivGetTimestamp() ^ static_cast<unsigned int>(getpid());
        seeded = true;
    }
    for (size_t i = 0; i < size; ++i) {
        buffer[i] = static_cast<unsigned char>(rand_r(&state));
    }
    pthread_mutex_unlock(&lock);
}

void FillFromKernel(unsigned char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        ssize_t got = getrandom(buffer + done, size - done, 0);
        if (got > 0) {
            done += static_cast<size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            FillFromFallback(buffer + done, size - done);
            return;
        }
    }
}

// Draws size bytes for a number: from the seeded sequence when one was set
// (one rand_r call per byte, in order, under the generator's mutex), else
// from the kernel.
void DrawNumberBytes(unsigned char* bytes, size_t size)
{
    auto generator = Generator::GetInstanceSmPtr();
    detail::RandomNumberGenerator* state = generator.Get();
    if (state == nullptr || !state->mutex.Initialized() || state->mutex.Acquire(-1) < 0) {
        FillFromKernel(bytes, size);
        return;
    }
    if (state->seeded != 0) {
        for (size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<unsigned char>(rand_r(&state->sequence));
        }
        state->mutex.Release();
        return;
    }
    state->mutex.Release();
    FillFromKernel(bytes, size);
}

}  // namespace

detail::RandomNumberGenerator::RandomNumberGenerator() : mutex(false)
{
    mutex.Create(false);  // without it, draws go to the kernel and a seed is ignored
}

void KivGenerateRandomBuffer(unsigned char* buffer, unsigned int size)
{
    FillFromKernel(buffer, size);
}

unsigned int KivGenerateRandomDWord()
{
    unsigned char bytes[4];
    DrawNumberBytes(bytes, sizeof(bytes));
    return (static_cast<unsigned int>(bytes[0]) << 24) | (static_cast<unsigned int>(bytes[1]) << 16) |
           (static_cast<unsigned int>(bytes[2]) << 8) | bytes[3];
}

unsigned short KivGenerateRandomWord()
{
    unsigned char bytes[2];
    DrawNumberBytes(bytes, sizeof(bytes));
    return static_cast<unsigned short>((bytes[0] << 8) | bytes[1]);
}

unsigned char KivGenerateRandomByte()
{
    unsigned char byte = 0;
    DrawNumberBytes(&byte, 1);
    return byte;
}

unsigned char KivGenerateRandomBool() { return KivGenerateRandomByte() & 1u; }

unsigned int KivGenerateRandomPrimeDWord(unsigned int limit)
{
    if (limit == 0) {
        return 0;  // no number lies in range, and the modulo below would divide by zero
    }
    for (;;) {
        unsigned int r = KivGenerateRandomDWord() % limit;
        if (r % 2 == 0) {
            r += 1;
        }
        if (r % 3 == 0 || r % 5 == 0 || r % 7 == 0) {
            continue;
        }
        const unsigned int root = static_cast<unsigned int>(std::sqrt(static_cast<double>(r)));
        bool composite = false;
        for (unsigned int d = kFirstTrialDivisor; d <= root; ++d) {
            if (r % d == 0) {
                composite = true;
                break;
            }
        }
        if (!composite) {
            return r;
        }
    }
}

unsigned int KivChooseRandomEvent(unsigned int count, const double* probabilities)
{
    double x = KivGenerateRandomDWord() * kTwoToMinus32;
    for (unsigned int i = 0; i < count; ++i) {
        x -= probabilities[i];
        if (x < 0) {
            return i;
        }
    }
    return count;
}

void KivInitializeRandomSeedForProcess(unsigned int seed)
{
    auto generator = Generator::GetInstanceSmPtr();
    detail::RandomNumberGenerator* state = generator.Get();
    if (state == nullptr || !state->mutex.Initialized() || state->mutex.Acquire(-1) < 0) {
        return;
    }
    state->sequence = seed;
    state->seeded = 1;
    state->mutex.Release();
}

void KivInitializeRandomSeedForProcess() {}

void KivInitializeRandomSeedForThread(unsigned int) {}
