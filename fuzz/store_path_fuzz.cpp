// Store paths from an untrusted caller or peer: each line of the input is a
// path. The parser's normal form of a path it accepts is the path itself and
// parses to the same items; the path map takes the paths (the line's first
// byte picks the element type), holds an entry for each path and ancestor, and
// is empty again once every registration is undone. The root connection goes
// to a pipe that does not exist, and no thread runs.
#include "base/comm/KivBasCommPathMap.h"
#include "base/comm/KivBasCommPathParser.h"
#include "base/comm/KivBasCommPhysicalConnections.h"
#include "base/comm/KivBasCommWatchServer.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using detail::KivBasCommElementType;
using detail::KivBasCommPathParser;

// More paths than this add nothing the first ones do not reach.
constexpr size_t MAX_PATHS = 8;
constexpr char ROOT_PIPE[] = "/nonexistent/kiv-fuzz-root";

class Callback : public detail::KivBasCommAssociativeMemoryConnectionUpdateCallback {
public:
    void ConnectionClosed() override {}
    void ConnectionEstablished(const KivBasSmartPointer<detail::KivBasCommPhysicalConnectionBase>&) override {}
};

struct Client {
    Client() : physical(mutex), watchServer(mutex), pathMap(watchServer, physical)
    {
        KivBasCommConnectionParameters root;
        if (mutex.Create(false) < 0 || watchServer.Initialize(&pathMap, nullptr) < 0 ||
            pathMap.Initialize(nullptr) < 0 || physical.Initialize(nullptr) < 0 ||
            root.SetPipeConnection(ROOT_PIPE) < 0 || pathMap.SetRootConnectionParameters(root) < 0)
            std::abort();
    }

    KivBasSyncMutex mutex;
    detail::KivBasCommPhysicalConnections physical;
    detail::KivBasCommWatchServer watchServer;
    detail::KivBasCommPathMap pathMap;
};

bool Same(const KivBasStringBase<char>& a, const KivBasStringBase<char>& b)
{
    return a.GetSizeInElements() == b.GetSizeInElements() &&
           std::memcmp(a.GetValue(), b.GetValue(), a.GetSizeInElements()) == 0;
}

// Parser invariants; true when the path parses.
bool CheckParser(const KivBasStringBase<char>& path)
{
    KivBasCommPathParser parser;
    KivBasStringBase<char> normal;
    const int parsed = parser.Parse(path);
    const int normalised = KivBasCommPathParser::Normalize(path, normal);
    if ((parsed < 0) != (normalised < 0))
        std::abort();
    if (parsed < 0)
        return false;
    const unsigned int count = parser.GetItemCount();
    if (count == 0 || !parser.GetItem(0).IsEmpty())
        std::abort();
    for (unsigned int i = 1; i < count; ++i) {
        const KivBasStringBase<char>& item = parser.GetItem(i);
        if (std::memchr(item.GetValue(), '/', item.GetSizeInElements()) != nullptr)
            std::abort();
    }
    KivBasStringBase<char> rebuilt;
    if (parser.GetPath(count - 1, rebuilt) < 0 || !Same(rebuilt, path) || !Same(normal, path))
        std::abort();
    KivBasCommPathParser again;
    if (again.Parse(normal) < 0 || again.GetItemCount() != count)
        std::abort();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Client client;
    struct Registered {
        KivBasStringBase<char> path;
        KivBasCommElementType::Type type;
        Callback callback;
    };
    std::vector<Registered> paths(MAX_PATHS);
    size_t count = 0;
    const char* text = reinterpret_cast<const char*>(data);
    const char* end = text + size;
    while (text < end && count < MAX_PATHS) {
        const char* line = static_cast<const char*>(std::memchr(text, '\n', static_cast<size_t>(end - text)));
        if (line == nullptr)
            line = end;
        if (line > text) {
            Registered& entry = paths[count];
            entry.type = static_cast<KivBasCommElementType::Type>(static_cast<unsigned char>(*text) % 4);
            if (entry.path.Assign(text + 1, static_cast<unsigned int>(line - text - 1)) < 0)
                std::abort();
            ++count;
        }
        text = line + 1;
    }

    if (client.mutex.Acquire(-1) < 0)
        std::abort();
    for (size_t i = 0; i < count; ++i) {
        Registered& entry = paths[i];
        const bool parses = CheckParser(entry.path);
        const int result = client.pathMap.RegisterCallback(entry.path, &entry.callback, entry.type);
        if (result < 0) {
            if (!parses)
                continue;
            // Only a clash of types refuses a path that parses.
            if (result != KIV_E_INVALID_ITEM_PATH)
                std::abort();
            continue;
        }
        if (!parses)
            std::abort();
        detail::KivBasCommPathMapElement* element = client.pathMap.GetElement(entry.path);
        if (element == nullptr || element->GetType() != entry.type)
            std::abort();
    }
    for (size_t i = 0; i < count; ++i)
        client.pathMap.UnregisterCallback(paths[i].path, &paths[i].callback);
    if (client.pathMap.GetElementCount() != 0)
        std::abort();
    client.mutex.Release();
    return 0;
}
