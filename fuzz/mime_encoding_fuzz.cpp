// Transfer-encoding decoders and encoders fed outside bytes in pieces: every
// call stays inside the output it was given, and encoding then decoding gives
// the input back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "mime/Encoding.h"
#include "mime/HeaderText.h"

namespace {

// Cuts the input into slices of piece bytes and ends with one call of length 0, whose output still
// counts, so a coder can flush what it holds back. Five bytes with piece 2 give lengths 2, 2, 1,
// 0. The piece must not be zero, or the first call would already be the last.
std::string Pass(CEncoding& coding, bool encode, const std::string& input, size_t piece)
{
    std::string out;
    for (size_t at = 0;; at += piece) {
        const size_t length = at < input.size() ? std::min(piece, input.size() - at) : 0;
        const size_t room = encode ? coding.MaxEncodedSize(length) : coding.MaxDecodedSize(length);
        std::unique_ptr<char[]> block(new char[room + 1]);
        char* target = block.get();
        const int n = encode ? coding.Encode(input.data() + at, length, &target, room)
                             : coding.Decode(input.data() + at, length, &target, room);
        if (n < 0 || static_cast<size_t>(n) > room)
            std::abort();
        out.append(target, static_cast<size_t>(n));
        if (length == 0)
            return out;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks a piece of 1 to 97 bytes: 96 gives 97, and 97 gives 1 again.
    const size_t piece = 1 + data[0] % 97;
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (int code = kEncoding7bit; code <= kEncodingBinHex; ++code) {
        std::unique_ptr<CEncoding> decoder(CreateEncoding(code));
        if (code >= kEncodingUuencode) {
            char out[64];
            for (size_t at = 0; at < input.size(); at += piece) {
                char* target = out;
                const std::string chunk = input.substr(at, piece);
                // The cast keeps the comparison signed; against a plain sizeof, a negative result
                // would turn into a huge number and abort.
                if (decoder->Decode(chunk.data(), chunk.size(), &target, sizeof(out)) > static_cast<int>(sizeof(out)))
                    std::abort();
            }
            continue;
        }
        Pass(*decoder, false, input, piece);
        std::unique_ptr<CEncoding> encoder(CreateEncoding(code));
        std::unique_ptr<CEncoding> back(CreateEncoding(code));
        // Fresh coders carry no state over from the raw decode above. The encoded text is cut
        // again by piece, so the cuts can fall inside an encoded group.
        if (Pass(*back, false, Pass(*encoder, true, input, piece), piece) != input)
            std::abort();
    }
    const std::string text(input.c_str());
    FreeEncodedWord(DecodeEncodedWord(text.c_str()));
    ParseTransferEncodingField(text.c_str());
    const char* p = text.c_str();
    // Each call gets the address of p, so reading can go on where the last token ended.
    for (int i = 0; i < 8; ++i)
        std::free(ReadHeaderToken(&p));
    return 0;
}
