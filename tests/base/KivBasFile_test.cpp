// Tests of the file stream on real files in temporary folders: open modes and
// rights, the permission bits of created files under a known mask, reads at the
// end, closing, and mmap'ed windows.
#include "base/KivBasFile.h"
#include "support/KivTestTempFolder.h"
#include "support/KivTestChild.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
using SD = KivBasSecurityDescriptor;
using Rights = KivBasFlags<SD::Right>;

const Rights kRead(SD::RightRead);
const Rights kWrite(SD::RightWrite);
// Or-ing two enumerators gives a plain integer rather than a Right, so the set is built from its
// raw bits.
const Rights kReadWrite(static_cast<unsigned int>(SD::RightRead | SD::RightWrite));

// The expected code for a failed system call. It carries the severity as well as the errno value,
// so a comparison with it checks both.
int ErrnoCode(int value)
{
    return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, value);
}

// Exposes the descriptor to check what the stream did with it.
class InspectableFile : public KivBasFile {
public:
    // The number is lent, not handed over: the stream still owns it and closes it.
    int Descriptor() const { return m_descriptor; }
};

// GoogleTest builds a new fixture for each test, so every test has its own folder and the name "f"
// can be reused without clashes.
class KivBasFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty
        // m_dir and writes outside its folder.
        ASSERT_TRUE(m_folder.Ok());
        m_dir = m_folder.Path();
    }
    // TearDown runs before the members are destroyed, so a file stream held by a derived fixture
    // can still be open here. On POSIX systems an open file can be removed from its folder all the
    // same.
    void TearDown() override { ASSERT_TRUE(m_folder.Remove()); }
    std::string PathOf(const char* name) const { return m_dir + "/" + name; }
    void WriteText(const std::string& path, const std::string& text)
    {
        // Plain system calls prepare the content, so a test does not depend on the stream it
        // checks. O_TRUNC makes a second call with the same path replace the old text instead of
        // overwriting its beginning.
        const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
        // A failed ASSERT returns from this helper alone; the calling test is marked as failed but
        // goes on.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    std::string ReadText(const std::string& path)
    {
        std::string text;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A file that cannot be opened yields a marker instead of a failure, so a table can expect
        // absence in the same column as content.
        if (fd < 0)
            return "<missing>";
        char buffer[256];
        ssize_t got;
        // The loop ends at 0 for the end of the file and at -1 for an error. Appending by count
        // keeps zero bytes, which the hole in the resize test relies on.
        while ((got = read(fd, buffer, sizeof(buffer))) > 0)
            text.append(buffer, static_cast<size_t>(got));
        close(fd);
        return text;
    }
    kivtest::TempFolder m_folder;
    std::string m_dir;
};

TEST_F(KivBasFileTest, OpenModesOnExistingAndMissingFiles)
{
    // The write of "xy" tells the modes apart by what is left of "old text". A truncating open
    // leaves "xy", a plain open writes over the first two bytes and leaves "xyd text", and an
    // append leaves "old textxy". The value 9 stands for no mode named in this table, and its rows
    // expect the same outcomes as OpenModeOpenExisting.
    const struct {
        unsigned int mode;
        bool exists;
        int result;
        const char* after;  // content after the open and a write of "xy"
    } cases[] = {
        {KivBasFile::OpenModeCreateNew, false, KIV_OK, "xy"},
        {KivBasFile::OpenModeCreateNew, true, ErrnoCode(EEXIST), "old text"},
        {KivBasFile::OpenModeCreateAlways, false, KIV_OK, "xy"},
        {KivBasFile::OpenModeCreateAlways, true, KIV_OK, "xy"},
        {KivBasFile::OpenModeOpenExisting, false, KIV_E_FILE_NOT_FOUND, "<missing>"},
        {KivBasFile::OpenModeOpenExisting, true, KIV_OK, "xyd text"},
        {KivBasFile::OpenModeOpenAlways, false, KIV_OK, "xy"},
        {KivBasFile::OpenModeOpenAlways, true, KIV_OK, "xyd text"},
        {KivBasFile::OpenModeTruncateExisting, false, KIV_E_FILE_NOT_FOUND, "<missing>"},
        {KivBasFile::OpenModeTruncateExisting, true, KIV_OK, "xy"},
        {KivBasFile::OpenModeAppend, false, KIV_OK, "xy"},
        {KivBasFile::OpenModeAppend, true, KIV_OK, "old textxy"},
        {9, false, KIV_E_FILE_NOT_FOUND, "<missing>"},
        {9, true, KIV_OK, "xyd text"},
    };
    for (const auto& c : cases) {
        const std::string path = PathOf("f");
        // Each row starts from a clean state. The result is ignored because the file is absent in
        // the first round and after rows that expect "<missing>".
        unlink(path.c_str());
        if (c.exists)
            WriteText(path, "old text");
        KivBasFile file;
        EXPECT_EQ(file.Open(path.c_str(), static_cast<KivBasFile::OpenMode>(c.mode), kReadWrite), c.result)
            << "mode " << c.mode << " exists " << c.exists;
        if (c.result == KIV_OK) {
            EXPECT_TRUE(file.Initialized());
            EXPECT_EQ(file.Write(reinterpret_cast<const unsigned char*>("xy"), 2), KIV_OK);
        } else {
            EXPECT_FALSE(file.Initialized());
        }
        // This also covers the failed opens: closing a stream that holds no file must return
        // KIV_OK.
        EXPECT_EQ(file.Close(), KIV_OK);
        EXPECT_EQ(ReadText(path), c.after) << "mode " << c.mode << " exists " << c.exists;
    }
}

TEST_F(KivBasFileTest, RightsChooseTheAccessMode)
{
    const std::string path = PathOf("f");
    WriteText(path, "abcd");
    // The byte carries data from block to block: the first reads 'b' from offset 1, the second
    // writes it to offset 3, and the third reads it back from there. The blocks therefore depend
    // on their order, and "abcd" ends as "abcb".
    unsigned char byte = 'z';
    {
        KivBasFile file;
        ASSERT_EQ(file.Open(path.c_str(), KivBasFile::OpenModeOpenExisting, kRead), KIV_OK);
        EXPECT_TRUE(file.CanRead());
        EXPECT_FALSE(file.CanWrite());
        // The right is missing, so the write must be refused without touching offset 0; the final
        // content still begins with 'a'.
        EXPECT_EQ(file.Write(0, &byte, 1), KIV_E_INVALID_HANDLE);
        EXPECT_EQ(file.Read(1, &byte, 1), KIV_OK);
        EXPECT_EQ(byte, 'b');
    }
    {
        KivBasFile file;
        ASSERT_EQ(file.Open(path.c_str(), KivBasFile::OpenModeOpenExisting, kWrite), KIV_OK);
        EXPECT_FALSE(file.CanRead());
        EXPECT_TRUE(file.CanWrite());
        // The refused read must leave the byte as it was, because the next line writes it to the
        // file.
        EXPECT_EQ(file.Read(0, &byte, 1), KIV_E_INVALID_HANDLE);
        EXPECT_EQ(file.Write(3, &byte, 1), KIV_OK);
    }
    {
        // No read or write bit: read-only, as the rights ask for nothing else.
        KivBasFile file;
        ASSERT_EQ(file.Open(path.c_str(), KivBasFile::OpenModeOpenExisting, Rights(SD::RightExecute)), KIV_OK);
        // CanRead reports the rights that were asked for, not what the descriptor permits, so it
        // is false here although the read below succeeds.
        EXPECT_FALSE(file.CanRead());
        EXPECT_EQ(file.Read(3, &byte, 1), KIV_OK);
        EXPECT_EQ(byte, 'b');
    }
    EXPECT_EQ(ReadText(path), "abcb");
}

TEST_F(KivBasFileTest, DescriptorIsCloseOnExec)
{
    InspectableFile file;
    ASSERT_EQ(file.Open(PathOf("f").c_str(), KivBasFile::OpenModeCreateNew, kReadWrite), KIV_OK);
    const int flags = fcntl(file.Descriptor(), F_GETFD);
    // This check must come before the bit test: fcntl returns -1 on failure, which has all bits
    // set and would pass as FD_CLOEXEC.
    ASSERT_GE(flags, 0);
    EXPECT_TRUE(flags & FD_CLOEXEC);
}


// Builds one entry and returns the descriptor's own result, so the caller can assert that the
// entry was accepted.
int AddEntry(SD& descriptor, SD::Entity entity, const Rights& rights)
{
    SD::AccessControlEntry entry;
    entry.entity = entity;
    entry.rights = rights;
    return descriptor.AddAccessControlEntry(entry);
}

mode_t ModeOf(const std::string& path)
{
    // lstat looks at the path itself and does not follow a link. The mask drops the file type and
    // keeps the permission, set-id and sticky bits. A failed call gives 07777, which no row of the
    // mode table expects, so a missing file cannot pass.
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        return 07777;
    return status.st_mode & 07777;
}

TEST_F(KivBasFileTest, CreatedFilesGetTheirModesAndTheMaskIsNeverChanged)
{
    SD ownerOnly;
    ASSERT_EQ(AddEntry(ownerOnly, SD::EntityOwner, kReadWrite), KIV_OK);
    SD groupAll;
    ASSERT_EQ(AddEntry(groupAll, SD::EntityGroup, Rights(SD::RightAll)), KIV_OK);
    SD everyoneAll;
    ASSERT_EQ(AddEntry(everyoneAll, SD::EntityEveryone, Rights(SD::RightAll)), KIV_OK);

    // Without a descriptor the mode starts from 0666 and loses the bits of the mask: 0666 under
    // 027 gives 0640. With one, the start comes from its entries. A group entry with all rights
    // gives 0770, owner bits included, which 022 cuts to 0750; an everyone entry gives 0777, which
    // 077 cuts to 0700.
    const struct {
        mode_t mask;
        SD* descriptor;
        mode_t mode;
    } cases[] = {
        {022, nullptr, 0644}, {077, nullptr, 0600},      {000, nullptr, 0666},      {027, nullptr, 0640},
        {022, &ownerOnly, 0600}, {000, &groupAll, 0770}, {022, &groupAll, 0750},    {000, &everyoneAll, 0777},
        {077, &everyoneAll, 0700},
    };
    int index = 0;
    for (const auto& c : cases) {
        // Each row needs a fresh name, because OpenModeCreateNew fails on a file left by an
        // earlier row.
        const std::string path = PathOf(("f" + std::to_string(index++)).c_str());
        // The mask is process-wide, so the test process keeps its own.
        const int status = kivtest::ChildExitStatus([&] {
            umask(c.mask);
            KivBasFile file;
            if (file.Open(path.c_str(), KivBasFile::OpenModeCreateNew, kReadWrite, {}, {}, c.descriptor) != KIV_OK)
                return 1;
            // umask has no form that merely reads, so the mask is replaced to learn its value.
            // That does no harm, as the child ends right after. Exit status 1 means the open
            // failed and 2 means it changed the mask.
            const mode_t maskAfter = umask(0);
            return maskAfter == c.mask ? 0 : 2;
        });
        EXPECT_EQ(status, 0) << std::oct << c.mask;
        // The file outlives the child, so the parent can read its mode. This runs even after a
        // failed child, where a missing file shows up as 7777.
        EXPECT_EQ(ModeOf(path), c.mode) << std::oct << "mask " << c.mask << " expected " << c.mode;
    }
}

TEST_F(KivBasFileTest, CreateNewNeverFollowsALink)
{
    const std::string target = PathOf("target");
    const std::string link = PathOf("link");
    // The link dangles, since its target is not created. An open that followed it would create the
    // target instead of failing.
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    KivBasFile file;
    const int result = file.Open(link.c_str(), KivBasFile::OpenModeCreateNew, kReadWrite);
    // Both codes mean a refusal: POSIX gives EEXIST for an exclusive create on a link, and ELOOP
    // is what an open that declines to follow links gives.
    EXPECT_TRUE(result == ErrnoCode(EEXIST) || result == ErrnoCode(ELOOP)) << std::hex << result;
    EXPECT_FALSE(file.Initialized());
    // access follows the link's target path, so failure here proves that nothing was created
    // behind the link.
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(KivBasFileTest, UnavailableFileFlagLeavesTheObjectUntouched)
{
    const std::string path = PathOf("f");
    WriteText(path, "abc");
    KivBasFile file;
    ASSERT_EQ(file.Open(path.c_str(), KivBasFile::OpenModeOpenExisting, kRead), KIV_OK);
    // Position 2 is a mark: it differs from the 0 of a new open, so the checks below can tell a
    // kept stream from a reopened one.
    ASSERT_EQ(file.Seek(2, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);
    // The refusal must come before any state changes. This differs from an open that fails on the
    // file itself, which already takes over the new rights, as the next test shows.
    EXPECT_EQ(file.Open(PathOf("g").c_str(), KivBasFile::OpenModeCreateNew, kWrite, {},
                        KivBasFlags<KivBasFile::FileFlagsValues>(KivBasFile::FileFlagsAsynchronous)),
              KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(file.GetRights(), kRead);
    long long position = 0;
    EXPECT_EQ(file.GetCurrentPosition(position), KIV_OK);
    EXPECT_EQ(position, 2);
    // The absence of "g" shows that the flag was rejected before the create took place.
    EXPECT_NE(access(PathOf("g").c_str(), F_OK), 0);
    unsigned char byte = 0;
    // Reading 'c', the byte at offset 2 of "abc", proves that the descriptor still belongs to the
    // first file.
    EXPECT_EQ(file.Read(&byte, 1), KIV_OK);
    EXPECT_EQ(byte, 'c');
}

TEST_F(KivBasFileTest, FailedOpenKeepsTheOpenFileAndSuccessReplacesIt)
{
    const std::string first = PathOf("first");
    const std::string second = PathOf("second");
    WriteText(first, "first");
    WriteText(second, "second");
    KivBasFile file;
    ASSERT_EQ(file.Open(first.c_str(), KivBasFile::OpenModeOpenExisting, kRead), KIV_OK);
    ASSERT_EQ(file.Seek(3, KivBasSeekableStream::SEEK_FROM_START), KIV_OK);

    EXPECT_EQ(file.Open(PathOf("missing").c_str(), KivBasFile::OpenModeOpenExisting, kReadWrite),
              KIV_E_FILE_NOT_FOUND);
    // The rights are taken even by a failed open.
    EXPECT_EQ(file.GetRights(), kReadWrite);
    unsigned char buffer[8] = {};
    // The stream goes on at position 3 of "first", which leaves "st". Had the failed open dropped
    // the descriptor or reset the position, this read would fail or return "fi".
    EXPECT_EQ(file.Read(buffer, 2), KIV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "st");

    ASSERT_EQ(file.Open(second.c_str(), KivBasFile::OpenModeOpenExisting, kRead), KIV_OK);
    // The start value -1 makes sure that the expected 0 was stored by the call.
    long long position = -1;
    EXPECT_EQ(file.GetCurrentPosition(position), KIV_OK);
    // A successful open starts at 0 and does not inherit the position 5 reached in the first file.
    EXPECT_EQ(position, 0);
    EXPECT_EQ(file.Read(buffer, 6), KIV_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "second");
}

TEST_F(KivBasFileTest, ReadsAtAndNearTheEnd)
{
    const std::string path = PathOf("f");
    WriteText(path, "0123456789");
    KivBasFile file;
    ASSERT_EQ(file.Open(path.c_str(), KivBasFile::OpenModeOpenExisting, kRead), KIV_OK);
    unsigned char buffer[16];
    // The value 99 is none of the expected counts, so a count the call fails to store is noticed.
    unsigned int count = 99;
    // Nothing at all can be read at offset 10 of 10 bytes, so this is an error, and the count is
    // still set to 0.
    EXPECT_EQ(file.Read(10, buffer, 4, &count), KIV_E_END_OF_STREAM);
    EXPECT_EQ(count, 0u);
    count = 99;
    // Ten bytes are asked for at offset 6 and four remain. With a count to report them, a short
    // read is an informational result rather than an error.
    EXPECT_EQ(file.Read(6, buffer, 10, &count), KIV_I_END_OF_STREAM);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "6789");
    // The same short read without a count is an error, because the caller would have no way to
    // learn that just 4 of the 10 bytes are valid.
    EXPECT_EQ(file.Read(6, buffer, 10), KIV_E_END_OF_STREAM);
    // A request for zero bytes is met in full even at the end, so it must not report the end of
    // the stream.
    EXPECT_EQ(file.Read(10, buffer, 0, &count), KIV_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file.Read(10, buffer, 0), KIV_OK);
    EXPECT_EQ(file.Read(-1, buffer, 1), ErrnoCode(EINVAL));

    // Sequential reads advance by what they got and stop at the end.
    ASSERT_EQ(file.Seek(-3, KivBasSeekableStream::SEEK_FROM_END), KIV_OK);
    EXPECT_EQ(file.Read(buffer, 8, &count), KIV_I_END_OF_STREAM);
    EXPECT_EQ(count, 3u);
    long long position = 0;
    EXPECT_EQ(file.GetCurrentPosition(position), KIV_OK);
    EXPECT_EQ(position, 10);
}

TEST_F(KivBasFileTest, WriteSizeResizeFlushAndClose)
{
    const std::string path = PathOf("f");
    KivBasFile file;
    ASSERT_EQ(file.Open(path.c_str(), KivBasFile::OpenModeCreateAlways, kReadWrite), KIV_OK);
    unsigned int count = 0;
    EXPECT_EQ(file.Write(reinterpret_cast<const unsigned char*>("hello"), 5, &count), KIV_OK);
    EXPECT_EQ(count, 5u);
    // A write beyond the end leaves a hole of zero bytes.
    EXPECT_EQ(file.Write(8, reinterpret_cast<const unsigned char*>("!"), 1), KIV_OK);
    long long size = 0;
    EXPECT_EQ(file.GetSize(size), KIV_OK);
    EXPECT_EQ(size, 9);
    EXPECT_EQ(file.Flush(), KIV_OK);
    // The length 9 is given explicitly; without it the string would stop at the first zero byte
    // and the hole would not be compared.
    EXPECT_EQ(ReadText(path), std::string("hello\0\0\0!", 9));
    EXPECT_EQ(file.Resize(4), KIV_OK);
    EXPECT_EQ(file.GetSize(size), KIV_OK);
    EXPECT_EQ(size, 4);
    EXPECT_EQ(file.Resize(-1), ErrnoCode(EINVAL));
    EXPECT_EQ(file.LockBlock(0, 1, KivBasFlags<KivBasFileImplementation::LockModeFlag>(), nullptr),
              KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(file.UnlockBlock(0, 1), KIV_E_NOT_SUPPORTED);

    long long position = 0;
    EXPECT_EQ(file.GetCurrentPosition(position), KIV_OK);
    // The sequential write of "hello" moved the position to 5. Neither the write at offset 8 nor
    // the cut to 4 bytes moves it, so it may lie beyond the end of the file.
    EXPECT_EQ(position, 5);
    EXPECT_EQ(file.Close(), KIV_OK);
    // The position can still be asked for after closing; it succeeds and reports 0.
    EXPECT_EQ(file.GetCurrentPosition(position), KIV_OK);
    EXPECT_EQ(position, 0);
    EXPECT_FALSE(file.Initialized());
    EXPECT_FALSE(file.CanRead());
    // A second close is harmless, so callers need not track whether the stream was closed before.
    EXPECT_EQ(file.Close(), KIV_OK);
    EXPECT_EQ(ReadText(path), "hell");
}

TEST_F(KivBasFileTest, FailedCloseForgetsTheDescriptor)
{
    // The object lives on the heap so that its destructor can be run at a chosen moment, after the
    // number has been taken by another file.
    InspectableFile* file = new InspectableFile;
    ASSERT_EQ(file->Open(PathOf("f").c_str(), KivBasFile::OpenModeCreateNew, kReadWrite), KIV_OK);
    const int number = file->Descriptor();
    // Closing the number behind the stream's back makes the stream's own close fail with a bad
    // descriptor.
    ASSERT_EQ(close(number), 0);
    EXPECT_EQ(file->Close(), KIV_E_INVALID_HANDLE);
    EXPECT_FALSE(file->Initialized());

    // A file opened later under the same number survives the object.
    const int other = open(PathOf("f").c_str(), O_RDONLY | O_CLOEXEC);
    // POSIX hands out the lowest free number, so the one just released comes back. The rest of the
    // test means nothing unless the two are equal, hence the fatal check.
    ASSERT_EQ(other, number);
    delete file;
    // Had the failed close kept the number, the destructor would have closed this unrelated file
    // and fcntl would return -1.
    EXPECT_GE(fcntl(other, F_GETFD), 0);
    close(other);
}

TEST_F(KivBasFileTest, OpenFileMbOpensThePath)
{
    const std::string path = PathOf("f");
    WriteText(path, "text");
    KivBasFile file;
    ASSERT_EQ(emulator::OpenFileMb(file, path.c_str(), KivBasFile::OpenModeOpenExisting, kRead), KIV_OK);
    unsigned char buffer[4];
    EXPECT_EQ(file.Read(buffer, 4), KIV_OK);
    // The buffer holds 4 bytes without a terminator, so it is compared by length.
    EXPECT_EQ(std::memcmp(buffer, "text", 4), 0);
    EXPECT_EQ(emulator::OpenFileMb(file, PathOf("missing").c_str(), KivBasFile::OpenModeOpenExisting, kRead),
              KIV_E_FILE_NOT_FOUND);
}

TEST_F(KivBasFileTest, NullPathIsRefused)
{
    KivBasFile file;
    EXPECT_EQ(file.Open(nullptr, KivBasFile::OpenModeOpenExisting, kRead), KIV_E_INVALID_ARG);
    EXPECT_EQ(emulator::OpenFileMb(file, nullptr, KivBasFile::OpenModeOpenExisting, kRead), KIV_E_INVALID_ARG);
}

class KivBasFileMapTest : public KivBasFileTest {
protected:
    // A file of size bytes, byte i holding i % 251.
    void MakePatternFile(const std::string& path, long long size)
    {
        // The stream stays open in m_file after this helper, since the tests map it directly. Full
        // rights are needed for the writable window as well.
        ASSERT_EQ(m_file.Open(path.c_str(), KivBasFile::OpenModeCreateAlways, kReadWrite), KIV_OK);
        std::string content(static_cast<size_t>(size), '\0');
        // The period 251 does not divide a page size, which is a power of two, so neighbouring
        // pages begin with different bytes. With 4096-byte pages the second begins with 4096 % 251
        // = 80, and a window placed one page off is noticed.
        for (long long i = 0; i < size; ++i)
            content[static_cast<size_t>(i)] = static_cast<char>(i % 251);
        ASSERT_EQ(m_file.Write(0, reinterpret_cast<const unsigned char*>(content.data()),
                               static_cast<unsigned int>(size)),
                  KIV_OK);
    }
    KivBasFile m_file;
    // mmap takes offsets that are multiples of the page size. It is asked for at run time because
    // it differs between systems.
    const long long m_page = getpagesize();
};

TEST_F(KivBasFileMapTest, WholeSmallFileFromAPosition)
{
    MakePatternFile(PathOf("f"), 1000);
    KivBasStreamMapContext::InternalContext* context = nullptr;
    // Size 0 asks for everything from the position to the end of the file.
    ASSERT_EQ(m_file.MapImpl(100, 0, context, true), KIV_OK);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->dataPosition, 0);
    // Two ranges are kept apart: dataPosition and dataSize describe what is mapped, while position
    // and available describe what was asked for. Here 1000 bytes are mapped from 0, and 1000 - 100
    // = 900 are usable from position 100.
    EXPECT_EQ(context->dataSize, 1000u);
    EXPECT_EQ(context->position, 100);
    EXPECT_EQ(context->available, 900u);
    EXPECT_TRUE(context->atEnd);
    EXPECT_TRUE(context->readOnly);
    // WindowBegin points at the requested position, not at the start of the mapped page, so index
    // 0 is file byte 100.
    EXPECT_EQ(context->WindowBegin()[0], 100);
    EXPECT_EQ(context->WindowBegin()[899], 999 % 251);
    EXPECT_EQ(m_file.GetMapCount(), 1);
    EXPECT_EQ(context->Unmap(), KIV_OK);
    EXPECT_EQ(m_file.GetMapCount(), 0);
    // A repeated unmap succeeds and must not lower the map count below 0. The context itself
    // remains the caller's to delete.
    EXPECT_EQ(context->Unmap(), KIV_OK);
    EXPECT_EQ(m_file.GetMapCount(), 0);
    delete context;
}

TEST_F(KivBasFileMapTest, WindowsAreAlignedToPagesAndCutAtTheEnd)
{
    const long long size = 3 * m_page + 100;
    MakePatternFile(PathOf("f"), size);
    // With 4096-byte pages the file has 12388 bytes. Two bytes at 4095 straddle a page border, so
    // 0 to 8192 is mapped. 4096 bytes at 8197 end at 12293; rounding up would give 16384, so the
    // mapping is cut at 12388, which makes 4196 bytes. atEnd is true there because the mapping
    // reaches the end of the file, although the 4096 available bytes stop short of it.
    const struct {
        long long position;
        unsigned int size;
        long long dataPosition;
        unsigned int dataSize;
        unsigned int available;
        bool atEnd;
    } cases[] = {
        {m_page + 10, 20, m_page, static_cast<unsigned int>(m_page), 20, false},
        {m_page - 1, 2, 0, static_cast<unsigned int>(2 * m_page), 2, false},
        {2 * m_page + 5, static_cast<unsigned int>(m_page), 2 * m_page, static_cast<unsigned int>(m_page + 100),
         static_cast<unsigned int>(m_page), true},
        {3 * m_page + 99, 50, 3 * m_page, 100, 1, true},
        {0, 0, 0, static_cast<unsigned int>(size), static_cast<unsigned int>(size), true},
    };
    for (const auto& c : cases) {
        KivBasStreamMapContext::InternalContext* context = nullptr;
        ASSERT_EQ(m_file.MapImpl(c.position, c.size, context, true), KIV_OK) << c.position;
        EXPECT_EQ(context->dataPosition, c.dataPosition) << c.position;
        EXPECT_EQ(context->dataSize, c.dataSize) << c.position;
        EXPECT_EQ(context->available, c.available) << c.position;
        EXPECT_EQ(context->atEnd, c.atEnd) << c.position;
        EXPECT_EQ(context->WindowBegin()[0], c.position % 251) << c.position;
        EXPECT_EQ(context->Unmap(), KIV_OK);
        delete context;
    }
    KivBasStreamMapContext::InternalContext* context = nullptr;
    // Even size 0 fails at the exact end, as no byte is left to map. The context must stay null
    // and the map count 0, so a caller has nothing to release.
    EXPECT_EQ(m_file.MapImpl(size, 0, context, true), KIV_E_END_OF_STREAM);
    EXPECT_EQ(m_file.MapImpl(size + 1, 10, context, true), KIV_E_END_OF_STREAM);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(m_file.GetMapCount(), 0);
}

TEST_F(KivBasFileMapTest, LargeFileWindowStopsAt128MiB)
{
    ASSERT_EQ(m_file.Open(PathOf("f").c_str(), KivBasFile::OpenModeCreateAlways, kReadWrite), KIV_OK);
    const long long size = 0x8000000LL + 3 * m_page;
    // Resizing gives the length without writing 128 MiB of content.
    ASSERT_EQ(m_file.Resize(size), KIV_OK);
    KivBasStreamMapContext::InternalContext* context = nullptr;
    // The start is rounded down to one page, from where 128 MiB and two pages remain, so the limit
    // applies and not the end of the file. The byte skipped between the page start and the
    // position makes available one less than dataSize.
    ASSERT_EQ(m_file.MapImpl(m_page + 1, 0, context, true), KIV_OK);
    EXPECT_EQ(context->dataPosition, m_page);
    EXPECT_EQ(context->dataSize, 0x8000000u);
    EXPECT_EQ(context->available, 0x8000000u - 1);
    EXPECT_FALSE(context->atEnd);
    EXPECT_EQ(context->Unmap(), KIV_OK);
    delete context;
}

TEST_F(KivBasFileMapTest, WritableWindowReachesTheFile)
{
    MakePatternFile(PathOf("f"), 5000);
    KivBasStreamMapContext::InternalContext* context = nullptr;
    // The fourth argument is the read-only choice, so false asks for a window whose changes go to
    // the file.
    ASSERT_EQ(m_file.MapImpl(4500, 10, context, false), KIV_OK);
    EXPECT_FALSE(context->readOnly);
    std::memcpy(context->WindowBegin(), "MAPPED", 6);
    EXPECT_EQ(context->Flush(), KIV_OK);
    EXPECT_EQ(context->Unmap(), KIV_OK);
    delete context;
    unsigned char buffer[6];
    // The change is checked twice: through the stream that made the mapping, and below through a
    // separate descriptor.
    ASSERT_EQ(m_file.Read(4500, buffer, 6), KIV_OK);
    EXPECT_EQ(std::memcmp(buffer, "MAPPED", 6), 0);
    EXPECT_EQ(ReadText(PathOf("f")).substr(4500, 6), "MAPPED");
}

TEST_F(KivBasFileMapTest, MappingBeyondTheOpenRightsFails)
{
    MakePatternFile(PathOf("f"), 100);
    KivBasFile readOnly;
    ASSERT_EQ(readOnly.Open(PathOf("f").c_str(), KivBasFile::OpenModeOpenExisting, kRead), KIV_OK);
    KivBasStreamMapContext::InternalContext* context = nullptr;
    // A shared writable mapping needs a descriptor opened for writing; mmap answers EACCES, and
    // that errno is passed on. The failed attempt must not be counted as a map.
    EXPECT_EQ(readOnly.MapImpl(0, 10, context, false), ErrnoCode(EACCES));
    EXPECT_EQ(readOnly.GetMapCount(), 0);
    KivBasFile closed;
    EXPECT_EQ(closed.MapImpl(0, 10, context, true), KIV_E_INVALID_HANDLE);
}
}  // namespace
