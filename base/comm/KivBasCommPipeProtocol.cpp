// The id strings of the store's two pipe protocols and the value-byte field
// they share.
#include "base/comm/KivBasCommPipeProtocol.h"

const char* const KIV_BAS_COMM_PROTOCOL_ID = "KIVCOM";
const char* const KIV_BAS_COMM_NOTIFICATION_PROTOCOL_ID = "KIVNOT";

namespace detail {

int KivBasCommStoreValueBytes(KivBasCommStream& stream, const KivBasVector<unsigned char>& data)
{
    const int result = KivBasPersistent::StoreSizeValue(stream, data.GetSize());
    if (KIV_FAILED(result) || data.GetSize() == 0) {
        return result;
    }
    return KivBasPersistent::StoreByteArray(stream, data.Data(), data.GetSize());
}

int KivBasCommLoadValueBytes(KivBasCommStream& stream, KivBasVector<unsigned char>& data)
{
    unsigned int count = 0;
    int result = KivBasPersistent::LoadBoundedSizeValue(stream, count, KIV_COMM_MAX_VALUE_DATA, 1);
    if (KIV_FAILED(result)) {
        return result;
    }
    // A stream that cannot tell how many bytes are left (a socket read as the
    // bytes come) gets the value in growing steps, so the memory follows the
    // bytes that arrived and not the count the peer announced.
    unsigned long long remaining = 0;
    unsigned int step = stream.GetRemainingLength(remaining) ? count : KIV_COMM_VALUE_LOAD_STEP;
    KivBasVector<unsigned char> loaded;
    unsigned int done = 0;
    while (done < count) {
        const unsigned int piece = count - done < step ? count - done : step;
        result = loaded.Resize(done + piece);
        if (KIV_SUCCEEDED(result)) {
            result = KivBasPersistent::LoadByteArray(stream, loaded.Data() + done, piece);
        }
        if (KIV_FAILED(result)) {
            return result;
        }
        done += piece;
        step = step > count / 2 ? count : step * 2;
    }
    data.Swap(loaded);
    return KIV_OK;
}

}  // namespace detail
