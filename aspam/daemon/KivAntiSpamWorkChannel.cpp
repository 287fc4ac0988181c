// A request handler for each connection the work channel accepts.
#include "aspam/daemon/KivAntiSpamWorkChannel.h"

#include <new>

// Builds a handler around the shared scanner, attaches it to a smart pointer and initialises it
// with that same pointer; the caller's handler is assigned only once both steps have succeeded.
int KivAntiSpamWorkChannel::CreateHandler(KivBasSmartPointer<KivBasSrvProtocolHandler>& handler, unsigned int)
{
    Handler* fresh = new (std::nothrow) Handler(m_scanner);
    if (fresh == nullptr)
        return KIV_E_OUT_OF_MEMORY;
    KivBasSmartPointer<Handler, KivBasSrvProtocolHandler> created;
    int result = created.Attach(fresh);
    if (KIV_SUCCEEDED(result))
        result = created->Initialize(created);
    if (KIV_SUCCEEDED(result))
        handler = created;
    return result;
}
