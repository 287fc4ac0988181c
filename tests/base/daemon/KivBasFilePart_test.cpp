// File parts: reads and writes cut to the window, sizes fetched once, and
// mapped views of a real file translated into window coordinates.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KivDaemonTestSupport.h"
#include "base/KivBasFile.h"
#include "base/KivBasMemoryStream.h"
#include "base/daemon/KivBasFilePart.h"
#include "support/KivTestTempFolder.h"

namespace {

// Lays windows over content that is known in advance and compares what comes through them with the
// same bytes taken straight from that content. In the text from Digits each byte shows its own
// offset modulo ten, so a window that starts in the wrong place gives a wrong digit. Positions
// given to a window count from its start, so the offset underneath is start plus position. For
// reads, the return code tells apart a full read, a read cut short and a position where nothing is
// left.
std::string Digits(size_t size)
{
    std::string text(size, '0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>('0' + i % 10);
    }
    return text;
}

TEST(FilePart, ReadsAreCutToTheWindow)
{
    const std::string content = Digits(50);
    // windowSize is the smaller of end and the stream's length, minus start: 50 - 10 = 40 in the
    // first row. It is not raised to zero if the stream ends before start, so the last row expects
    // 50 - 60 = -10, and reading there simply reports the end.
    struct Case {
        long long start, end, position;
        unsigned int size;
        long long windowSize;
        int expected;
        unsigned int done;
    } const cases[] = {
        {10, 110, 0, 60, 40, KIV_I_END_OF_STREAM, 40},  // the stream ends inside the window
        {10, 20, 5, 5, 10, KIV_OK, 5},                  // wholly inside
        {10, 20, 5, 20, 10, KIV_I_END_OF_STREAM, 5},    // cut at the window's end
        {10, 20, 10, 1, 10, KIV_E_END_OF_STREAM, 0},    // at the end
        {10, 20, 3, 0, 10, KIV_OK, 0},                  // nothing asked
        {20, 10, 0, 1, 0, KIV_E_END_OF_STREAM, 0},      // end below start: empty window
        {60, 80, 0, 1, -10, KIV_E_END_OF_STREAM, 0},    // the stream ends before start
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " @" << c.position << "+" << c.size);
        KivBasMemoryStream memory;
        kivtest::LoadMemoryStream(memory, content);
        KivBasFilePart part(&memory, c.start, c.end);
        long long size = 0;
        EXPECT_EQ(KIV_OK, part.GetSize(size));
        EXPECT_EQ(size, c.windowSize);
        std::string buffer(c.size, '\0');
        // No row expects 99, so a row that expects 0 proves that Read stored the count itself.
        unsigned int done = 99;
        EXPECT_EQ(c.expected, part.Read(c.position, reinterpret_cast<unsigned char*>(buffer.data()), c.size, &done));
        EXPECT_EQ(done, c.done);
        if (c.done > 0) {
            EXPECT_EQ(buffer.substr(0, c.done), content.substr(c.start + c.position, c.done));
        }
    }
}

TEST(FilePart, NegativePositionIsRefusedWithoutTouchingTheCount)
{
    KivBasMemoryStream memory;
    kivtest::LoadMemoryStream(memory, Digits(10));
    KivBasFilePart part(&memory, 0, 10);
    unsigned char byte = 0;
    // The 7 must survive both calls: a refused position leaves the count alone, whereas a read at
    // the window's end sets it to 0.
    unsigned int done = 7;
    EXPECT_EQ(KIV_E_INVALID_ARG, part.Read(-1, &byte, 1, &done));
    EXPECT_EQ(KIV_E_INVALID_ARG, part.Write(-1, &byte, 1, &done));
    EXPECT_EQ(done, 7u);
    EXPECT_EQ(KIV_E_NOT_SUPPORTED, part.Resize(5));
}

TEST(FilePart, WritesStayInsideTheWindow)
{
    KivBasMemoryStream memory;
    kivtest::LoadMemoryStream(memory, "..........");
    KivBasFilePart part(&memory, 2, 6);
    unsigned int done = 0;
    const unsigned char text[] = "abcdefghij";
    // The window covers offsets 2 to 5 and position 1 is offset 3, so three of the ten bytes fit.
    // A cut write returns KIV_OK, not the end-of-stream code of a cut read, so only the count
    // tells the caller.
    EXPECT_EQ(KIV_OK, part.Write(1, text, 10, &done));
    EXPECT_EQ(done, 3u);
    // Position 4 is the first one past the window; the byte at offset 6 must stay a dot.
    EXPECT_EQ(KIV_E_END_OF_STREAM, part.Write(4, text, 1, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(kivtest::MemoryContent(memory), "...abc....");
}

TEST(FilePart, SequentialReadsAdvanceAndTheSizeIsFetchedOnce)
{
    KivBasMemoryStream memory;
    kivtest::LoadMemoryStream(memory, Digits(20));
    // The stream ends before offset 100, so the window is 20 - 5 = 15 bytes long, and two reads of
    // eight give 8 and 7.
    KivBasFilePart part(&memory, 5, 100);
    unsigned char buffer[8] = {};
    unsigned int done = 0;
    // This form takes no position: the window keeps its own and moves it on by the bytes read.
    EXPECT_EQ(KIV_OK, part.Read(buffer, 8, &done));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 8), "56789012");
    EXPECT_EQ(KIV_I_END_OF_STREAM, part.Read(buffer, 8, &done));
    EXPECT_EQ(done, 7u);
    // The underlying stream grows; the window does not.
    kivtest::LoadMemoryStream(memory, Digits(60));
    long long size = 0;
    EXPECT_EQ(KIV_OK, part.GetSize(size));
    // Worked out afresh, the size would now be 60 - 5 = 55; the window keeps the 15 it found
    // first.
    EXPECT_EQ(size, 15);
}

TEST(FilePart, MappedViewsOfAFileAreInWindowCoordinates)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string content = kivtest::PseudoRandomBytes(20000, 3);
    KivBasFile file;
    ASSERT_EQ(KIV_OK, file.Open((folder / "mail").c_str(), KivBasFile::OpenModeCreateNew,
                                KivBasFile::RightFlags(KivBasSecurityDescriptor::RightRead |
                                                       KivBasSecurityDescriptor::RightWrite)));
    ASSERT_EQ(KIV_OK, file.Write(reinterpret_cast<const unsigned char*>(content.data()), content.size()));
    const long long start = 5000;
    const long long end = 7000;
    KivBasFilePart part(&file, start, end);

    struct Case {
        long long position;
        unsigned int size;
        unsigned int available;
        bool reachesEnd;  // the view must say it reaches the window's end
    } const cases[] = {
        {100, 50, 50, false},
        {0, 0, 2000, true},      // the whole window
        {1990, 50, 10, true},    // cut at the window's end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.position << "+" << c.size);
        KivBasStreamMapContext::InternalContext* view = nullptr;
        const int result = part.MapImpl(c.position, c.size, view, true);
        ASSERT_TRUE(KIV_SUCCEEDED(result)) << std::hex << result;
        ASSERT_NE(view, nullptr);
        EXPECT_EQ(view->position, c.position);
        EXPECT_EQ(view->available, c.available);
        // The flag is checked only where it must be set; the row that stops at 150 makes no demand
        // on it.
        if (c.reachesEnd) {
            EXPECT_TRUE(view->atEnd);
        }
        // A view may hold more than was asked for: its data may begin before the position, but
        // must not run past the window's 2000 bytes.
        EXPECT_GE(view->position, view->dataPosition);
        EXPECT_LE(view->dataPosition + view->dataSize, end - start);
        // WindowBegin points at the requested position, not at dataPosition, so the first row is
        // compared with file offset 5100.
        EXPECT_EQ(0, memcmp(view->WindowBegin(), content.data() + start + c.position, c.available));
        // The caller owns the view: Unmap gives the mapping back and delete frees the object. The
        // map count after the loop shows that no mapping is left.
        EXPECT_EQ(KIV_OK, view->Unmap());
        delete view;
    }
    EXPECT_EQ(file.GetMapCount(), 0);
    KivBasStreamMapContext::InternalContext* view = nullptr;
    // The window is 2000 bytes long, so position 2000 is the first outside it. The failed call
    // must leave the pointer null and no mapping counted.
    EXPECT_EQ(KIV_E_END_OF_STREAM, part.MapImpl(2000, 1, view, true));
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(file.GetMapCount(), 0);
}

}  // namespace
