// The verdict of the scan-daemon stand-in on one path: the answer its control
// file fixes for the path, else whether the file holds the EICAR test string.
#pragma once

#include <string>

#include "platform/KivScandStandInSettings.h"

class KivScandStandInScanner {
public:
    // The name every EICAR find is reported with.
    static constexpr const char* EICAR_DETECTION = "EICAR_Test_File";

    explicit KivScandStandInScanner(const KivScandStandInSettings& settings) : m_settings(settings) {}

    // A file that cannot be read gives its error code as the result.
    KivScandStandInAnswer Scan(const std::string& path) const;

private:
    const KivScandStandInSettings& m_settings;
};
