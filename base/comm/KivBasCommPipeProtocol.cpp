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
    KivBasVector<unsigned char> loaded;
    if (count != 0) {
        result = loaded.Resize(count);
        if (KIV_SUCCEEDED(result)) {
            result = KivBasPersistent::LoadByteArray(stream, loaded.Data(), count);
        }
        if (KIV_FAILED(result)) {
            return result;
        }
    }
    data.Swap(loaded);
    return KIV_OK;
}

}  // namespace detail
