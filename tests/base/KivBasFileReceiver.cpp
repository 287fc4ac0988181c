// Receiving end of the file hand-over test, run as a separate program: opens
// the channel named by argv[1] in $KIV8INSTDIR/var/run, rebuilds a file stream
// from the state sent on it, reports what it sees (result, position, rights,
// content, a mapped window) and writes the text it is sent at the end of the file.
#include "base/KivBasFile.h"
#include "base/KivBasPersistent.h"
#include "base/KivBasStreamUnixSocket.h"

#include <cstring>
#include <memory>
#include <new>

namespace {
// Largest file the test hands over; bounds what the receiver allocates.
constexpr long long MAX_TEST_FILE_SIZE = 1 << 20;

int Run(KivBasStreamUnixSocket& channel)
{
    unsigned short id = 0;
    if (KIV_FAILED(KivBasPersistent::LoadWordValue(channel, id)) || id != KivBasFile::STREAM_ID)
        return 10;
    KivBasFile file;
    const int rebuilt = file.ReadStateAndReconstruct(channel, channel);
    if (KIV_FAILED(KivBasPersistent::StoreErrorCodeValue(channel, rebuilt)))
        return 11;
    if (KIV_FAILED(rebuilt))
        return 0;

    long long position = -1;
    file.GetCurrentPosition(position);
    long long size = -1;
    const int sized = file.GetSize(size);
    if (KIV_FAILED(sized) || size < 0 || size > MAX_TEST_FILE_SIZE)
        return 12;
    std::unique_ptr<unsigned char[]> content(new (std::nothrow) unsigned char[size + 1]);
    if (!content)
        return 13;
    const int read = file.Read(0, content.get(), static_cast<unsigned int>(size));

    bool mappedEqual = false;
    KivBasStreamMapContext::InternalContext* window = nullptr;
    if (size > 0 && KIV_SUCCEEDED(file.MapImpl(0, 0, window, true))) {
        mappedEqual = window->available == size && std::memcmp(window->WindowBegin(), content.get(), size) == 0;
        window->Unmap();
        delete window;
    }

    if (KIV_FAILED(KivBasPersistent::StoreFileSizeValue(channel, position)) ||
        KIV_FAILED(KivBasPersistent::StoreBoolValue(channel, file.CanRead())) ||
        KIV_FAILED(KivBasPersistent::StoreBoolValue(channel, file.CanWrite())) ||
        KIV_FAILED(KivBasPersistent::StoreErrorCodeValue(channel, read)) ||
        KIV_FAILED(KivBasPersistent::StoreBufferValue(channel, content.get(), static_cast<unsigned int>(size))) ||
        KIV_FAILED(KivBasPersistent::StoreBoolValue(channel, mappedEqual)))
        return 14;

    KivBasPersistent::LoadedBufferValue append;
    if (KIV_FAILED(KivBasPersistent::LoadBufferValue(channel, append)))
        return 15;
    const int written = file.Write(size, append.GetData(), append.GetSize());
    if (KIV_FAILED(KivBasPersistent::StoreErrorCodeValue(channel, written)))
        return 16;
    return 0;
}
}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    KivBasStreamUnixSocket channel;
    if (channel.Open(argv[1], false, nullptr) != KIV_OK)
        return 3;
    return Run(channel);
}
