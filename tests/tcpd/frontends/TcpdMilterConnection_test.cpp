// The milter's per-connection record on its own: the mail file holds exactly
// the pieces written, in order, whatever their sizes against the write piece;
// each message has files of its own, and a finished message's files are gone
// before the next one writes.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/KivTestTempFolder.h"
#include "tcpd/frontends/TcpdMilterConnection.h"

namespace {

constexpr size_t kPiece = TcpdMilterConnection::MAIL_WRITE_PIECE;

std::string ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

size_t FileCount(const std::string& path)
{
    size_t count = 0;
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr)
        return 0;
    while (const dirent* entry = readdir(folder))
        count += std::string(entry->d_name) != "." && std::string(entry->d_name) != "..";
    closedir(folder);
    return count;
}

// Bytes that tell every position apart, so that a piece written twice, left
// out or put in the wrong place shows.
std::string Pattern(size_t length, char seed)
{
    std::string bytes(length, '\0');
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(seed + i * 7 + i / 251);
    return bytes;
}

class SpoolFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KivBasVirtualFile::SetVirtualFileFolder(spool.Path().c_str()), KIV_OK); }
    void TearDown() override { KivBasVirtualFile::SetVirtualFileFolder(nullptr); }

    kivtest::TempFolder spool;
};

// Header lines, then body chunks of the sizes given; the file must hold the
// same bytes, neither the created size's zeros nor anything twice.
TEST_F(SpoolFolder, TheMailFileHoldsExactlyThePiecesWritten)
{
    struct Case {
        const char* name;
        std::vector<size_t> chunks;
    };
    const std::vector<Case> cases{
        {"no body", {}},
        {"small body", {5}},
        {"less than the created size", {100, 200}},
        {"a chunk that fills the piece with the headers", {kPiece - 17}},
        {"the MTA's largest chunks", {65535, 65535, 65535}},
        {"a chunk larger than the piece", {3 * kPiece + 1}},
        {"around the piece's end", {kPiece - 40, 1, 1, kPiece, 1}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TcpdMilterConnection connection;
        ASSERT_EQ(connection.Renew(), KIV_OK);
        std::string expected = "Subject: hi\r\n\r\n";
        ASSERT_EQ(connection.WriteMail("Subject", 7), KIV_OK);
        ASSERT_EQ(connection.WriteMail(": ", 2), KIV_OK);
        ASSERT_EQ(connection.WriteMail("hi", 2), KIV_OK);
        ASSERT_EQ(connection.WriteMail("\r\n", 2), KIV_OK);
        ASSERT_EQ(connection.WriteMail("\r\n", 2), KIV_OK);
        char seed = 'a';
        for (size_t length : item.chunks) {
            const std::string chunk = Pattern(length, seed++);
            ASSERT_EQ(connection.WriteBody(reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size()),
                      KIV_OK);
            expected += chunk;
        }
        KivBasStringBase<char> path;
        ASSERT_EQ(connection.FinishMail(path), KIV_OK);
        const std::string file = ReadBytes(path.GetValue());
        EXPECT_EQ(file.size(), expected.size());
        EXPECT_TRUE(file == expected);
    }
}

TEST_F(SpoolFolder, EachMessageHasFilesOfItsOwnAndAFinishedOneLeavesNone)
{
    TcpdMilterConnection connection;
    ASSERT_EQ(connection.Renew(), KIV_OK);
    // The connection's start creates the mail and envelope files.
    EXPECT_EQ(FileCount(spool.Path()), 2u);
    ASSERT_EQ(connection.WriteEnvelope("<a@example.org>"), KIV_OK);
    ASSERT_EQ(connection.AddRecipient("<b@example.org>"), KIV_OK);
    ASSERT_EQ(connection.WriteMail("first\r\n", 7), KIV_OK);
    KivBasStringBase<char> first;
    ASSERT_EQ(connection.FinishMail(first), KIV_OK);
    EXPECT_EQ(ReadBytes(first.GetValue()), "first\r\n");

    ASSERT_EQ(connection.Renew(), KIV_OK);
    EXPECT_EQ(FileCount(spool.Path()), 0u);
    EXPECT_EQ(connection.Recipients().GetSize(), 0u);

    ASSERT_EQ(connection.WriteEnvelope("<c@example.org>"), KIV_OK);
    ASSERT_EQ(connection.WriteMail("second\r\n", 8), KIV_OK);
    EXPECT_EQ(FileCount(spool.Path()), 2u);
    KivBasStringBase<char> second;
    ASSERT_EQ(connection.FinishMail(second), KIV_OK);
    EXPECT_NE(std::string(second.GetValue()), std::string(first.GetValue()));
    EXPECT_EQ(ReadBytes(second.GetValue()), "second\r\n");

    // A message that ends before it wrote anything is still an (empty) mail.
    ASSERT_EQ(connection.Renew(), KIV_OK);
    KivBasStringBase<char> empty;
    ASSERT_EQ(connection.FinishMail(empty), KIV_OK);
    EXPECT_EQ(ReadBytes(empty.GetValue()), "");
}

// The next message's files are made by its first write: when they cannot be
// made, that write fails (the MTA gets a temporary failure), and the record
// makes them once the folder is back.
TEST_F(SpoolFolder, AFileThatCannotBeCreatedFailsTheWriteThatNeedsIt)
{
    TcpdMilterConnection connection;
    ASSERT_EQ(connection.Renew(), KIV_OK);
    ASSERT_EQ(connection.Renew(), KIV_OK);
    kivtest::TempFolder other;
    const std::string gone = other.Path() + "/gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
    ASSERT_EQ(KivBasVirtualFile::SetVirtualFileFolder(gone.c_str()), KIV_OK);
    ASSERT_EQ(rmdir(gone.c_str()), 0);
    EXPECT_LT(connection.WriteEnvelope("<a@example.org>"), 0);
    EXPECT_LT(connection.WriteMail("x", 1), 0);
    ASSERT_EQ(KivBasVirtualFile::SetVirtualFileFolder(spool.Path().c_str()), KIV_OK);
    ASSERT_EQ(connection.WriteMail("x", 1), KIV_OK);
    KivBasStringBase<char> path;
    ASSERT_EQ(connection.FinishMail(path), KIV_OK);
    EXPECT_EQ(ReadBytes(path.GetValue()), "x");
}

}  // namespace
