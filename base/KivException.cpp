// Building, copying and rendering KivException, the shared error record and
// the throwing step of the throwing wrappers.
#include "base/KivException.h"

#include <new>

#include "base/KivBasCodePageConversion.h"
#include "base/KivBasNumberText.h"

namespace {

// Room for the text of any 32-bit number in any base.
constexpr unsigned kNumberTextBuffer = 128;
// The top two bits of a code hold its severity, which includes the sign bit; negative codes are
// the failures.
constexpr unsigned kSeverityShift = 30;
constexpr unsigned kSeverityMask = 0xC0000000u;
constexpr char kErrorTextLead[] = "Error 0x";
constexpr char kExceptionWhat[] = "KivException";

// Each item is cut from its successor before it is deleted. The destructors of list items free
// their own next, so without the cut a long chain would be deleted recursively, one stack level
// per item.
template <typename Item>
void FreeChain(Item* item)
{
    while (item != nullptr) {
        Item* next = item->next;
        item->next = nullptr;
        delete item;
        item = next;
    }
}

// Makes `head` a copy of the chain that starts at `other`, all or nothing:
// copyFields copies one item's own fields (and may fail), takeFields moves the
// finished head's fields into `head`, whose old chain is then freed.
template <typename Item, typename CopyFields, typename TakeFields>
int CopyChain(Item& head, const Item& other, CopyFields copyFields, TakeFields takeFields)
{
    // Owns everything copied so far, so an early return lets its destructor free the partial chain
    // while head is still unchanged.
    Item copy;
    int r = copyFields(copy, other);
    if (r < 0)
        return r;
    // Points at the link to fill next, which keeps the copy in the order of the source.
    Item** tail = &copy.next;
    for (const Item* source = other.next; source != nullptr; source = source->next) {
        Item* node = new (std::nothrow) Item;
        if (node == nullptr)
            return KIV_E_OUT_OF_MEMORY;
        *tail = node;
        tail = &node->next;
        r = copyFields(*node, *source);
        if (r < 0)
            return r;
    }
    takeFields(head, copy);
    // The old chain moves into copy and is freed with it on return. Since head changes only after
    // all copying is done, copying an item onto itself works too.
    Item* previous = head.next;
    head.next = copy.next;
    copy.next = previous;
    return KIV_OK;
}

// Base 16 goes through unsigned so that a negative code shows its bit pattern and not a minus
// sign: -1 is converted as 4294967295.
int AssignNumber(KivBasStringBase<char>& target, int value, int base)
{
    char buffer[kNumberTextBuffer];
    unsigned length = 0;
    const int r = base == 16
                      ? KivBasConvertNumber2String<unsigned>(KivCodePageDefault, buffer, sizeof buffer,
                                                             static_cast<unsigned>(value), base, &length)
                      : KivBasConvertNumber2String<int>(KivCodePageDefault, buffer, sizeof buffer, value, base,
                                                        &length);
    if (r < 0)
        return r;
    return target.Assign(buffer, length);
}

int AppendNumber(KivBasStringBase<char>& target, int value, int base)
{
    // Converts into a separate string first, so a failed conversion leaves target as it was.
    KivBasStringBase<char> number;
    const int r = AssignNumber(number, value, base);
    if (r < 0)
        return r;
    return target.Append(number);
}

// The names that the message text used, so that they are not listed again.
struct UsedName {
    const KivBasStringBase<char>* name;
    UsedName* next;
};

class UsedNames {
public:
    UsedNames() = default;
    // The set owns its nodes, and a copied set would delete them a second time.
    UsedNames(const UsedNames&) = delete;
    UsedNames& operator=(const UsedNames&) = delete;
    ~UsedNames() { FreeChain(m_head); }
    bool Contains(const KivBasStringBase<char>& name) const
    {
        for (const UsedName* n = m_head; n != nullptr; n = n->next) {
            if (n->name->Compare(name) == 0)
                return true;
        }
        return false;
    }
    // Stores a pointer and not a copy of the name, so the name must outlive the set. Duplicates
    // are not checked for here; the caller asks Contains first.
    int Add(const KivBasStringBase<char>& name)
    {
        UsedName* node = new (std::nothrow) UsedName{&name, m_head};
        if (node == nullptr)
            return KIV_E_OUT_OF_MEMORY;
        m_head = node;
        return KIV_OK;
    }

private:
    UsedName* m_head = nullptr;
};

// Replaces every occurrence of name in text by value; the search goes on after
// the inserted value, so a value that contains the name ends the same. Sets
// found when at least one occurrence was replaced.
int ReplaceAll(KivBasStringBase<char>& text, const KivBasStringBase<char>& name,
               const KivBasStringBase<char>& value, bool& found)
{
    found = false;
    // An empty name would match between every two characters.
    if (name.IsEmpty())
        return KIV_OK;
    unsigned position = text.Find(name, 0);
    // Find reports "not found" as 0xFFFFFFFF.
    while (position != 0xFFFFFFFFu) {
        const int r = text.Replace(position, name.GetSizeInElements(), value);
        if (r < 0)
            return r;
        found = true;
        // Continues behind the inserted value: replacing "x" by "xx" in "axb" gives "axxb" and
        // stops, where a search from the old position would go on forever.
        position = text.Find(name, position + value.GetSizeInElements());
    }
    return KIV_OK;
}

}  // namespace

// Frees all items behind this one, so whoever holds a list only has to delete its head.
KivException::AttributeListItem::~AttributeListItem() { FreeChain(next); }

// Copies the whole list behind other as well as its own fields. On failure this item keeps its old
// contents.
int KivException::AttributeListItem::Initialize(const AttributeListItem& other)
{
    return CopyChain(
        *this, other,
        [](AttributeListItem& target, const AttributeListItem& source) {
            const int r = target.name.Assign(source.name);
            return r < 0 ? r : target.value.Assign(source.value);
        },
        [](AttributeListItem& target, AttributeListItem& copy) {
            target.name.Swap(copy.name);
            target.value.Swap(copy.value);
        });
}

KivException::LogItem::~LogItem() { FreeChain(next); }

int KivException::LogItem::Initialize(const LogItem& other)
{
    return CopyChain(
        *this, other,
        [](LogItem& target, const LogItem& source) {
            // A failure here needs no cleanup of line and type, because CopyChain throws the
            // unfinished copy away.
            const int r = target.sourceFile.Assign(source.sourceFile);
            target.line = source.line;
            target.type = source.type;
            return r;
        },
        [](LogItem& target, LogItem& copy) {
            target.sourceFile.Swap(copy.sourceFile);
            target.line = copy.line;
            target.type = copy.type;
        });
}

// Gives for example "a.cpp (12)". Without a source file it succeeds and leaves out as it was, so
// the caller must not take success to mean that text was produced.
int KivException::LogItem::GetFormated(KivBasStringBase<char>& out) const
{
    if (sourceFile.IsEmpty())
        return KIV_OK;
    KivBasStringBase<char> text;
    int r = text.Assign(sourceFile);
    if (r >= 0)
        r = text.Append(" (", 0xFFFFFFFFu);
    if (r >= 0)
        r = AppendNumber(text, line, 10);
    if (r >= 0)
        r = text.Append(')');
    if (r < 0)
        return r;
    // The result is handed over only when complete; on an error out keeps its old text.
    out.Swap(text);
    return KIV_OK;
}

KivException::KivException(int code) : m_code(code) {}

KivException::KivException(const KivException& other) : m_code(other.m_code), m_textId(other.m_textId)
{
    // What cannot be copied is left out; the copy itself never fails.
    if (m_messageText.Assign(other.m_messageText) < 0)
        m_messageText.Clear();
    if (other.m_attributes != nullptr) {
        m_attributes = new (std::nothrow) AttributeListItem;
        // A list is copied whole or dropped whole, so a copied exception does not show part of its
        // attributes.
        if (m_attributes != nullptr && m_attributes->Initialize(*other.m_attributes) < 0) {
            delete m_attributes;
            m_attributes = nullptr;
        }
    }
    if (other.m_logItems != nullptr) {
        m_logItems = new (std::nothrow) LogItem;
        if (m_logItems != nullptr && m_logItems->Initialize(*other.m_logItems) < 0) {
            delete m_logItems;
            m_logItems = nullptr;
        }
    }
    // Copies the linked exception through this same constructor, which repeats for its own linked
    // one and so duplicates the entire chain.
    SetLinkedWithoutDeleting(other.m_linked);
}

KivException::~KivException()
{
    // Deleting the linked exception runs this destructor again for the next one, down to the end
    // of the chain.
    delete m_linked;
    m_messageText.Clear();
    delete m_attributes;
    delete m_logItems;
}

// Stores a copy of its own, so the caller keeps ownership of the argument. Does not free an
// existing link, so it may only be called when there is none. Without memory the link becomes
// null.
void KivException::SetLinkedWithoutDeleting(const KivException* exception)
{
    if (exception != nullptr)
        m_linked = new (std::nothrow) KivException(*exception);
}

// The argument must not belong to this exception's current chain of links, because that chain is
// deleted before the copy is made. Passing null just removes the link.
void KivException::ReplaceLinked(const KivException* exception)
{
    delete m_linked;
    m_linked = nullptr;
    SetLinkedWithoutDeleting(exception);
}

// Without memory the attribute is dropped silently, since building an error must not raise another
// one. Returns the exception so that calls can be chained.
KivException& KivException::AddAttribute(const char* name, int value)
{
    AttributeListItem* item = new (std::nothrow) AttributeListItem;
    if (item == nullptr)
        return *this;
    if (item->name.Assign(name, 0xFFFFFFFFu) < 0 || AssignNumber(item->value, value, 10) < 0) {
        delete item;
        return *this;
    }
    // Inserted at the front, so the newest attribute comes first. AppendAttributes depends on this
    // order when two attributes share a name.
    item->next = m_attributes;
    m_attributes = item;
    return *this;
}

KivException& KivException::AddAttribute(const KivBasStringBase<char>& name, int value)
{
    AttributeListItem* item = new (std::nothrow) AttributeListItem;
    if (item == nullptr)
        return *this;
    if (item->name.Assign(name) < 0 || AssignNumber(item->value, value, 10) < 0) {
        delete item;
        return *this;
    }
    item->next = m_attributes;
    m_attributes = item;
    return *this;
}

// Adds an entry even for a null sourceFile; its file name then stays empty, and GetFormated
// produces no text for it. Entries are kept newest first.
KivException& KivException::AddLogEntryIfSpecified(const char* sourceFile, int line, LogItemType type)
{
    LogItem* item = new (std::nothrow) LogItem;
    if (item == nullptr)
        return *this;
    if (sourceFile != nullptr && KivBasConvertString(item->sourceFile, sourceFile, 0xFFFFFFFFu) < 0) {
        delete item;
        return *this;
    }
    item->line = line;
    item->type = type;
    item->next = m_logItems;
    m_logItems = item;
    return *this;
}

int KivException::GetCreatedLogEntryWhere(KivBasStringBase<char>&) const { return KIV_OK; }

// Works in two passes: attribute names found in message are replaced by their values, then the
// attributes not used this way are listed behind it. message is changed in place, so the caller
// must pass a string it can give up.
int KivException::AppendAttributes(KivBasStringBase<char>& text, KivBasStringBase<char>& message,
                                   bool omitUnusedAttributes) const
{
    UsedNames used;
    int r = KIV_OK;
    // With no message text the code in hexadecimal stands in. Nothing counts as used then, so the
    // listing below can show every attribute.
    if (message.IsEmpty()) {
        r = text.Append(kErrorTextLead, 0xFFFFFFFFu);
        if (r >= 0)
            r = AppendNumber(text, m_code, 16);
    } else {
        // Runs from the newest attribute to the oldest and searches the text as changed so far, so
        // a value just inserted may itself contain the name of an older attribute and be replaced
        // in turn.
        for (const AttributeListItem* a = m_attributes; a != nullptr; a = a->next) {
            // A newer attribute of the same name has replaced every occurrence already.
            if (used.Contains(a->name))
                continue;
            bool found = false;
            r = ReplaceAll(message, a->name, a->value, found);
            if (r >= 0 && found)
                r = used.Add(a->name);
            if (r < 0)
                return r;
        }
        r = text.Append(message);
    }
    if (r < 0 || omitUnusedAttributes)
        return r;

    bool first = true;
    // Attributes A = 1 and then B = 2, both unused, give the text B = "2", A = "1" after a blank.
    // Unused attributes that share a name are all listed.
    for (const AttributeListItem* a = m_attributes; a != nullptr && r >= 0; a = a->next) {
        if (used.Contains(a->name))
            continue;
        if (!first)
            r = text.Append(',');
        first = false;
        if (r >= 0)
            r = text.Append(" ", 0xFFFFFFFFu);
        if (r >= 0)
            r = text.Append(a->name);
        if (r >= 0)
            r = text.Append(" = \"", 0xFFFFFFFFu);
        if (r >= 0)
            r = text.Append(a->value);
        if (r >= 0)
            r = text.Append('"');
    }
    return r;
}

// Writes prefix, severity, message and attributes of this exception, then calls itself for the
// linked one. For both depths -1 means no limit and 0 means none. out is replaced only on success.
int KivException::GetMessageText(KivBasStringBase<char>& out, const char* prefix, bool withSeverity,
                                 const KivErrorTextTranslatorBase& translator, int linkedDepth, int newlineDepth,
                                 const char* linkedPrefix, bool reserved, bool omitUnusedAttributes) const
{
    KivBasStringBase<char> text;
    int r = KIV_OK;
    if (prefix != nullptr) {
        r = text.Append(prefix, 0xFFFFFFFFu);
        if (r < 0)
            return r;
    }
    if (withSeverity) {
        KivBasStringBase<char> severity;
        r = translator.GetSeverityText(
            severity, static_cast<KivErrorCodeSeverity>(static_cast<unsigned>(m_code) >> kSeverityShift));
        if (r >= 0)
            r = text.Append(severity);
        if (r >= 0)
            r = text.Append(": ", 0xFFFFFFFFu);
        if (r < 0)
            return r;
    }
    KivBasStringBase<char> message;
    r = translator.GetMessageText(message, m_code, m_messageText, m_textId);
    if (r < 0)
        return r;
    r = AppendAttributes(text, message, omitUnusedAttributes);
    if (r < 0)
        return r;

    if (m_linked != nullptr && (linkedDepth == -1 || linkedDepth > 0)) {
        // The newline has a depth of its own: with newlineDepth 1 only the first linked message
        // starts on a new line, and deeper ones follow directly.
        if (newlineDepth == -1 || newlineDepth > 0) {
            r = text.Append('\n');
            if (r < 0)
                return r;
        }
        // Grows by linkedPrefix at each level: a prefix of "" and a linkedPrefix of ">" give ">"
        // for the first linked exception and ">>" for the second.
        KivBasStringBase<char> nestedPrefix;
        if (prefix != nullptr)
            r = nestedPrefix.Append(prefix, 0xFFFFFFFFu);
        if (r >= 0 && linkedPrefix != nullptr)
            r = nestedPrefix.Append(linkedPrefix, 0xFFFFFFFFu);
        if (r < 0)
            return r;
        // A depth that has run out stays at 0: lowering it to -1 would make
        // it unlimited again one level further down.
        const int nextLinkedDepth = linkedDepth > 0 ? linkedDepth - 1 : linkedDepth;
        const int nextNewlineDepth = newlineDepth > 0 ? newlineDepth - 1 : newlineDepth;
        KivBasStringBase<char> linkedText;
        // Linked exceptions are rendered without severity and with their unused attributes,
        // whatever the caller chose for the outermost one.
        r = m_linked->GetMessageText(linkedText, nestedPrefix.GetValue(), false, translator, nextLinkedDepth,
                                     nextNewlineDepth, linkedPrefix, reserved, false);
        if (r >= 0)
            r = text.Append(linkedText);
        if (r < 0)
            return r;
    }
    out.Swap(text);
    return KIV_OK;
}

// Returns a constant because what may not throw, while building the real text needs a translator
// and can fail.
const char* KivException::what() const noexcept { return kExceptionWhat; }

// Without memory the record stays null, which the methods below treat as a valid state and test
// for.
KivError::KivError(const KivException& exception) : m_record(new (std::nothrow) Record(exception)) {}

// Copies share one record, so the tested flag set through one of them holds for all.
KivError::KivError(const KivError& other) : m_record(other.m_record)
{
    if (m_record != nullptr)
        ++m_record->refCount;
}

KivError& KivError::operator=(const KivError& other)
{
    // Counts the new record up before releasing the old one. On self-assignment the count goes
    // from 1 to 2 and back to 1; in the other order the record would be deleted while still
    // needed.
    if (other.m_record != nullptr)
        ++other.m_record->refCount;
    Release();
    m_record = other.m_record;
    return *this;
}

KivError::~KivError() { Release(); }

void KivError::Release()
{
    if (m_record != nullptr && --m_record->refCount == 0)
        delete m_record;
    // Clearing the pointer makes a second call harmless for the count.
    m_record = nullptr;
}

bool KivError::TestThrow()
{
    if (m_record == nullptr)
        return false;
    // Marked before the throw, as nothing behind the throw would run.
    m_record->tested = true;
    if (m_record->exception.m_code < 0)
        throw KivException(m_record->exception);
    return false;
}

// Throws a copy of outer with the recorded failure linked below it. Does nothing but mark the
// record when its code is not negative. A link that outer already had is replaced in the copy.
bool KivError::TestThrowLinked(const KivException& outer)
{
    if (m_record == nullptr)
        return false;
    m_record->tested = true;
    const int code = m_record->exception.m_code;
    if (code >= 0)
        return false;
    KivException thrown(outer);
    thrown.ReplaceLinked(&m_record->exception);
    // Severity comes from the recorded error and the rest from outer: 0x80000005 recorded and
    // 0x40000123 outside give 0x80000123. The recorded code is negative here, so the thrown one is
    // negative too.
    thrown.m_code = static_cast<int>((static_cast<unsigned>(code) & kSeverityMask) |
                                     (static_cast<unsigned>(outer.m_code) & ~kSeverityMask));
    throw thrown;
}

// Unlike TestThrow it throws whatever the code is. sourceFile and line serve only when there is no
// record; an existing one keeps its own log entries.
void KivError::Throw(const char* sourceFile, int line)
{
    if (m_record != nullptr)
        throw KivException(m_record->exception);
    KivException created(KIV_OK);
    created.AddLogEntryIfSpecified(sourceFile, line, KivException::LogItemCreated);
    throw created;
}

int KivThrowOnFailure(int result)
{
    // Plain success leaves first, before anything is allocated.
    if (result == KIV_OK)
        return KIV_OK;
    KivException created(result);
    created.AddLogEntryIfSpecified(nullptr, 0, KivException::LogItemCreated);
    KivError error(created);
    // If memory ran out, a negative result comes back as a return value instead of an exception,
    // so callers still have to look at it.
    if (!error.HoldsRecord())
        return result;
    error.m_record->tested = true;
    // Positive results are recorded but handed back and not thrown.
    if (result >= 0)
        return result;
    KivException thrown(error.m_record->exception);
    // The thrown exception ends up with two log entries, this one in front of the one from its
    // creation, while the shared record keeps just the first.
    thrown.AddLogEntryIfSpecified(nullptr, 0, KivException::LogItemThrown);
    throw thrown;
}
