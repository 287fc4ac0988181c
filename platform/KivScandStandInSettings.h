// What the scan-daemon stand-in is told by its control file: the highest
// protocol version it accepts, whether it registers its channel and obeys
// SIGTERM, and fixed answers for single paths (format: KivScandStandIn.cpp).
#pragma once

#include <map>
#include <string>

#include "tcpd/frontends/KivScandMessage.h"

// The answer fixed for one path: a final result code without object info, or
// an infection with the given detection name.
struct KivScandStandInAnswer {
    bool infected = false;
    int result = 0;
    std::string detection;
};

struct KivScandStandInSettings {
    unsigned short highestVersion = KIV_SCAND_PROTOCOL_VERSION;
    bool registers = true;
    bool obeysSigterm = true;
    std::map<std::string, KivScandStandInAnswer> answers;

    // Reads the control file at path; a missing file keeps the defaults.
    // false with a reason for a line that cannot be understood.
    bool Load(const std::string& path, std::string& error);
};
