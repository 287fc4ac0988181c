// The interface identifier of libkivlog's log object, kept apart so that a
// module using it links nothing else of this library.
#include "base/daemon/IKivLogModule.h"

const KivBasGuid KIV_IID_LOG_OBJECT(0x34c0a222, 0xf469, 0x4327, 0x9f, 0x8b, 0x01, 0x9b, 0xc5, 0x63, 0x70, 0x61);
