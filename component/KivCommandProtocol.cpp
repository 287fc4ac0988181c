// The command protocol's id, sent in every Hello.
#include "component/KivCommandProtocol.h"

const char* const KIV_COMMAND_PROTOCOL_ID = "KIV_COMMAND";
