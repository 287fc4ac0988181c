// Random numbers of the process: buffers, numbers of several widths, a random
// odd number free of small factors and a weighted choice. Values come from the
// kernel (getrandom); only after an explicit seed do the number draws follow
// the C library's reproducible sequence, which is then the point.
#pragma once

#include "base/KivBasSyncMutex.h"

namespace detail {
// The generator's state: one per module (a module singleton), created on first
// use. While seeded is clear every value comes from the kernel.
class RandomNumberGenerator {
public:
    RandomNumberGenerator();

    KivBasSyncMutex mutex;
    unsigned char seeded = 0;
    unsigned int sequence = 0;  // state of the reproducible sequence
};
}  // namespace detail

// Fills size bytes from the kernel's generator: keys, names and GUIDs rest on
// these bytes, so they never follow a seeded sequence.
void KivGenerateRandomBuffer(unsigned char* buffer, unsigned int size);
// Bits 31-24 come from the first byte drawn, 7-0 from the fourth.
unsigned int KivGenerateRandomDWord();
unsigned short KivGenerateRandomWord();
unsigned char KivGenerateRandomByte();
// 0 or 1.
unsigned char KivGenerateRandomBool();
// An odd number from 1 to limit that is 1 or a prime of at least 11 (3, 5 and
// 7 are never returned). A limit of 0 leaves no number to choose: 0.
unsigned int KivGenerateRandomPrimeDWord(unsigned int limit);
// Index i with the i-th probability; count when the probabilities add up to
// less than the value drawn.
unsigned int KivChooseRandomEvent(unsigned int count, const double* probabilities);
// Makes the number draws of the process follow a reproducible sequence from
// seed (two processes with the same seed draw the same numbers).
void KivInitializeRandomSeedForProcess(unsigned int seed);
// Nothing to do: the kernel's generator needs no seed.
void KivInitializeRandomSeedForProcess();
void KivInitializeRandomSeedForThread(unsigned int seed);
