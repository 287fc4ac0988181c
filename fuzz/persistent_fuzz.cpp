// Typed loads from an untrusted stream: strings, buffers, times, connection
// parameters and the persistent map of them, each from the same bytes.
#include "base/KivBasMap.h"
#include "base/KivBasMemoryStream.h"
#include "base/KivBasPersistent.h"
#include "base/KivBasPersistentMap.h"
#include "base/comm/KivBasCommConnectionParameters.h"

#include <cstddef>
#include <cstdint>

namespace {
using NameMap = KivBasMap<KivBasPersistentString, KivBasCommConnectionParameters>;
using PersistentMap = KivBasPersistentMap<KivBasPersistentString, KivBasCommConnectionParameters, NameMap>;

void Rewind(KivBasMemoryStream& stream)
{
    stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KivBasMemoryStream stream;
    stream.ConnectToBuffer(const_cast<unsigned char*>(data), static_cast<unsigned>(size),
                           static_cast<unsigned>(size));

    KivBasStringBase<char> text;
    KivBasPersistent::LoadStringValue(stream, text);
    Rewind(stream);
    KivBasPersistent::LoadedBufferValue buffer;
    KivBasPersistent::LoadBufferValue(stream, buffer);
    Rewind(stream);
    KivTimeStruct time;
    KivBasPersistent::LoadTimeValue(stream, time);
    Rewind(stream);
    KivBasCommConnectionParameters parameters;
    parameters.Load(stream);
    Rewind(stream);
    PersistentMap map;
    if (map.Load(stream) >= 0) {
        // What loaded must store again.
        KivBasMemoryStream out;
        map.Store(out);
    }
    return 0;
}
