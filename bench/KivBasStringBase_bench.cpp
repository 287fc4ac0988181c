// Strings on mail-sized texts: searching a megabyte for a substring and for
// one character, and building a megabyte from small pieces.
#include "base/KivBasStringBase.h"

#include "KivBenchRatio.h"

#include <cstring>
#include <string>

namespace {

constexpr size_t kTextSize = 1 << 20;
// The blank line that ends a mail's header, placed near the end of the text.
const char kNeedle[] = "\r\n\r\nbody";
constexpr char kRareCharacter = '~';

const std::string& Haystack()
{
    static const std::string text = [] {
        std::string made = kivbench::MailText(kTextSize);
        // The needle is 8 bytes without its terminator and replaces 8 bytes, so the text keeps its
        // size. It starts at 1,048,512 and the rare character sits at 1,048,560, after the needle,
        // so that a search has to cross almost the whole megabyte.
        made.replace(kTextSize - 64, sizeof kNeedle - 1, kNeedle);
        made[kTextSize - 16] = kRareCharacter;
        return made;
    }();
    return text;
}

void KivHaystack(KivBasStringBase<char>& text)
{
    // The length is passed along, so the string is built without looking for a terminator.
    text.Assign(Haystack().data(), static_cast<unsigned int>(Haystack().size()));
}

void SetBytes(benchmark::State& state, size_t perIteration)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * perIteration));
}

void FindSubstringKiv(benchmark::State& state)
{
    KivBasStringBase<char> text;
    // The text is copied before the loop, so only the search is timed.
    KivHaystack(text);
    KivBasStringBase<char> needle;
    needle.Assign(kNeedle, sizeof kNeedle - 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.Find(needle));
    }
    SetBytes(state, kTextSize);
}

void FindSubstringMemmem(benchmark::State& state)
{
    const std::string& text = Haystack();
    for (auto _ : state) {
        // The size leaves out the needle's terminating zero, which does not occur after "body" in
        // the text and would make the search fail.
        benchmark::DoNotOptimize(memmem(text.data(), text.size(), kNeedle, sizeof kNeedle - 1));
    }
    SetBytes(state, kTextSize);
}

void FindCharacterKiv(benchmark::State& state)
{
    KivBasStringBase<char> text;
    KivHaystack(text);
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.Find(kRareCharacter));
    }
    SetBytes(state, kTextSize);
}

void FindCharacterMemchr(benchmark::State& state)
{
    const std::string& text = Haystack();
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memchr(text.data(), kRareCharacter, text.size()));
    }
    SetBytes(state, kTextSize);
}

constexpr char kPiece[] = "0123456789";
// 10, without the terminator, which would otherwise end up between the pieces.
constexpr unsigned kPieceSize = sizeof kPiece - 1;

void AppendPiecesKiv(benchmark::State& state)
{
    for (auto _ : state) {
        // A new string for each iteration, so the cost of growing from empty is part of every
        // measurement. A string kept from the last pass would already be full and the inner loop
        // would not run.
        KivBasStringBase<char> text;
        // The size is tested before each append, so the last piece may run over: 104,858 pieces
        // make 1,048,580 bytes, 4 more than SetBytes counts. The std::string loop stops at the
        // same point, so the comparison holds.
        while (text.GetSizeInElements() < kTextSize) {
            text.Append(kPiece, kPieceSize);
        }
        benchmark::DoNotOptimize(text.GetValue());
    }
    SetBytes(state, kTextSize);
}

void AppendPiecesString(benchmark::State& state)
{
    for (auto _ : state) {
        std::string text;
        while (text.size() < kTextSize) {
            text.append(kPiece, kPieceSize);
        }
        benchmark::DoNotOptimize(text.data());
    }
    SetBytes(state, kTextSize);
}

const bool registered = [] {
    kivbench::Pair("find_substring_1MB", FindSubstringKiv, "memmem", FindSubstringMemmem);
    kivbench::Pair("find_character_1MB", FindCharacterKiv, "memchr", FindCharacterMemchr);
    kivbench::Pair("append_10_byte_pieces_1MB", AppendPiecesKiv, "std::string", AppendPiecesString);
    return true;
}();

}  // namespace
