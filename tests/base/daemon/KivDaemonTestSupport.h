// Helpers of the daemon-service tests: memory streams loaded with bytes and
// read back, reproducible pseudo-random data, and what an outside command
// (coreutils) prints for a file of such data.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/KivBasMemoryStream.h"
#include "base/KivBasResult.h"
#include "support/KivTestTempFolder.h"

namespace kivtest {

inline std::string MemoryContent(const KivBasMemoryStream& stream)
{
    return std::string(reinterpret_cast<const char*>(stream.GetBuffer()), stream.GetLength());
}

// Writes bytes into the stream and puts its position back at the start.
inline void LoadMemoryStream(KivBasMemoryStream& stream, const std::string& bytes)
{
    EXPECT_EQ(KIV_OK, stream.Write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    EXPECT_EQ(KIV_OK, stream.Seek(0, KivBasSeekableStream::SEEK_FROM_START));
}

// The same bytes for the same seed, every value of a byte occurring.
inline std::string PseudoRandomBytes(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return bytes;
}

// Stores bytes in a temporary file, runs "command file" and returns what it
// printed; a check fails when the command does.
inline std::string CommandOutputOnFile(const std::string& command, const std::string& bytes)
{
    TempFolder folder;
    EXPECT_TRUE(folder.Ok());
    const std::string path = folder / "data.bin";
    FILE* file = std::fopen(path.c_str(), "wbe");
    EXPECT_NE(nullptr, file);
    if (file == nullptr)
        return "";
    EXPECT_EQ(bytes.size(), std::fwrite(bytes.data(), 1, bytes.size(), file));
    EXPECT_EQ(0, std::fclose(file));
    FILE* pipe = popen((command + " " + path).c_str(), "r");
    EXPECT_NE(nullptr, pipe);
    if (pipe == nullptr)
        return "";
    std::string output;
    char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        output.append(chunk, got);
    EXPECT_EQ(0, pclose(pipe));
    return output;
}

}  // namespace kivtest
