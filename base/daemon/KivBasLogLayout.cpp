// Log events and the two layouts: the process-wide host-name cache, the
// standard line, the compiled custom pattern and their configuration sections.
#include "base/daemon/KivBasLogLayout.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "base/KivBasFormat.h"
#include "base/KivBasPlatform.h"
#include "base/KivBasThreadId.h"
#include "base/KivBasTime.h"
#include "base/KivBasTimeFormat.h"
#include "base/daemon/KivBasLogLevel.h"
#include "base/daemon/KivBasLogVocabulary.h"

namespace {

// The host name, fetched by the first event and again while it is empty. Once
// it holds a name it never changes and is read without the mutex; until then
// the mutex makes one thread fetch it while the others wait.
struct HostNameCache {
    std::mutex mutex;
    std::atomic<bool> ready{false};
    KivBasStringBase<char> name;
};

// C++ initialises a function-local static once even when several threads arrive together, so the
// first callers need no lock of their own. The object is never deleted, so threads still logging
// while the process exits can use it.
HostNameCache& HostName()
{
    static HostNameCache* cache = new HostNameCache;  // lives to the process's end
    return *cache;
}

int CachedHostName(KivBasStringBase<char>& copy)
{
    HostNameCache& cache = HostName();
    // The acquire load pairs with the release store below: a thread that sees true also sees the
    // finished name. After that no code writes the name, which is what makes this unlocked copy
    // valid.
    if (cache.ready.load(std::memory_order_acquire)) {
        return copy.Assign(cache.name);
    }
    std::lock_guard<std::mutex> hold(cache.mutex);
    // Checked again because another thread may have stored the name while this one waited for the
    // mutex. Relaxed order is enough here, as the mutex already orders the accesses.
    if (!cache.ready.load(std::memory_order_relaxed)) {
        KivBasStringBase<char> fetched;
        const int r = KivBasPlatform::GetComputer(fetched);
        // The flag stays false on failure, so the next call tries the fetch again.
        if (r < 0) {
            return r;
        }
        cache.name.Swap(fetched);
        // Must come after the swap, or a reader on the fast path could copy a half-changed name.
        // An empty name leaves the flag false: this call still succeeds with an empty copy, and
        // the next one fetches again.
        cache.ready.store(!cache.name.IsEmpty(), std::memory_order_release);
    }
    return copy.Assign(cache.name);
}

struct FieldName {
    const char* text;
    KivBasLogCustomLayout::ItemKind kind;
};

// Tried in this order as prefixes of the rest of the pattern.
constexpr FieldName kFields[] = {
    {"%logger", KivBasLogCustomLayout::LoggerName}, {"%severity", KivBasLogCustomLayout::Severity},
    {"%hostname", KivBasLogCustomLayout::HostName}, {"%date", KivBasLogCustomLayout::Date},
    {"%time", KivBasLogCustomLayout::Time},         {"%filename", KivBasLogCustomLayout::FileName},
    {"%line", KivBasLogCustomLayout::Line},         {"%buildnr", KivBasLogCustomLayout::BuildNumber},
    {"%svnrev", KivBasLogCustomLayout::Revision},   {"%msg", KivBasLogCustomLayout::Message},
};

// The reverse of the lookup in CompilePattern. Literal has no entry in the table and would give
// the empty text, so GetPattern handles literals itself.
const char* FieldText(KivBasLogCustomLayout::ItemKind kind)
{
    for (const FieldName& field : kFields) {
        if (field.kind == kind) {
            return field.text;
        }
    }
    return "";
}

// Room reserved before a number is formatted at the end of the output.
constexpr unsigned int kNumberRoom = 11;
// Sized for the widest values, not the usual ones: three unsigned numbers of up to 10 digits and
// two dashes take 32 characters. The time needs at most 43, with four numbers and three
// separators.
constexpr unsigned int kDateRoom = 36;
constexpr unsigned int kTimeRoom = 48;

// Formats at the end of out into reserved room, then cuts out to the length.
template <class... Args>
int AppendFixed(KivBasStringBase<char>& out, unsigned int room, const char* format, Args... args)
{
    const unsigned int length = out.GetSizeInElements();
    char* buffer = out.GetBuffer(length + room);
    if (buffer == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    // The size is room + 1 because snprintf counts the closing NUL. With "ab" in out and 1234 to
    // append, it writes from offset 2 and returns 4, and out is then cut to 6.
    const int written = std::snprintf(buffer + length, room + 1, format, args...);
    if (written < 0) {
        out.ResizeElements(length);
        return KIV_E_FAILED;
    }
    // snprintf returns the length the full text would have had, even when it had to cut it, so the
    // result is capped at room before it is used as a size.
    return out.ResizeElements(length + (static_cast<unsigned int>(written) < room ? written : room));
}

int AddItem(KivBasIniFileSection& section, const char* key, const char* value)
{
    KivBasIniFileItemPointer item;
    const int r = KivBasIniFileItem::Create(item, key, value, nullptr, nullptr);
    return r < 0 ? r : section.AddItem(item);
}

template <class Layout>
int CreateLayout(KivBasLogLayout*& out, const char* name)
{
    // Cleared first, so each failure path leaves the caller with null. The layout is handed over
    // only once it has its name; until then it is deleted here.
    out = nullptr;
    Layout* layout = new (std::nothrow) Layout;
    if (layout == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    const int r = layout->Initialize(name);
    if (r < 0) {
        delete layout;
        return r;
    }
    out = layout;
    return KIV_OK;
}

}  // namespace

int KivBasFillLogEvent(KivBasLogEvent& event, const char* loggerName, int level, const KivBasStringBase<char>& message,
                       const char* sourceFileId, int line, unsigned int buildNumber, unsigned int revision,
                       int loggerOptions)
{
    KivBasStringBase<char> host;
    // The event has no host field, so this copy is dropped. The call is made for its result and to
    // fill the cache, from which the layouts take the name when they format.
    int first = CachedHostName(host);
    event.line = static_cast<unsigned int>(line);
    event.buildNumber = buildNumber;
    event.revision = revision;
    event.loggerOptions = loggerOptions;
    event.level = level;
    int r = event.loggerName.Assign(loggerName);
    // Keeps the earliest error while the remaining assignments still run. On failure the function
    // returns before time, thread and process are set, so the event must not be used.
    first = first < 0 ? first : r;
    r = event.message.Assign(message);
    first = first < 0 ? first : r;
    r = event.sourceFileId.Assign(sourceFileId);
    first = first < 0 ? first : r;
    if (first < 0) {
        return first;
    }
    r = KivGetSystemTime(event.time);
    if (r < 0) {
        return r;
    }
    event.threadId = KivBasCurrentThreadId();
    event.processId = static_cast<int>(getpid());
    return KIV_OK;
}

int KivBasLogLayout::Initialize(const char* name)
{
    const int r = m_name.Assign(name);
    if (r >= 0) {
        m_initialized = true;
    }
    return r;
}

int KivBasLogLayout::BeginSave(KivBasIniFileSection& section, const char* layoutType) const
{
    // Wipes whatever the section held, so a layout must call BeginSave before it adds its own
    // items.
    section.RemoveAllItems();
    int r = section.SetName(m_name.GetValue());
    if (r >= 0) {
        r = AddItem(section, KivBasLogWords::Type, KivBasLogWords::TypeLayout);
    }
    if (r >= 0) {
        r = AddItem(section, KivBasLogWords::LayoutType, layoutType);
    }
    return r;
}

// ---- standard layout

int KivBasDefaultLogLayout::Format(const KivBasLogEvent& event, KivBasStringBase<char>& out) const
{
    KivTimeStruct calendar;
    int r = KivConvertKivTimeToStruct(calendar, event.time);
    if (r < 0) {
        return r;
    }
    KivBasStringBase<char> stamp;
    r = KivFormatTimeStructure(calendar, KivTimeFormatLog, stamp, true);
    if (r < 0) {
        return r;
    }
    KivBasStringBase<char> host;
    r = CachedHostName(host);
    if (r < 0) {
        return r;
    }
    return KivBasFormat(out, "[%s] %s %s %s PID:%d THID:%d ID:%s:%d.%d.%d MSG:%s", KIV_STRING_NPOS,
                        event.loggerName.GetValue(), KivBasGetLogLevelName(event.level), stamp.GetValue(),
                        host.GetValue(), event.processId, event.threadId,
                        event.sourceFileId.IsEmpty() ? "MISSINGFILEID" : event.sourceFileId.GetValue(),
                        static_cast<int>(event.line), static_cast<int>(event.buildNumber),
                        static_cast<int>(event.revision), event.message.IsEmpty() ? "*" : event.message.GetValue());
}

int KivBasDefaultLogLayout::LoadConfiguration(const KivBasIniFileSection& section)
{
    KivBasIniFileItemPointer type;
    // A section without the layout type is accepted as standard; only a different type is refused.
    // The custom layout, by contrast, insists on the item.
    if (section.GetItem(KivBasLogWords::LayoutType, type) >= 0 &&
        !type->GetValueText().Equal(KivBasLogWords::LayoutStandard)) {
        return KIV_E_LOG_WRONG_LAYOUT_TYPE;
    }
    return KIV_OK;
}

int KivBasDefaultLogLayout::SaveConfiguration(KivBasIniFileSection& section) const
{
    return BeginSave(section, KivBasLogWords::LayoutStandard);
}

// ---- custom layout

int KivBasLogCustomLayout::CompilePattern(const char* pattern)
{
    // The pattern is compiled into locals and swapped in at the end, so a failure leaves the
    // previous pattern working. The nth Literal item belongs to the nth entry of literals: "%date
    // [%msg]" becomes Date, Literal, Message, Literal with the texts " [" and "]".
    KivBasVector<ItemKind> items;
    KivBasVector<KivBasStringBase<char>> literals;
    KivBasStringBase<char> buffer;
    int r = KIV_OK;
    // Ends the current run of literal text. It must empty the buffer, because the loop below
    // relies on that to move past a field that follows literal text.
    auto emitLiteral = [&]() {
        int e = KivBasStringReplaceAll(buffer, "\\n", "\n");
        if (e >= 0) {
            e = literals.PushBack(buffer);
        }
        if (e >= 0) {
            e = items.PushBack(Literal);
        }
        buffer.Clear();
        return e;
    };
    const char* p = pattern != nullptr ? pattern : "";
    while (*p != '\0' && r >= 0) {
        // Tested before the field names, so "%%date" yields the literal text "%date" and not a
        // percent sign followed by the date.
        if (p[0] == '%' && p[1] == '%') {
            r = buffer.Append('%');
            p += 2;
            continue;
        }
        const FieldName* field = nullptr;
        if (*p == '%') {
            for (const FieldName& candidate : kFields) {
                // Only the start has to match: "%dates" is the date followed by a literal "s". No
                // present name begins with another; a new one that does must stand before the
                // shorter name in the table.
                if (std::strncmp(p, candidate.text, std::strlen(candidate.text)) == 0) {
                    field = &candidate;
                    break;
                }
            }
        }
        // A percent sign that starts no known field is ordinary text, so "%foo" is kept as it
        // stands and is no error.
        if (field == nullptr) {
            r = buffer.Append(*p);
            ++p;
        } else if (!buffer.IsEmpty()) {
            // The position is not advanced here. The next pass finds the same field with the
            // buffer empty and adds it, which puts the literal before the field.
            r = emitLiteral();
        } else {
            r = items.PushBack(field->kind);
            p += std::strlen(field->text);
        }
    }
    if (r >= 0 && !buffer.IsEmpty()) {
        r = emitLiteral();
    }
    if (r < 0) {
        return r;
    }
    m_items.Swap(items);
    m_literals.Swap(literals);
    return KIV_OK;
}

int KivBasLogCustomLayout::GetPattern(KivBasStringBase<char>& out) const
{
    KivBasStringBase<char> pattern;
    unsigned int literal = 0;
    int r = KIV_OK;
    for (unsigned int i = 0; i < m_items.GetSize() && r >= 0; ++i) {
        if (m_items[i] != Literal) {
            r = pattern.Append(FieldText(m_items[i]));
            continue;
        }
        KivBasStringBase<char> text;
        r = text.Assign(m_literals[literal++]);
        if (r >= 0) {
            // Doubles percent signs so that the text compiles back to the same items. A literal
            // "%" before the date becomes "%%%date", which reads as an escaped percent sign and
            // then the field.
            r = KivBasStringReplaceAll(text, "%", "%%");
        }
        if (r >= 0) {
            r = pattern.Append(text);
        }
    }
    // The caller's string changes only when the whole pattern has been rebuilt.
    if (r >= 0) {
        out.Swap(pattern);
    }
    return r;
}

int KivBasLogCustomLayout::Format(const KivBasLogEvent& event, KivBasStringBase<char>& out) const
{
    // The text is built directly in out, so after a failure it may hold the part formatted so far.
    out.Clear();
    KivTimeStruct calendar;
    bool converted = false;
    unsigned int literal = 0;
    for (unsigned int i = 0; i < m_items.GetSize(); ++i) {
        int r = KIV_OK;
        const ItemKind kind = m_items[i];
        // The time is converted at the first date or time item and reused for later ones, so both
        // show the same instant. A pattern with neither skips the conversion.
        if ((kind == Date || kind == Time) && !converted) {
            r = KivConvertKivTimeToStruct(calendar, event.time);
            if (r < 0) {
                return r;
            }
            converted = true;
        }
        switch (kind) {
        case Literal:
            // The index moves only on Literal items, in step with the order in which
            // CompilePattern stored the texts.
            r = out.Append(m_literals[literal++]);
            break;
        case LoggerName:
            r = out.Append(event.loggerName);
            break;
        case Severity:
            r = KivBasAppendLogLevelName(out, event.level);
            break;
        case HostName: {
            KivBasStringBase<char> host;
            r = CachedHostName(host);
            if (r >= 0) {
                r = out.Append(host);
            }
            break;
        }
        case Date:
            // Zero padding keeps the width constant for usual values: 5 March 2024 gives
            // "2024-03-05", and the time below looks like "07:05:09,042".
            r = AppendFixed(out, kDateRoom, "%04u-%02u-%02u", unsigned(calendar.year), unsigned(calendar.month),
                            unsigned(calendar.day));
            break;
        case Time:
            r = AppendFixed(out, kTimeRoom, "%02u:%02u:%02u,%03u", unsigned(calendar.hour), unsigned(calendar.minute),
                            unsigned(calendar.second), unsigned(calendar.millisecond));
            break;
        case FileName:
            r = out.Append(event.sourceFileId);
            break;
        case Line:
            r = AppendFixed(out, kNumberRoom, "%u", event.line);
            break;
        case BuildNumber:
            r = AppendFixed(out, kNumberRoom, "%u", event.buildNumber);
            break;
        case Revision:
            r = AppendFixed(out, kNumberRoom, "%u", event.revision);
            break;
        case Message:
            r = out.Append(event.message);
            break;
        }
        if (r < 0) {
            return r;
        }
    }
    return KIV_OK;
}

int KivBasLogCustomLayout::LoadConfiguration(const KivBasIniFileSection& section)
{
    KivBasIniFileItemPointer item;
    if (section.GetItem(KivBasLogWords::LayoutType, item) < 0 ||
        !item->GetValueText().Equal(KivBasLogWords::LayoutCustom)) {
        return KIV_E_LOG_WRONG_LAYOUT_TYPE;
    }
    // The pattern is required, and its absence fails the load. Header and footer are optional;
    // when one is missing, the layout keeps the value it had.
    int r = section.GetItem(KivBasLogWords::Format, item);
    if (r >= 0) {
        r = CompilePattern(item->GetValueText().GetValue());
    }
    // Taken as written: the backslash-n replacement applies to the pattern only. The new pattern
    // is already in force here, so a failure from this point on does not bring the old one back.
    if (r >= 0 && section.GetItem(KivBasLogWords::Header, item) >= 0) {
        r = m_header.Assign(item->GetValueText());
    }
    if (r >= 0 && section.GetItem(KivBasLogWords::Footer, item) >= 0) {
        r = m_footer.Assign(item->GetValueText());
    }
    return r < 0 ? r : KIV_OK;
}

int KivBasLogCustomLayout::SaveConfiguration(KivBasIniFileSection& section) const
{
    int r = BeginSave(section, KivBasLogWords::LayoutCustom);
    KivBasStringBase<char> pattern;
    if (r >= 0) {
        r = GetPattern(pattern);
    }
    if (r >= 0) {
        r = AddItem(section, KivBasLogWords::Format, pattern.GetValue());
    }
    // Empty header and footer are left out of the section, which the loader accepts as absent
    // items.
    if (r >= 0 && !m_header.IsEmpty()) {
        r = AddItem(section, KivBasLogWords::Header, m_header.GetValue());
    }
    if (r >= 0 && !m_footer.IsEmpty()) {
        r = AddItem(section, KivBasLogWords::Footer, m_footer.GetValue());
    }
    return r < 0 ? r : KIV_OK;
}

// The caller deletes the result through the base class, whose destructor is virtual.
int KivBasDefaultLogLayoutFactory::Create(KivBasLogLayout*& out, const char* name)
{
    return CreateLayout<KivBasDefaultLogLayout>(out, name);
}

int KivBasLogCustomLayoutFactory::Create(KivBasLogLayout*& out, const char* name)
{
    return CreateLayout<KivBasLogCustomLayout>(out, name);
}
