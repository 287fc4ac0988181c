// Persistent maps: loading 10,000 string pairs from their stored bytes, against
// decoding the same bytes by hand into a std::map of std::string.
#include "base/KivBasMap.h"
#include "base/KivBasMemoryStream.h"
#include "base/KivBasPersistent.h"
#include "base/KivBasPersistentMap.h"

#include "KivBenchRatio.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using StringMap = KivBasMap<KivBasPersistentString, KivBasPersistentString>;
using PersistentStringMap = KivBasPersistentMap<KivBasPersistentString, KivBasPersistentString, StringMap>;

constexpr int kEntries = 10000;

// Prints the time of one entry beside the items per second.
void CountEntries(benchmark::State& state)
{
    state.SetItemsProcessed(state.iterations() * kEntries);
    // The rate counter multiplies 10,000 by the iteration count and divides by the elapsed time,
    // and the invert flag turns that into seconds per entry. 100 iterations in 0.2 s give 0.2 /
    // 1,000,000, shown as 200 ns.
    state.counters["per_entry"] =
        benchmark::Counter(kEntries, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The stored form of a map of header-like names and values.
const std::vector<unsigned char>& Stored()
{
    // Built once, on the first call, so both benchmarks decode identical bytes and the building
    // stays outside their timed loops.
    static const std::vector<unsigned char> bytes = [] {
        PersistentStringMap map;
        for (int i = 0; i < kEntries; ++i) {
            char key[32];
            char value[64];
            // 7919 shares no factor with 10,000, so the remainders visit each number below 10,000
            // exactly once, in scattered order: 0, 7919, 5838, 3757. The keys are therefore
            // distinct, which the size check in LoadKiv relies on. The largest product, 9999 *
            // 7919, still fits an int.
            std::snprintf(key, sizeof key, "X-Header-%05d", (i * 7919) % kEntries);
            std::snprintf(value, sizeof value, "value %d of the entry, some text", i);
            KivBasPersistentString k;
            KivBasPersistentString v;
            k.Assign(key);
            v.Assign(value);
            map.Insert(k, v);
        }
        KivBasMemoryStream stream;
        map.Store(stream);
        long long size = 0;
        stream.GetSize(size);
        std::vector<unsigned char> made(static_cast<size_t>(size));
        stream.Read(0, made.data(), static_cast<unsigned>(size));
        return made;
    }();
    return bytes;
}

void LoadKiv(benchmark::State& state)
{
    // A copy of its own, because Stored() hands out a const vector and the stream is given a
    // writable pointer. It is made before the timed loop.
    std::vector<unsigned char> bytes = Stored();
    for (auto _ : state) {
        KivBasMemoryStream stream;
        stream.ConnectToBuffer(bytes.data(), static_cast<unsigned>(bytes.size()), static_cast<unsigned>(bytes.size()));
        PersistentStringMap map;
        if (map.Load(stream) < 0 || map.GetSize() != kEntries) {
            state.SkipWithError("load failed");
            break;
        }
        benchmark::DoNotOptimize(&map);
    }
    CountEntries(state);
}

// The direct path: sizes and UTF-16 units read in place, ASCII narrowed.
unsigned long long Size(const unsigned char*& p)
{
    // Eight bytes, least significant first, so the loop starts at the highest. The bytes 10 27
    // followed by six zeros give 0x2710, which is 10,000. The caller's pointer moves past them.
    unsigned long long v = 0;
    for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
    }
    p += 8;
    return v;
}

std::string Text(const unsigned char*& p)
{
    // The stored size counts UTF-16 units, not bytes. A key of 14 characters takes 8 + 28 bytes,
    // and only the low byte of each unit is kept, which is enough for the ASCII text that Stored()
    // writes.
    const unsigned long long units = Size(p);
    std::string text(units, '\0');
    for (unsigned long long i = 0; i < units; ++i) {
        text[i] = static_cast<char>(p[2 * i]);
    }
    p += 2 * units;
    return text;
}

void LoadStdMap(benchmark::State& state)
{
    const std::vector<unsigned char>& bytes = Stored();
    for (auto _ : state) {
        const unsigned char* p = bytes.data();
        std::map<std::string, std::string> map;
        const unsigned long long count = Size(p);
        for (unsigned long long i = 0; i < count; ++i) {
            // The key is read in a statement of its own because both calls advance p, and the key
            // lies before its value in the bytes.
            std::string key = Text(p);
            map[std::move(key)] = Text(p);
        }
        benchmark::DoNotOptimize(&map);
    }
    CountEntries(state);
}

const bool registered = [] {
    kivbench::Pair("persistent_map_load_10k_pairs", LoadKiv, "std::map", LoadStdMap);
    return true;
}();

}  // namespace
