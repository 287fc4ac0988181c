// XOR streams: unmasking 64 MB read from a memory stream, and masking 64 MB
// written to one, against copying the same bytes with memcpy.
#include "base/KivBasMemoryStream.h"
#include "base/KivBasXorStream.h"

#include "KivBenchRatio.h"

#include <cstring>
#include <vector>

namespace {

constexpr unsigned kSize = 64u << 20;
// A key length that does not divide a vector register, so the phase wraps
// inside words.
const unsigned char kKey[] = "kiv-pipe-key-of-23bytes";

std::vector<unsigned char>& Source()
{
    static std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> made(kSize);
        for (unsigned i = 0; i < kSize; ++i) {
            made[i] = static_cast<unsigned char>(i * 131u + (i >> 9));
        }
        return made;
    }();
    return bytes;
}

// Reading unmasks the source's bytes into the target; writing masks the
// source's bytes into the target, through the stream's scratch chunks.
template <bool Writing>
void MaskKiv(benchmark::State& state)
{
    std::vector<unsigned char>& source = Source();
    std::vector<unsigned char> target(kSize);
    KivBasMemoryStream memory;
    if (Writing) {
        memory.ConnectToBuffer(target.data(), 0, kSize);
    } else {
        memory.ConnectToBuffer(source.data(), kSize, kSize);
    }
    KivBasXorStream stream;
    stream.SetKey(kKey, sizeof kKey - 1);
    stream.enabled = true;
    stream.target = &memory;
    for (auto _ : state) {
        memory.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
        if (Writing) {
            stream.Write(source.data(), kSize);
        } else {
            stream.Read(target.data(), kSize);
        }
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

void CopyMemcpy(benchmark::State& state)
{
    std::vector<unsigned char>& source = Source();
    std::vector<unsigned char> target(kSize);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), kSize);
        benchmark::DoNotOptimize(target.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSize);
}

const bool registered = [] {
    kivbench::Pair("xor_unmask_read_64MB", MaskKiv<false>, "memcpy", CopyMemcpy);
    kivbench::Pair("xor_mask_write_64MB", MaskKiv<true>, "memcpy", CopyMemcpy);
    return true;
}();

}  // namespace
