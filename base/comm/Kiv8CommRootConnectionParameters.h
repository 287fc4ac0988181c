// The connection parameters of the store root: a pipe connection to the one
// well-known pipe through which every process reaches the associative memory,
// held once per module in a module singleton.
#pragma once

#include "base/KivBasModuleSingleton.h"
#include "base/comm/KivBasCommConnectionParameters.h"

// The object of the module singleton KivBasModuleSingleton<this, 1>, torn down
// first of the module's singletons.
class Kiv8CommRootConnectionParametersInitializer {
public:
    // The pipe on which the watchdog serves the store root.
    static constexpr char ROOT_PIPE_NAME[] = "18BDADB7-190D-4251-869F-1A05CD133BC2";

    // A pipe connection to the root; should the name not be copied (no memory),
    // the parameters stay without a name.
    Kiv8CommRootConnectionParametersInitializer();
    Kiv8CommRootConnectionParametersInitializer(const Kiv8CommRootConnectionParametersInitializer&) = delete;
    Kiv8CommRootConnectionParametersInitializer& operator=(const Kiv8CommRootConnectionParametersInitializer&) =
        delete;

    const KivBasCommConnectionParameters& GetConnectionParameters() const { return m_parameters; }

private:
    KivBasCommConnectionParameters m_parameters;
};

using Kiv8CommRootConnectionParametersSingleton = KivBasModuleSingleton<Kiv8CommRootConnectionParametersInitializer, 1>;

class Kiv8CommRootConnectionParameters {
public:
    // The module's root parameters, created on first use and valid until the
    // module's teardown. Null after the teardown (a late caller would otherwise
    // get a private object that dies on return) and when no memory was left.
    static const KivBasCommConnectionParameters* GetConnectionParameters();
};
