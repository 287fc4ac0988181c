// A whole mail from outside bytes: the parse must stay bounded, restore the
// delimiter list, and printing must walk the whole tree without a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "mime/MimeParser.h"
#include "mime/Unstructured.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::istringstream in(bytes, std::ios::in | std::ios::binary);
    DelimiterList delimiters;
    ParsedPart part = ParseEntity(StreamPosIter(in, 0), StreamPosIter::EndOf(in), delimiters);
    if (!delimiters.empty())
        std::abort();
    if (!part.entity)
        return 0;
    size_t entities = 0;
    for (MimeEntity::MimeTreeIter walk(part.entity.get()); walk.IsValid(); walk.Next()) {
        MimeEntity* entity = walk.Current()->Get();
        entity->GetContentTransferEncoding();
        entity->GetContentDisposition();
        if (auto* leaf = dynamic_cast<Unstructured*>(entity))
            leaf->InsertBeforeMarker("[mark]", "--");
        ++entities;
    }
    if (entities > kMaxEntities)
        std::abort();
    std::ostringstream out;
    part.entity->Print(out);
    part.entity->PrintStructureDetails(out, "");
    // A printed mail parses again.
    std::istringstream again(out.str(), std::ios::in | std::ios::binary);
    DelimiterList none;
    ParseEntity(StreamPosIter(again, 0), StreamPosIter::EndOf(again), none);
    return 0;
}
