// Runs a python3 script (or another command) as an independent oracle for
// tests: the script and its standard input go to a temporary folder, its
// standard output comes back as lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "support/KivTestTempFolder.h"

namespace kivtest {

// Runs a shell command and returns its standard output; expects it to succeed.
inline std::string CommandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) {
        return output;
    }
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        output.append(chunk, got);
    }
    EXPECT_EQ(pclose(pipe), 0);
    return output;
}

// Runs script with the given lines on its standard input and returns its
// standard output lines (without their line feeds); expects it to succeed.
inline std::vector<std::string> RunPython(const std::string& script, const std::vector<std::string>& input = {})
{
    std::vector<std::string> lines;
    TempFolder folder;
    EXPECT_TRUE(folder.Ok());
    if (!folder.Ok()) {
        return lines;
    }
    const std::string scriptPath = folder / "oracle.py";
    const std::string inputPath = folder / "input.txt";
    {
        std::ofstream scriptFile(scriptPath);
        scriptFile << script;
        std::ofstream inputFile(inputPath);
        for (const std::string& line : input) {
            inputFile << line << '\n';
        }
        EXPECT_TRUE(scriptFile.good() && inputFile.good());
    }
    const std::string output = CommandOutput("python3 " + scriptPath + " < " + inputPath);
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        lines.push_back(output.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Runs "python3 script arguments..." (each word quoted) and returns its exit
// status, -1 when it did not exit normally; output receives its standard
// output and error together.
inline int RunPythonScript(const std::string& python3, const std::string& script,
                           const std::vector<std::string>& arguments, std::string& output)
{
    std::string command = "'" + python3 + "' '" + script + "'";
    for (const std::string& argument : arguments) {
        command += " '" + argument + "'";
    }
    command += " 2>&1";
    output.clear();
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        output.append(chunk, got);
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kivtest
