// A stream window mapped into memory. The window's bytes start at
// data + (position - dataPosition); Flush writes a writable window back and
// Unmap releases it.
#pragma once

class KivBasStreamMapContext {
public:
    class InternalContext {
    public:
        InternalContext() = default;
        InternalContext(const InternalContext&) = delete;
        InternalContext& operator=(const InternalContext&) = delete;
        virtual ~InternalContext() = default;

        virtual int Flush() { return 0; }
        virtual int Unmap() = 0;

        unsigned char* data = nullptr;   // start of the memory that holds the window
        long long position = 0;          // stream position at which the window begins
        unsigned int available = 0;      // bytes of the window that hold stream content
        long long dataPosition = 0;      // stream position of the first byte at data
        unsigned int dataSize = 0;       // bytes at data
        bool atEnd = false;              // the window reaches the end of the stream
        bool readOnly = false;           // mapped for reading only

        // The first byte of the window.
        unsigned char* WindowBegin() const { return data + (position - dataPosition); }
    };
};
