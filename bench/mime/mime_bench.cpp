// Parse-and-print throughput of the MIME library over generated mails (1 KB to
// 10 MB, flat, multipart and nested up to 20 levels), against GMime 3 on the
// same files where the build found it, raw copying and python3's email package
// in the same run, and the resident memory of a 50 MB mail, which must not
// grow with the body. Prints MB/s and ratios; asserts nothing.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

#ifdef KIV_MIME_BENCH_GMIME
#include <gmime/gmime.h>
#endif

#include "mime/MimeParser.h"

namespace {

// Each figure is the best of this many timed runs, taken in turn with the
// baselines, so a busy moment of the shared machine hits one run, not a column.
constexpr int kTrials = 5;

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

// Base64-like lines of 76 characters, as an attachment's body is sent.
std::string Base64Body(size_t bytes)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string body;
    size_t k = 0;
    while (body.size() < bytes) {
        for (int i = 0; i < 76; ++i) {
            body += kAlphabet[(k++ * 7919) % 64];
        }
        body += "\r\n";
    }
    return body;
}

const char kHeaders[] =
    "Return-Path: <a@example.org>\r\nReceived: from mx.example.org (mx.example.org [192.0.2.1])\r\n"
    "\tby mail.example.net with ESMTP id 4A1B2C3D; Thu, 17 Dec 2026 06:00:00 +0000\r\n"
    "From: Alice <a@example.org>\r\nTo: Bob <b@example.net>\r\nDate: Thu, 17 Dec 2026 06:00:00 +0000\r\n"
    "Message-ID: <20261217060000.1234@example.org>\r\nMIME-Version: 1.0\r\n";

std::string Flat(size_t bytes)
{
    return "From: a@example.org\r\nTo: b@example.org\r\nSubject: flat\r\nContent-Type: text/plain\r\n\r\n" +
           Body(bytes);
}

// A text part and its HTML alternative, the shape of most small mails.
std::string Alternative(size_t bytes)
{
    std::string mail = std::string(kHeaders) +
                       "Subject: small\r\nContent-Type: multipart/alternative; boundary=\"alt-0123456789\"\r\n\r\n";
    const size_t room = bytes > mail.size() + 400 ? (bytes - mail.size() - 400) / 2 : 0;
    mail += "--alt-0123456789\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + Body(room) + "\r\n";
    mail += "--alt-0123456789\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body>" + Body(room) +
            "</body></html>\r\n";
    return mail + "--alt-0123456789--\r\n";
}

// A text part and an attachment that makes up nearly all of the bytes.
std::string Attachment(size_t bytes)
{
    std::string mail =
        std::string(kHeaders) + "Subject: report\r\nContent-Type: multipart/mixed; boundary=\"mix-0123456789\"\r\n\r\n";
    mail += "--mix-0123456789\r\nContent-Type: text/plain\r\n\r\n" + Body(1000) + "\r\n";
    mail += "--mix-0123456789\r\nContent-Type: application/octet-stream; name=\"r.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"r.bin\"\r\n\r\n" +
            Base64Body(bytes) + "\r\n";
    return mail + "--mix-0123456789--\r\n";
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

// Multiparts nested depth levels deep, each holding a text part before the
// next level: forwarded mails inside forwarded mails.
std::string Deep(int depth, size_t partBytes)
{
    std::string mail = std::string(kHeaders) + "Subject: deep\r\n";
    std::string tail;
    for (int level = 0; level < depth; ++level) {
        const std::string boundary = "level-" + std::to_string(level) + "-0123456789";
        mail += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
        mail += "--" + boundary + "\r\nContent-Type: text/plain\r\n\r\n" + Body(partBytes) + "\r\n";
        mail += "--" + boundary + "\r\n";
        tail = "\r\n--" + boundary + "--\r\n" + tail;
    }
    mail += "Content-Type: text/plain\r\n\r\n" + Body(partBytes);
    return mail + tail;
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

// Seconds for rounds of parse + print of the file.
double ParsePrint(const std::string& path, int rounds)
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
    return Seconds(start);
}

double RawCopy(const std::string& path, int rounds)
{
    NullBuf null;
    std::ostream out(&null);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        std::ifstream in(path, std::ios::binary);
        out << in.rdbuf();
    }
    return Seconds(start);
}

#ifdef KIV_MIME_BENCH_GMIME
// The same work with GMime: the file parsed as a message from a file stream
// and written to its null stream.
double GMimeParsePrint(const std::string& path, int rounds)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return 0;
        }
        GMimeStream* stream = g_mime_stream_fs_new(fd);
        GMimeParser* parser = g_mime_parser_new_with_stream(stream);
        GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
        if (message != nullptr) {
            GMimeStream* null = g_mime_stream_null_new();
            g_mime_object_write_to_stream(GMIME_OBJECT(message), nullptr, null);
            g_object_unref(null);
            g_object_unref(message);
        }
        g_object_unref(parser);
        g_object_unref(stream);
    }
    return Seconds(start);
}
#endif

double Python(const std::string& path, int rounds)
{
    const std::string command = "python3 " KIV_MIME_BENCH_PY " " + std::to_string(rounds) + " " + path;
    double mbPerSecond = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char name[512];
        if (std::fscanf(pipe, "%511s %lf", name, &mbPerSecond) != 2) {
            mbPerSecond = 0;
        }
        pclose(pipe);
    }
    return mbPerSecond;
}

}  // namespace

int main()
{
#ifdef KIV_MIME_BENCH_GMIME
    g_mime_init();
    const bool haveGMime = true;
#else
    const bool haveGMime = false;
#endif
    char folder[] = "/tmp/kivbenchXXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return 1;
    }
    struct Mail {
        std::string name;
        std::string bytes;
        int rounds;
    };
    const std::vector<Mail> mails = {
        {"flat-1k", Flat(1000), 2000},         {"alt-4k", Alternative(4000), 1000},
        {"deep-20", Deep(20, 700), 300},       {"flat-100k", Flat(100000), 200},
        {"attach-100k", Attachment(100000), 200}, {"nested-100k", Nested(100000), 200},
        {"flat-1m", Flat(1000000), 30},        {"nested-1m", Nested(1000000), 30},
        {"attach-5m", Attachment(5000000), 4}, {"flat-10m", Flat(10000000), 3},
        {"nested-10m", Nested(10000000), 3},
    };
    std::printf("%-12s %10s %10s %10s %10s %10s %10s %10s %9s\n", "mail", "bytes", "ours MB/s", "gmime MB/s",
                "copy MB/s", "py MB/s", "ours/gmime", "ours/copy", "ours/py");
    for (const Mail& m : mails) {
        const std::string path = std::string(folder) + "/" + m.name + ".eml";
        std::ofstream(path, std::ios::binary) << m.bytes;
        double ours = 1e9;
        double gmime = 1e9;
        double copy = 1e9;
        for (int trial = 0; trial < kTrials; ++trial) {
            ours = std::min(ours, ParsePrint(path, m.rounds));
#ifdef KIV_MIME_BENCH_GMIME
            gmime = std::min(gmime, GMimeParsePrint(path, m.rounds));
#endif
            copy = std::min(copy, RawCopy(path, m.rounds));
        }
        const double megabytes = static_cast<double>(m.bytes.size()) * m.rounds / 1e6;
        const double python = Python(path, m.rounds / 10 > 0 ? m.rounds / 10 : 1);
        const double oursRate = megabytes / ours;
        std::printf("%-12s %10zu %10.1f %10.1f %10.1f %10.1f %10.2f %10.2f %9.1f\n", m.name.c_str(), m.bytes.size(),
                    oursRate, haveGMime ? megabytes / gmime : 0.0, megabytes / copy, python,
                    haveGMime ? gmime / ours : 0.0, copy / ours, python > 0 ? oursRate / python : 0.0);
        std::remove(path.c_str());
    }
    if (!haveGMime) {
        std::printf("(GMime 3 not found at build time: no ours/gmime ratios)\n");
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
