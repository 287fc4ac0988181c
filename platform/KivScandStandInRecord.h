// The record file of the scan-daemon stand-in: one line per event (its start
// and arguments, its registration, each Hello, each message's bytes, signals,
// its end), appended by any thread, so that tests can read what happened.
// The file stays open from the first line on: a scan costs no open or close.
#pragma once

#include <mutex>
#include <string>

class KivScandStandInRecord {
public:
    // Lines go to the file at path; an empty path records nothing.
    explicit KivScandStandInRecord(std::string path) : m_path(std::move(path)) {}
    ~KivScandStandInRecord();
    KivScandStandInRecord(const KivScandStandInRecord&) = delete;
    KivScandStandInRecord& operator=(const KivScandStandInRecord&) = delete;

    // Appends the line; a failure is reported on stderr only.
    void Add(const std::string& line);
    // "<what> <bytes as lower-case hex digits>".
    void AddBytes(const char* what, const unsigned char* data, unsigned int size);

private:
    std::string m_path;
    std::mutex m_mutex;
    // Opened by the first line, under m_mutex; -1 until then.
    int m_file = -1;
};
