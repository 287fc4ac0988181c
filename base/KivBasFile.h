// The file stream: opens a path with an open mode, access rights and an
// optional security descriptor, and can hand the open file to another process
// (the descriptor travels over a Unix-domain socket with the stream's state).
#pragma once

#include "base/KivBasFileImplementation.h"
#include "base/KivBasFlags.h"
#include "base/KivBasSecurityDescriptor.h"

class KivBasFile : public KivBasFileImplementation {
public:
    // Identifier of a file stream in a transferred stream state.
    static constexpr unsigned short STREAM_ID = 4;

    enum OpenMode : unsigned int {
        OpenModeCreateNew = 0,         // create; fails when the path exists (never follows a link)
        OpenModeCreateAlways = 1,      // create or truncate
        OpenModeOpenExisting = 2,      // the file must exist
        OpenModeOpenAlways = 3,        // open, creating it when missing
        OpenModeTruncateExisting = 4,  // the file must exist; it is truncated
        OpenModeAppend = 5,            // open or create; every write appends
    };

    // Share modes have no effect on this platform.
    enum ShareModeFlagsValues : unsigned int {
        ShareModeNone = 0,
        ShareModeRead = 1,
        ShareModeWrite = 2,
        ShareModeDelete = 4,
    };

    enum FileFlagsValues : unsigned int {
        FileFlagsNone = 0,
        FileFlagsAsynchronous = 2,  // not available on this platform
    };

    KivBasFile() = default;
    ~KivBasFile() override;

    // Opens path. A created file gets the descriptor's permission bits, or 0666
    // without one; the process's file-creation mask applies to both and is
    // never changed. Private files (spools, temporary files) are created with
    // OpenModeCreateNew and an owner-only descriptor: 0600, exclusive, no link
    // followed. A failed open leaves a previously open file open.
    int Open(const char* path, OpenMode mode, KivBasFlags<KivBasSecurityDescriptor::Right> rights,
             KivBasFlags<ShareModeFlagsValues> share = KivBasFlags<ShareModeFlagsValues>(),
             KivBasFlags<FileFlagsValues> fileFlags = KivBasFlags<FileFlagsValues>(),
             KivBasSecurityDescriptor* descriptor = nullptr);

    bool GetAsynchronousModeAllowed() const override { return m_asynchronousMode; }

    bool CanBeSentToOtherProcess() override { return true; }
    // Writes STREAM_ID and the state; an open descriptor goes through transport
    // (the sender keeps its own, so both processes then share the open file).
    int WriteIdAndState(KivBasStream& target, KivBasDescriptorTransport& transport) override;
    // Reads the state after STREAM_ID. A file this object had open is closed
    // first; the position is not part of the state and is not changed.
    int ReadStateAndReconstruct(KivBasStream& source, KivBasDescriptorTransport& transport) override;

private:
    bool m_asynchronousMode = false;
};

namespace emulator {
// Opens file with a path text of the default code page.
int OpenFileMb(KivBasFile& file, const char* path, KivBasFile::OpenMode mode,
               KivBasFlags<KivBasSecurityDescriptor::Right> rights,
               KivBasFlags<KivBasFile::ShareModeFlagsValues> share = KivBasFlags<KivBasFile::ShareModeFlagsValues>(),
               KivBasFlags<KivBasFile::FileFlagsValues> fileFlags = KivBasFlags<KivBasFile::FileFlagsValues>(),
               KivBasSecurityDescriptor* descriptor = nullptr);
}  // namespace emulator
