// Parse-and-print throughput of the MIME library over generated mails (1 KB to
// 10 MB, flat and nested), with raw copying and python3's email package as
// baselines in the same run, and the resident memory of a 50 MB mail, which
// must not grow with the body. Prints MB/s and ratios; asserts nothing.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <chrono>
#include <unistd.h>

#include "mime/MimeParser.h"

namespace {

// Discards what is written, like writing to /dev/null without system calls.
class NullBuf : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

std::string Body(size_t bytes)
{
    std::string body;
    const std::string line = "The quick brown fox jumps over the lazy dog, again and again and again.\r\n";
    while (body.size() < bytes) {
        body += line;
    }
    return body;
}

std::string Flat(size_t bytes)
{
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: flat\r\nContent-Type: text/plain\r\n\r\n" +
           Body(bytes);
}

std::string Nested(size_t bytes)
{
    std::string mail = "From: a@example.org\r\nSubject: nested\r\nContent-Type: multipart/mixed; boundary=outer\r\n\r\n";
    const size_t parts = 8;
    for (size_t i = 0; i < parts; ++i) {
        mail += "--outer\r\nContent-Type: multipart/alternative; boundary=mid" + std::to_string(i) + "\r\n\r\n";
        for (int k = 0; k < 2; ++k) {
            mail += "--mid" + std::to_string(i) + "\r\nContent-Type: text/plain\r\n\r\n" + Body(bytes / parts / 2) +
                    "\r\n";
        }
        mail += "--mid" + std::to_string(i) + "--\r\n";
    }
    return mail + "--outer--\r\n";
}

long ResidentKb()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// MB/s of parse + print of the file, over rounds.
double ParsePrint(const std::string& path, size_t size, int rounds)
{
    NullBuf null;
    std::ostream out(&null);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::ifstream in(path, std::ios::binary);
        DelimiterList delimiters;
        ParsedPart part = ParseEntity(StreamPosIter(in, 0), StreamPosIter::EndOf(in), delimiters);
        if (part.entity) {
            part.entity->Print(out);
        }
    }
    return static_cast<double>(size) * rounds / Seconds(start) / 1e6;
}

double RawCopy(const std::string& path, size_t size, int rounds)
{
    NullBuf null;
    std::ostream out(&null);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::ifstream in(path, std::ios::binary);
        out << in.rdbuf();
    }
    return static_cast<double>(size) * rounds / Seconds(start) / 1e6;
}

}  // namespace

int main()
{
    char folder[] = "/tmp/kivbenchXXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 1;
    }
    struct Mail {
        std::string name;
        std::string bytes;
        int rounds;
    };
    std::vector<Mail> mails = {
        {"flat-1k", Flat(1000), 2000},      {"flat-100k", Flat(100000), 200}, {"flat-1m", Flat(1000000), 30},
        {"flat-10m", Flat(10000000), 3},    {"nested-100k", Nested(100000), 200},
        {"nested-1m", Nested(1000000), 30}, {"nested-10m", Nested(10000000), 3},
    };
    std::printf("%-12s %10s %12s %12s %12s %10s %10s\n", "mail", "bytes", "ours MB/s", "copy MB/s", "python MB/s",
                "ours/copy", "ours/py");
    for (const Mail& m : mails) {
        const std::string path = std::string(folder) + "/" + m.name + ".eml";
        std::ofstream(path, std::ios::binary) << m.bytes;
        const double ours = ParsePrint(path, m.bytes.size(), m.rounds);
        const double copy = RawCopy(path, m.bytes.size(), m.rounds);
        const int pyRounds = m.rounds / 10 > 0 ? m.rounds / 10 : 1;
        const std::string command = "python3 " KIV_MIME_BENCH_PY " " + std::to_string(pyRounds) + " " + path;
        double python = 0;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char name[512];
            if (std::fscanf(pipe, "%511s %lf", name, &python) != 2) {
                python = 0;
            }
            pclose(pipe);
        }
        std::printf("%-12s %10zu %12.1f %12.1f %12.1f %10.2f %10.1f\n", m.name.c_str(), m.bytes.size(), ours, copy,
                    python, ours / copy, python > 0 ? ours / python : 0.0);
        std::remove(path.c_str());
    }

    // Resident memory while a 50 MB mail is parsed and printed: the bodies
    // stay in the file, so the growth is that of the copy buffers alone.
    const std::string big = std::string(folder) + "/big.eml";
    std::ofstream(big, std::ios::binary) << Nested(50000000);
    const long before = ResidentKb();
    {
        std::ifstream in(big, std::ios::binary);
        DelimiterList delimiters;
        ParsedPart part = ParseEntity(StreamPosIter(in, 0), StreamPosIter::EndOf(in), delimiters);
        const long parsed = ResidentKb();
        NullBuf null;
        std::ostream out(&null);
        part.entity->Print(out);
        std::printf("50 MB mail: resident growth %ld KB after parse, %ld KB after print\n", parsed - before,
                    ResidentKb() - before);
    }
    std::remove(big.c_str());
    rmdir(folder);
    return 0;
}
