// Test helper: writes typed values as "name hex" lines ("store"), or loads one
// typed value from hex bytes and prints "result value" ("load KIND HEX"), so an
// outside script can check the wire form against its own encoder.
#include "base/KivBasMemoryStream.h"
#include "base/KivBasPersistent.h"
#include "base/KivBasPersistentMap.h"
#include "base/comm/KivBasCommConnectionParameters.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using P = KivBasPersistent;
using NameMap = KivBasMap<KivBasPersistentString, KivBasCommConnectionParameters>;
using PersistentMap = KivBasPersistentMap<KivBasPersistentString, KivBasCommConnectionParameters, NameMap>;

// Writes two lower-case digits a byte, high half first: 171 is 0xAB and gives "ab". With a count
// of 0 the pointer is not read, so it may be null.
std::string Hex(const unsigned char* bytes, unsigned int count)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

// Appends the bytes to what the vector holds: "0aff" adds 0x0A and 0xFF. An odd length is refused
// before anything is added, while a pair that does not parse leaves the bytes before it in place.
bool Unhex(const char* text, std::vector<unsigned char>& bytes)
{
    const size_t length = std::strlen(text);
    if (length % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < length; i += 2) {
        unsigned int byte = 0;
        // The width of 2 keeps each call within its own pair; without it the first call would
        // swallow the following digits as well.
        if (std::sscanf(text + i, "%2x", &byte) != 1) {
            return false;
        }
        bytes.push_back(static_cast<unsigned char>(byte));
    }
    return true;
}

// Each step runs only if the one before succeeded, and the first error is returned. Insert's
// result is passed on as it is, so callers test it with KIV_FAILED instead of comparing it with
// KIV_OK.
int Put(PersistentMap& map, const char* name, const char* pipe)
{
    KivBasPersistentString key;
    KivBasCommConnectionParameters value;
    int r = key.Assign(name);
    if (KIV_SUCCEEDED(r)) {
        r = value.SetPipeConnection(pipe);
    }
    if (KIV_SUCCEEDED(r)) {
        r = map.Insert(key, value);
    }
    return r;
}

int Store()
{
    // 300 characters, so the length does not fit into a single byte.
    const std::string longText(300, 'q');
    const unsigned char buffer[3] = {9, 8, 7};
    // A vector keeps the output in the order listed here. Most names carry the value in decimal,
    // such as word_4660 for 0x1234, so a reader can tell what the bytes should encode. Two cases
    // capture the locals above by reference and must run before this function returns.
    const std::vector<std::pair<const char*, std::function<int(KivBasStream&)>>> cases = {
        {"size_5", [](KivBasStream& s) { return P::StoreSizeValue(s, 5); }},
        {"size_max", [](KivBasStream& s) { return P::StoreSizeValue(s, 0xFFFFFFFFu); }},
        {"bool_true", [](KivBasStream& s) { return P::StoreBoolValue(s, true); }},
        {"bool_false", [](KivBasStream& s) { return P::StoreBoolValue(s, false); }},
        {"int8_-2", [](KivBasStream& s) { return P::StoreInt8Value(s, -2); }},
        {"byte_171", [](KivBasStream& s) { return P::StoreByteValue(s, 171); }},
        {"mbchar_228", [](KivBasStream& s) { return P::StoreMbCharValue(s, '\xE4'); }},
        {"int16_-2", [](KivBasStream& s) { return P::StoreInt16Value(s, -2); }},
        {"word_4660", [](KivBasStream& s) { return P::StoreWordValue(s, 0x1234); }},
        {"wchar_8364", [](KivBasStream& s) { return P::StoreWCharValue(s, 0x20AC); }},
        {"tchar_A", [](KivBasStream& s) { return P::StoreTCharValue(s, 'A'); }},
        {"int32_-2", [](KivBasStream& s) { return P::StoreInt32Value(s, -2); }},
        {"dword_305419896", [](KivBasStream& s) { return P::StoreDWordValue(s, 0x12345678u); }},
        {"errorcode_E001004A", [](KivBasStream& s) { return P::StoreErrorCodeValue(s, KIV_E_INVALID_DATA); }},
        {"int64_-2", [](KivBasStream& s) { return P::StoreInt64Value(s, -2); }},
        {"qword_72623859790382856", [](KivBasStream& s) { return P::StoreQWordValue(s, 0x0102030405060708ull); }},
        {"filesize_4294967297", [](KivBasStream& s) { return P::StoreFileSizeValue(s, 0x100000001LL); }},
        {"time_unix_epoch", [](KivBasStream& s) { return P::StoreTimeValue(s, KivTimeStruct()); }},
        {"time_undefined", [](KivBasStream& s) { return P::StoreTimeValue(s, KIV_UNDEFINED_TIME_STRUCT); }},
        {"buffer_987", [&](KivBasStream& s) { return P::StoreBufferValue(s, buffer, 3); }},
        {"buffer_empty", [](KivBasStream& s) { return P::StoreBufferValue(s, nullptr, 0); }},
        {"string_ab", [](KivBasStream& s) { return P::StoreStringValue(s, "ab"); }},
        {"string_empty", [](KivBasStream& s) { return P::StoreStringValue(s, ""); }},
        {"string_utf8", [](KivBasStream& s) { return P::StoreStringValue(s, "\xC3\xA4x\xF0\x9F\x98\x80"); }},
        {"string_q300", [&](KivBasStream& s) { return P::StoreStringValue(s, longText.c_str()); }},
        {"connection_pipe_ab",
         [](KivBasStream& s) {
             KivBasCommConnectionParameters p;
             const int r = p.SetPipeConnection("ab");
             return KIV_FAILED(r) ? r : p.Store(s);
         }},
        {"map_4",
         [](KivBasStream& s) {
             PersistentMap map;
             // The keys go in unsorted, three of them share a beginning and one is a capital, so
             // the bytes show the order in which the map writes its entries. Each pipe name
             // repeats its key, as in pipe-ab, which exposes a pair that was mixed up.
             for (const char* name : {"abc", "a", "ab", "B"}) {
                 const int r = Put(map, name, (std::string("pipe-") + name).c_str());
                 if (KIV_FAILED(r)) {
                     return r;
                 }
             }
             return map.Store(s);
         }},
    };
    for (const auto& [name, store] : cases) {
        // Each case gets its own stream, so its line holds only its own bytes.
        KivBasMemoryStream stream;
        const int r = store(stream);
        // The first failure ends the run with status 1; the lines printed before it stay in the
        // output, so a caller has to look at the status too.
        if (KIV_FAILED(r)) {
            std::fprintf(stderr, "%s: store failed with 0x%08x\n", name, static_cast<unsigned int>(r));
            return 1;
        }
        std::printf("%s %s\n", name, Hex(stream.GetBuffer(), stream.GetLength()).c_str());
    }
    return 0;
}

// Prints the load's result and, on success, the value: numbers in decimal,
// texts and bytes in hex, a map as name=pipe pairs of hex texts.
int Load(const std::string& kind, KivBasStream& stream)
{
    // Each known kind overwrites this, and an unknown one returns before the result is printed.
    int r = KIV_E_INVALID_ARG;
    std::string value;
    if (kind == "size") {
        // The variable is preset because the text is built even after a failed load; that text is
        // then discarded for "-".
        unsigned int size = 0;
        r = P::LoadSizeValue(stream, size);
        value = std::to_string(size);
    } else if (kind == "bool") {
        bool b = false;
        r = P::LoadBoolValue(stream, b);
        value = b ? "1" : "0";
    } else if (kind == "word") {
        unsigned short w = 0;
        r = P::LoadWordValue(stream, w);
        value = std::to_string(w);
    } else if (kind == "int64") {
        long long v = 0;
        r = P::LoadInt64Value(stream, v);
        value = std::to_string(v);
    } else if (kind == "string") {
        KivBasStringBase<char> text;
        r = P::LoadStringValue(stream, text);
        // Hex keeps the output on one line whatever the string contains, line ends and spaces
        // included.
        value = Hex(reinterpret_cast<const unsigned char*>(text.GetValue()), text.GetSizeInElements());
    } else if (kind == "buffer") {
        P::LoadedBufferValue buffer;
        r = P::LoadBufferValue(stream, buffer);
        value = Hex(buffer.GetData(), buffer.GetSize());
    } else if (kind == "connection") {
        KivBasCommConnectionParameters p;
        r = p.Load(stream);
        const KivBasStringBase<char>& pipe = p.GetPipeConnectionPipeName();
        // The connection type comes first in decimal, then a colon and the pipe name in hex, so a
        // pipe named ab ends in ":6162".
        value = std::to_string(p.GetConnectionType()) + ":" +
                Hex(reinterpret_cast<const unsigned char*>(pipe.GetValue()), pipe.GetSizeInElements());
    } else if (kind == "map") {
        PersistentMap map;
        r = map.Load(stream);
        for (NameMap::ConstIterator it = map.Begin(); it != map.End(); ++it) {
            const KivBasStringBase<char>& pipe = it->Value.GetPipeConnectionPipeName();
            // The comma goes before each pair but the first. Key a with pipe-a gives
            // 61=706970652d61, and an empty map gives no text at all.
            value += (value.empty() ? "" : ",") +
                     Hex(reinterpret_cast<const unsigned char*>(it->Key.GetValue()), it->Key.GetSizeInElements()) +
                     "=" + Hex(reinterpret_cast<const unsigned char*>(pipe.GetValue()), pipe.GetSizeInElements());
        }
    } else {
        // An unknown kind is a usage error: nothing goes to standard output and the status is 2.
        std::fprintf(stderr, "unknown kind %s\n", kind.c_str());
        return 2;
    }
    // A rejected input is a result to report, not a failure of this program, so the status stays
    // 0. Such a line looks like "e001004a -", while an empty string that loads well leaves nothing
    // after the space.
    std::printf("%08x %s\n", static_cast<unsigned int>(r), KIV_SUCCEEDED(r) ? value.c_str() : "-");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // The argument count must match exactly; a surplus word leads to the usage text.
    if (argc == 2 && std::strcmp(argv[1], "store") == 0) {
        return Store();
    }
    if (argc == 4 && std::strcmp(argv[1], "load") == 0) {
        std::vector<unsigned char> bytes;
        if (!Unhex(argv[3], bytes)) {
            std::fprintf(stderr, "bad hex\n");
            return 2;
        }
        KivBasMemoryStream stream;
        // An empty HEX argument skips the write, so the load runs on an empty stream and shows how
        // the kind treats missing data.
        if (!bytes.empty() && KIV_FAILED(stream.Write(bytes.data(), static_cast<unsigned int>(bytes.size())))) {
            return 2;
        }
        // The load reads from the current position, so the stream has to go back from the end of
        // the written bytes to their start.
        if (KIV_FAILED(stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START))) {
            return 2;
        }
        return Load(argv[2], stream);
    }
    std::fprintf(stderr, "usage: %s store | load KIND HEX\n", argv[0]);
    return 2;
}
