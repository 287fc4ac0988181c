// Stand-alone driver for the fuzz targets where libFuzzer is not available:
// replays the files named on the command line, or --runs=N inputs from a
// fixed-seed generator that mixes random bytes with printable text, so that a
// run is the same on every machine.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr unsigned kDefaultRuns = 10000;
constexpr size_t kMaxInputSize = 512;
// Bytes that the parsers treat specially: digits, signs, separators, UTF-7
// and UTF-8 markers, the letters of names and zones.
constexpr char kInteresting[] = "0123456789+-/:,. ()xX\xC0\x80\xE0\xF0\xED\xA0\xFF+-AZaz\t\r\n";

std::vector<uint8_t> NextInput(std::mt19937& random)
{
    const size_t size = random() % kMaxInputSize;
    std::vector<uint8_t> input(size);
    const unsigned style = random() % 3;
    for (auto& byte : input) {
        switch (style) {
        case 0:
            byte = static_cast<uint8_t>(random());
            break;
        case 1:
            byte = static_cast<uint8_t>(0x20 + random() % 0x5F);
            break;
        default:
            byte = static_cast<uint8_t>(kInteresting[random() % (sizeof kInteresting - 1)]);
            break;
        }
    }
    return input;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned runs = kDefaultRuns;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--runs=", 7) == 0)
            runs = static_cast<unsigned>(std::strtoul(argv[i] + 7, nullptr, 10));
        else
            files.push_back(argv[i]);
    }
    for (const char* name : files) {
        std::ifstream in(name, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", name);
            return 1;
        }
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(data.data(), data.size());
    }
    if (files.empty()) {
        std::mt19937 random(0x6b6976);
        for (unsigned i = 0; i < runs; ++i) {
            const std::vector<uint8_t> input = NextInput(random);
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
        std::printf("%u inputs replayed\n", runs);
    }
    return 0;
}
