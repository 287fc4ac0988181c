// The root connection parameters: the singleton's object and the static access
// through which the store client finds the root.
#include "base/comm/Kiv8CommRootConnectionParameters.h"

Kiv8CommRootConnectionParametersInitializer::Kiv8CommRootConnectionParametersInitializer()
{
    (void)m_parameters.SetPipeConnection(ROOT_PIPE_NAME);
}

const KivBasCommConnectionParameters* Kiv8CommRootConnectionParameters::GetConnectionParameters()
{
    const KivBasCommConnectionParameters* parameters = nullptr;
    {
        Kiv8CommRootConnectionParametersSingleton::Pointer instance =
            Kiv8CommRootConnectionParametersSingleton::GetInstanceSmPtr();
        // After teardown the instance is a private one that ends with this
        // scope; its address must not leave.
        if (!instance.IsEmpty() &&
            Kiv8CommRootConnectionParametersSingleton::Impl::ReadState() != detail::KIV_SINGLETON_DESTROYED) {
            parameters = &instance.Get()->GetConnectionParameters();
        }
    }
    return parameters;
}
