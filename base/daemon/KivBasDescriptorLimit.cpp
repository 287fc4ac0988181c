// Raising the soft descriptor limit to the hard one.
#include "base/daemon/KivBasDescriptorLimit.h"

#include "base/KivBasResult.h"

#include <sys/resource.h>

int KivBasRaiseDescriptorLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    if (limit.rlim_cur == limit.rlim_max)
        return KIV_OK;
    // An ordinary process may raise its soft limit up to the hard one. The hard limit goes back
    // unchanged, since raising it would need a privilege.
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
    return KIV_OK;
}
