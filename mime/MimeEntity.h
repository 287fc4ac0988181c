// The MIME entity tree: the abstract entity with its header text and content
// type, the interface of entities that hold parts, the counted references and
// the part and tree iterators. A tree belongs to one thread at a time.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "mime/ContentType.h"

// Base of the library's reference-counted objects; counts are plain integers.
class RefCountable {
public:
    RefCountable() = default;
    RefCountable(const RefCountable&) = delete;
    RefCountable& operator=(const RefCountable&) = delete;
    virtual ~RefCountable() = default;

    int refCount = 0;
};

// Counting pointer to a RefCountable: the last reference deletes the object.
template <class T>
class CountedRef {
public:
    CountedRef() = default;
    // Takes a reference to object (refCount 0 becomes 1).
    explicit CountedRef(T* object) : m_object(object)
    {
        if (m_object != nullptr) {
            ++m_object->refCount;
        }
    }
    // Takes over an object created with refCount 1, without a further count.
    static CountedRef Adopt(T* object)
    {
        CountedRef ref;
        ref.m_object = object;
        return ref;
    }
    CountedRef(const CountedRef& other) : CountedRef(other.m_object) {}
    CountedRef(CountedRef&& other) noexcept : m_object(other.m_object) { other.m_object = nullptr; }
    CountedRef& operator=(CountedRef other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~CountedRef() { Reset(); }

    void Reset()
    {
        T* object = m_object;
        m_object = nullptr;
        if (object != nullptr && --object->refCount == 0) {
            delete object;
        }
    }
    T* Get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object = nullptr;
};

class MimeEntity;

namespace detail {
class MimePartIterBase;
}

// Interface of entities that hold sub-entities (multiparts, encapsulated
// messages). A position is a part iterator that the same holder produced.
class Structured {
public:
    virtual ~Structured() = default;
    // Takes ownership of part (unless the holder refuses it, see the holder).
    virtual void AddPart(MimeEntity* part) = 0;
    virtual void InsertPart(MimeEntity* part, const CountedRef<detail::MimePartIterBase>& position) = 0;
    // Takes the part at position out without destroying it; returns it (the
    // caller owns it), or none when the position designates no part.
    virtual MimeEntity* RemovePart(const CountedRef<detail::MimePartIterBase>& position) = 0;
    virtual void ReplacePart(MimeEntity* part, const CountedRef<detail::MimePartIterBase>& position) = 0;
};

namespace detail {
// The part iterator interface, declared outside MimeEntity so that Structured
// can name it; MimeEntity::MimePartIter is this type.
class MimePartIterBase : public RefCountable {
public:
    virtual bool IsValid() const = 0;
    virtual MimePartIterBase& Next() = 0;
    virtual MimeEntity* Get() const = 0;
    // A new iterator of the same kind at the same place, refCount 0.
    virtual MimePartIterBase* Clone() const = 0;
};
}  // namespace detail

using MimePartIterRef = CountedRef<detail::MimePartIterBase>;

class MimeEntity {
public:
    using MimePartIter = detail::MimePartIterBase;
    class NoPartsIter;
    class SinglePartIter;
    class MimeTreeIter;
    class MimeTreeLeafIter;

    // Adopts headerText; the content type comes from it.
    explicit MimeEntity(std::unique_ptr<ByteArray> headerText);
    MimeEntity(const ContentType& contentType, std::unique_ptr<ByteArray> headerText);
    // Copies the header bytes [first, last).
    MimeEntity(const ContentType& contentType, const char* first, const char* last);
    MimeEntity(const MimeEntity&) = delete;
    MimeEntity& operator=(const MimeEntity&) = delete;
    virtual ~MimeEntity();

    // One line: indent, type/subtype.
    virtual void PrintStructure(std::ostream& out, const std::string& indent);
    // Three lines: content type with parameters, disposition, transfer encoding.
    virtual void PrintStructureDetails(std::ostream& out, const std::string& indent);
    // The entity as mail text.
    virtual void Print(std::ostream& out) = 0;
    virtual void PrintBody(std::ostream& out);
    virtual MimePartIterRef CreatePartIter();

    MimeEntity* GetParent() const { return m_parent; }
    ByteArray& GetHeaders() { return *m_headers; }
    const ByteArray& GetHeaders() const { return *m_headers; }
    const ContentType& GetContentType() const { return m_contentType; }
    // Replaces the content type; the stale Content-Type fields leave the
    // header text when the headers are next printed.
    void SetContentType(const ContentType& contentType);
    // Gives the entity a new header text and its content type (read from that
    // text by the caller, so nothing here can fail); returns the old text.
    // Whether the content type counts as replaced stays.
    std::unique_ptr<ByteArray> ReplaceHeaders(std::unique_ptr<ByteArray> headerText, ContentType&& contentType);
    void PrintHeaders(std::ostream& out);
    // The last Content-Transfer-Encoding value, unfolded and trimmed; "7bit"
    // without such a field.
    CiString GetContentTransferEncoding() const;
    ContentDisposition GetContentDisposition() const;

    // Set by the holder that takes the entity in as a part.
    void SetParent(MimeEntity* parent) { m_parent = parent; }
    bool IsContentTypeReplaced() const { return m_contentTypeReplaced; }

protected:
    // The header block, the blank line and PrintBody: the mail text of every
    // entity whose body is not made of parts.
    void PrintHeadersAndBody(std::ostream& out);

private:
    MimeEntity* m_parent = nullptr;
    std::unique_ptr<ByteArray> m_headers;
    ContentType m_contentType;
    bool m_contentTypeReplaced = false;
};

// Iterator of an entity without parts: never valid.
class MimeEntity::NoPartsIter : public MimeEntity::MimePartIter {
public:
    bool IsValid() const override { return false; }
    MimePartIter& Next() override { return *this; }
    MimeEntity* Get() const override { return nullptr; }
    MimePartIter* Clone() const override { return new NoPartsIter; }
};

// Iterator over exactly one entity (the root of a walk, an encapsulated mail).
class MimeEntity::SinglePartIter : public MimeEntity::MimePartIter {
public:
    explicit SinglePartIter(MimeEntity* entity) : m_entity(entity) {}
    bool IsValid() const override { return m_entity != nullptr; }
    MimePartIter& Next() override
    {
        m_entity = nullptr;
        return *this;
    }
    MimeEntity* Get() const override { return m_entity; }
    MimePartIter* Clone() const override { return new SinglePartIter(m_entity); }

private:
    MimeEntity* m_entity;
};

// Depth-first walk over a whole tree, an entity before its parts.
class MimeEntity::MimeTreeIter : public RefCountable {
public:
    explicit MimeTreeIter(MimeEntity* root);
    bool IsValid() const { return !m_stack.empty(); }
    // A clone of the top part iterator: its Get is the current entity.
    MimePartIterRef Current() const;
    // Called only while IsValid holds.
    void Next();

private:
    std::vector<MimePartIterRef> m_stack;
};

// Walk over the leaves of a tree: multipart/* and message/* entities are
// passed over.
class MimeEntity::MimeTreeLeafIter : public RefCountable {
public:
    explicit MimeTreeLeafIter(MimeEntity* root);
    bool IsValid() const { return m_tree->IsValid(); }
    MimePartIterRef Current() const { return m_tree->Current(); }
    void Next();

private:
    void SkipToLeaf();

    CountedRef<MimeTreeIter> m_tree;
};

namespace detail {
// Writes bytes to out through its buffer; after the first refused byte the
// rest is dropped and the stream's bad state set.
void WriteBytes(std::ostream& out, const char* data, size_t size);
inline void WriteBytes(std::ostream& out, std::string_view bytes)
{
    WriteBytes(out, bytes.data(), bytes.size());
}
}  // namespace detail
