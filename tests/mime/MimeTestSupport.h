// Helpers of the MIME tests: the hand-made mails of data/, and a mail parsed
// from a stream at its start.
#pragma once

#include <gtest/gtest.h>

#include <istream>
#include <string>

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

}  // namespace kivtest
