// Leaf entities: a body kept as a range of the source stream (read again each
// time it is printed, so a mail of any size is edited without being loaded) or
// held in memory, with bytes appended and text inserted before a marker.
#pragma once

#include <memory>
#include <string>

#include "mime/MimeEntity.h"
#include "mime/StreamPos.h"

class Unstructured : public MimeEntity {
public:
    explicit Unstructured(std::unique_ptr<ByteArray> headerText) : MimeEntity(std::move(headerText)) {}
    Unstructured(const ContentType& contentType, std::unique_ptr<ByteArray> headerText)
        : MimeEntity(contentType, std::move(headerText))
    {
    }
    Unstructured(const ContentType& contentType, const char* first, const char* last)
        : MimeEntity(contentType, first, last)
    {
    }

    virtual void AppendRange(const char* first, const char* last) = 0;
    virtual void AppendText(const std::string& text) = 0;
    // The text is printed in front of the first occurrence of marker in the
    // body (letter case ignored), or after the body; the last call counts.
    virtual void InsertBeforeMarker(const ByteArray& text, const std::string& marker) = 0;
};

namespace UnstructuredImpl {

// Body as a range of the source stream, which must stay open and unchanged
// for the life of the entity. The range begins at the line-end byte before
// the body, as the parse records it.
class OnDisk : public Unstructured {
public:
    OnDisk(const ContentType& contentType, std::unique_ptr<ByteArray> headerText, const StreamRange& body);
    OnDisk(const ContentType& contentType, const char* first, const char* last, const StreamRange& body);

    void Print(std::ostream& out) override;
    void PrintBody(std::ostream& out) override;
    void AppendRange(const char* first, const char* last) override;
    void AppendText(const std::string& text) override;
    void InsertBeforeMarker(const ByteArray& text, const std::string& marker) override;

    const StreamRange& GetRange() const { return m_range; }

private:
    StreamRange m_range;
    ByteArray m_tail;
    std::unique_ptr<StreamPosIter> m_insertPos;
    ByteArray m_insertText;
};

// Body as bytes in memory.
class InCore : public Unstructured {
public:
    InCore(std::unique_ptr<ByteArray> headerText, const char* first, const char* last);
    InCore(const ContentType& contentType, std::unique_ptr<ByteArray> headerText, const char* first, const char* last);
    InCore(const ContentType& contentType, const char* headerFirst, const char* headerLast, const char* first,
           const char* last);

    void Print(std::ostream& out) override;
    void PrintBody(std::ostream& out) override;
    void AppendRange(const char* first, const char* last) override;
    void AppendText(const std::string& text) override;
    // Does nothing: the editor builds an in-memory body whole.
    void InsertBeforeMarker(const ByteArray& text, const std::string& marker) override;

    const ByteArray& GetBytes() const { return m_bytes; }

private:
    ByteArray m_bytes;
};

}  // namespace UnstructuredImpl
