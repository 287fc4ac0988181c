// The element life cycle shared by keys, values and locks.
#include "base/comm/KivBasCommElementLifeCycle.h"

namespace detail {

// The three steps run in order, each only if the one before succeeded. Registration comes last, so
// that a callback it triggers finds the path and the stream connection already set.
int KivBasCommElementLifeCycle::Initialize(const char* path,
                                           KivBasCommAssociativeMemoryConnectionUpdateCallback& callback)
{
    int result = m_path.Assign(path);
    if (KIV_SUCCEEDED(result)) {
        result = m_stream.Initialize(m_path, m_type);
    }
    if (KIV_SUCCEEDED(result)) {
        result = m_root.RegisterElement(m_path, callback, m_type);
    }
    if (KIV_FAILED(result)) {
        return result;
    }
    m_initialized = 1;
    return m_stream.IsOnline() ? KIV_OK : KIV_I_INITIALIZED_OFFLINE;
}

}  // namespace detail
