// Helpers of the MIME tests: the hand-made mails of data/, and a mail parsed
// from a stream at its start.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <istream>
#include <sstream>
#include <string>
#include <vector>

#include "mime/MimeParser.h"

namespace kivtest {

inline std::string MailPath(const std::string& name)
{
    return std::string(KIV_MIME_TEST_DATA) + "/" + name;
}

// The whole stream parsed as one mail; the delimiter list is empty again after.
inline ParsedPart ParseMail(std::istream& in)
{
    DelimiterList delimiters;
    ParsedPart part = ParseEntity(StreamPosIter(in, 0), StreamPosIter::EndOf(in), delimiters);
    EXPECT_TRUE(delimiters.empty());
    return part;
}

inline std::vector<std::string> MailPaths(const std::vector<std::string>& names)
{
    std::vector<std::string> paths;
    for (const std::string& name : names) {
        paths.push_back(MailPath(name));
    }
    return paths;
}

// The mail of the file parsed and printed back; empty without a root entity.
inline std::string PrintedMail(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    ParsedPart part = ParseMail(in);
    std::ostringstream out;
    if (part.entity) {
        part.entity->Print(out);
    }
    return out.str();
}

}  // namespace kivtest
