// The component's own store server: connect registers the key creator before
// the server listens, so the key is there for the first client.
#include "component/KivCommRoot.h"

KivCommRoot::~KivCommRoot()
{
    Disconnect();
}

int KivCommRoot::LeafName(const KivBasStringBase<char>& fullPath, KivBasStringBase<char>& leaf)
{
    const unsigned int slash = fullPath.FindRight('/');
    if (slash == KIV_STRING_NPOS)
        return leaf.Assign(fullPath);
    return fullPath.GetSubStringToEnd(leaf, slash + 1);
}

int KivCommRoot::Connect(const char* componentPath, const KivBasCommConnectionParameters& parameters,
                         unsigned int accessMaskLow, unsigned int accessMaskHigh)
{
    if (connected)
        return KIV_W_STILL_RUNNING;
    int result = path.Assign(componentPath);
    if (KIV_SUCCEEDED(result))
        result = LeafName(path, name);
    if (KIV_SUCCEEDED(result))
        result = connectionParameters.Assign(parameters);
    // The creator keeps what it was first given: a retry after a failure
    // must not initialise it twice.
    if (KIV_SUCCEEDED(result) && keyCreator.GetName().IsEmpty())
        result = keyCreator.Initialize(path.GetValue(), accessMaskLow, accessMaskHigh);
    if (KIV_SUCCEEDED(result))
        result = keyCreatorRegistration.Register(&server, keyCreator.GetName(), &keyCreator);
    if (KIV_SUCCEEDED(result)) {
        result = server.Start(connectionParameters.GetPipeConnectionPipeName().GetValue());
        if (KIV_FAILED(result))
            keyCreatorRegistration.Unregister();
    }
    if (KIV_FAILED(result))
        return result;
    connected = true;
    return KIV_OK;
}

void KivCommRoot::Disconnect()
{
    if (!connected)
        return;
    if (keyCreatorRegistration.IsRegistered())
        keyCreatorRegistration.Unregister();
    server.Stop();
    connected = false;
}
