// What the scan-daemon stand-in is told by its control file: the highest
// protocol version it accepts, whether it registers its channel and obeys
// SIGTERM, fixed answers and partial reports for single paths, and a delay or
// silence for every answer (format: KivScandStandIn.cpp).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tcpd/frontends/protocols/KivScandMessage.h"

// The answer fixed for one path: a final result code without object info, or
// an infection with the given detection name.
struct KivScandStandInAnswer {
    bool infected = false;
    int result = 0;
    std::string detection;
};

struct KivScandStandInSettings {
    // The path that stands for every path in a partial line.
    static constexpr const char* EVERY_PATH = "*";
    // The detection name of a clean partial report.
    static constexpr const char* CLEAN_PARTIAL = "-";

    unsigned short highestVersion = KIV_SCAND_PROTOCOL_VERSION;
    bool registers = true;
    bool obeysSigterm = true;
    unsigned int delayMs = 0;
    bool silent = false;
    // Whether each infection found goes out first as a partial report too.
    bool reportsFound = false;
    // Where a copy of every scanned file goes, under the file's own name;
    // empty: no copies.
    std::string copyFolder;
    std::map<std::string, KivScandStandInAnswer> answers;
    // The detection names of the partial reports per path, in order; an empty
    // name is a clean report.
    std::map<std::string, std::vector<std::string>> partials;

    // Reads the control file at path; a missing file keeps the defaults.
    // false with a reason for a line that cannot be understood.
    bool Load(const std::string& path, std::string& error);
};
