// Stand-in for the vendor's scoring library libspamcatcher.so: a small honest
// scorer driven by files, so tests can choose its rules, answers and failures.
//
// Rules folder files: "rules.txt" (one rule a line, tab-separated
// "kind<TAB>parameter<TAB>name<TAB>text"; a mail matches when it contains the
// text), "rules.time" (seconds since 1970 of the rules' release) and
// "spamcatcher.ctl", the control file read by the constructor:
//   fail<TAB>entry point<TAB>code   the entry point answers code
//   null<TAB>entry point            a constructor gives no handle
//   record<TAB>path                 every call appends one line to path
//   update<TAB>folder               where a fetch copies rules.txt and rules.time from
// Rule kinds: "score" (weight), "phishing" (the phishing status to report),
// "hold" (milliseconds to keep the mail), "fail" (scoring answers this code;
// the score is still delivered).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "aspam/engine/KivSpamCatcherApi.h"

// C linkage keeps the entry points under their plain names, and default visibility keeps them
// exported even when the library is built with hidden symbols.
#define KIV_SC_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr const char* kRulesFile = "rules.txt";
constexpr const char* kTimeFile = "rules.time";
constexpr const char* kControlFile = "spamcatcher.ctl";
constexpr const char* kVersion = "4.2.0 stand-in";
// Bytes of the header block searched for the From line.
constexpr size_t kHeaderLimit = 64 * 1024;
// Passed to the progress callback as its second argument, to tell which of the two files a fetch
// is reading.
constexpr int kProgressNumberRules = 1;
constexpr int kProgressNumberTime = 2;

// The parameter stays text until a mail matches, because its meaning depends on the kind: a number
// for "score", "hold" and "fail", a status word for "phishing".
struct Rule {
    std::string kind;
    std::string parameter;
    std::string name;
    std::string text;
};
using RuleSet = std::vector<Rule>;
using AddressMap = std::map<std::string, int>;

// Empty fields are kept: "a<TAB><TAB>b" gives three fields and an empty line gives one empty
// field. Callers compare the field count exactly, so a line with a tab too many is ignored.
std::vector<std::string> SplitTabs(const std::string& line)
{
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) {
            return fields;
        }
        start = tab + 1;
    }
}

// When the file cannot be opened, content keeps its old value. An empty file counts as read and
// gives an empty text.
bool ReadFile(const std::string& path, std::string& content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
    return true;
}

std::string Lower(std::string text)
{
    for (char& c : text) {
        // The cast to unsigned char is needed because tolower is undefined for negative values,
        // which bytes above 127 have where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The text-size protocol shared by every getter.
int CopyOut(const std::string& value, char* buffer, int* size)
{
    if (size == nullptr) {
        return KIV_SC_INVALID_ARGUMENT;
    }
    // The size counts the terminating zero, so the text "no" needs 3.
    const int needed = static_cast<int>(value.size()) + 1;
    // A null buffer is the way to ask for the size: the caller gets the needed size, allocates and
    // calls again. Nothing is copied partially; a short buffer is left untouched.
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return KIV_SC_BUFFER_TOO_SMALL;
    }
    memcpy(buffer, value.c_str(), value.size() + 1);
    *size = needed;
    return 0;
}

// State behind one engine handle. The control settings are read once and then only looked up.
// Rules and addresses are published as atomic pointers to sets that are not changed afterwards, so
// scoring reads them without a lock, while changes build a new set and swap the pointer.
class Engine {
public:
    explicit Engine(const std::string& folder) : m_folder(folder)
    {
        std::string control;
        if (ReadFile(m_folder + "/" + kControlFile, control)) {
            std::istringstream lines(control);
            std::string line;
            while (std::getline(lines, line)) {
                const std::vector<std::string> f = SplitTabs(line);
                // Each setting needs its exact number of fields, other lines are skipped. For a
                // repeated entry point the last "fail" line wins, and a code that is not a number
                // becomes 0, which means no failure.
                if (f.size() == 3 && f[0] == "fail") {
                    m_failures[f[1]] = std::atoi(f[2].c_str());
                } else if (f.size() == 2 && f[0] == "null") {
                    m_nulls.insert(f[1]);
                } else if (f.size() == 2 && f[0] == "record") {
                    m_recordPath = f[1];
                } else if (f.size() == 2 && f[0] == "update") {
                    m_updateFolder = f[1];
                }
            }
        }
        // The empty map is published first because AddressScore and SetAddress use the pointer
        // without a null check. The rules pointer, in contrast, may stay null.
        m_addresses.store(Keep(std::make_unique<AddressMap>()));
        // The result is not needed here: without a rules file the rules pointer stays null, and
        // Mailshell_initialize reports that through HasRules.
        LoadRules(m_folder);
    }

    // Appends one line "entry<TAB>argument..." to the record in one write, so
    // lines of concurrent calls never mix.
    void Record(const char* entry, std::initializer_list<std::string> arguments) const
    {
        if (m_recordPath.empty()) {
            return;
        }
        std::string line = entry;
        for (const std::string& argument : arguments) {
            line += '\t';
            line += argument;
        }
        line += '\n';
        // The file is opened anew for each line and created when absent, so a test may remove or
        // move it between calls.
        const int fd = open(m_recordPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            // The result is dropped on purpose: a record that cannot be written must not change
            // what the entry point answers.
            ssize_t written = write(fd, line.data(), line.size());
            (void)written;
            close(fd);
        }
    }
    // The code the control file sets for entry, or 0.
    int Failure(const char* entry) const
    {
        const auto it = m_failures.find(entry);
        return it == m_failures.end() ? 0 : it->second;
    }
    bool GivesNull(const char* entry) const { return m_nulls.count(entry) != 0; }

    // Reads the folder's rules; false (rules unchanged) when there are none.
    bool LoadRules(const std::string& folder)
    {
        std::string content;
        if (!ReadFile(folder + "/" + kRulesFile, content)) {
            return false;
        }
        auto rules = std::make_unique<RuleSet>();
        std::istringstream lines(content);
        std::string line;
        while (std::getline(lines, line)) {
            const std::vector<std::string> f = SplitTabs(line);
            // An empty text must be dropped because memmem finds an empty needle in every mail. A
            // text that itself contains a tab makes five fields and is dropped too.
            if (f.size() == 4 && !f[3].empty()) {
                rules->push_back(Rule{f[0], f[1], f[2], f[3]});
            }
        }
        // The set is published only once it is complete. A file without usable lines still
        // publishes an empty set, so HasRules is then true.
        m_rules.store(Keep(std::move(rules)));
        return true;
    }
    const RuleSet* Rules() const { return m_rules.load(); }
    bool HasRules() const { return m_rules.load() != nullptr; }

    // Address changes copy the map: scorers read a published map without a lock.
    void SetAddress(const std::string& address, int score)
    {
        // Held from the copy to the store; otherwise two changes at once could start from the same
        // map and one would be lost.
        std::lock_guard<std::mutex> lock(m_writers);
        auto next = std::make_unique<AddressMap>(*m_addresses.load());
        // Score 0 means "not listed", so it removes the entry. Mailshell_deleteAddress relies on
        // this.
        if (score == 0) {
            next->erase(Lower(address));
        } else {
            (*next)[Lower(address)] = score;
        }
        // KeepLocked and not Keep: m_writers is already held here, and locking a std::mutex twice
        // in one thread is undefined.
        m_addresses.store(KeepLocked(std::move(next)));
    }
    int AddressScore(const std::string& address) const
    {
        // The pointer is loaded once, so that find and end refer to the same map even if an
        // address changes meanwhile.
        const AddressMap* map = m_addresses.load();
        const auto it = map->find(Lower(address));
        return it == map->end() ? 0 : it->second;
    }

    void SetOption(const std::string& name, const std::string& value)
    {
        std::lock_guard<std::mutex> lock(m_writers);
        m_options[name] = value;
    }
    // Leaves value unchanged when the option was never set. The text is copied under the lock,
    // since the stored one may be replaced right after.
    bool GetOption(const std::string& name, std::string& value)
    {
        std::lock_guard<std::mutex> lock(m_writers);
        const auto it = m_options.find(name);
        if (it == m_options.end()) {
            return false;
        }
        value = it->second;
        return true;
    }

    const std::string& Folder() const { return m_folder; }
    const std::string& UpdateFolder() const { return m_updateFolder; }
    // Null means a fetch reports no progress.
    KivScProgressFunction m_progress = nullptr;
    void* m_progressContext = nullptr;

private:
    // Published sets stay alive until the engine ends: a scorer may still read one.
    template <class T>
    T* Keep(std::unique_ptr<T> object)
    {
        std::lock_guard<std::mutex> lock(m_writers);
        return KeepLocked(std::move(object));
    }
    template <class T>
    T* KeepLocked(std::unique_ptr<T> object)
    {
        // The raw pointer has to be taken before the move, which empties object.
        T* raw = object.get();
        // A shared_ptr<void> made from a typed pointer remembers how to delete the real type, so
        // one list can own both rule sets and address maps.
        m_kept.push_back(std::shared_ptr<void>(std::move(object)));
        return raw;
    }

    // Fixed for the engine's life: loading rules from another folder does not change it, and the
    // release time is still read from here.
    std::string m_folder;
    std::string m_recordPath;
    std::string m_updateFolder;
    std::map<std::string, int> m_failures;
    std::set<std::string> m_nulls;
    // Null until a first load succeeds; after that it is replaced but never set back to null.
    std::atomic<const RuleSet*> m_rules{nullptr};
    std::atomic<const AddressMap*> m_addresses{nullptr};
    // Guards m_options and m_kept and puts address changes in sequence. Readers of the two atomic
    // pointers do not take it.
    std::mutex m_writers;
    std::map<std::string, std::string> m_options;
    // Grows by one set with each rule load and address change, and is freed only with the engine.
    std::vector<std::shared_ptr<void>> m_kept;
};

// One mail's scoring state. The engine is borrowed, not owned, and must outlive the message, whose
// destructor still records through it. The texts hold the result of the latest scoring; before
// one, the phishing status reads "no".
struct Message {
    Engine* engine;
    std::string summary;
    std::string explanation;
    std::string phishing = "no";
};

// The sender: the address in angle brackets of the header's From line, or
// the line's text.
std::string FromAddress(const char* bytes, unsigned long length)
{
    const std::string header(bytes, length < kHeaderLimit ? length : kHeaderLimit);
    std::string::size_type start = 0;
    while (start < header.size()) {
        std::string::size_type end = header.find('\n', start);
        if (end == std::string::npos) {
            end = header.size();
        }
        std::string line = header.substr(start, end - start);
        // Dropping the carriage return makes the blank line of a CRLF mail empty, which is what
        // ends the header below.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // Stops at the end of the header, so a "From:" line in the body is never taken for the
        // sender.
        if (line.empty()) {
            break;
        }
        if (line.size() > 5 && strncasecmp(line.c_str(), "From:", 5) == 0) {
            const std::string::size_type open = line.find('<');
            // Searching from the opening bracket skips a '>' in the display name. For "From: Bob
            // <x>" the brackets are at 10 and 12, so the one character at 11 is returned.
            const std::string::size_type close = line.find('>', open == std::string::npos ? 0 : open);
            if (open != std::string::npos && close != std::string::npos) {
                return line.substr(open + 1, close - open - 1);
            }
            // Position 5 is just behind the colon. A line with only blanks after it gives an empty
            // sender.
            const std::string::size_type first = line.find_first_not_of(" \t", 5);
            const std::string::size_type last = line.find_last_not_of(" \t");
            return first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
        }
        // For a last line without a newline, end is the header's size, so start passes it and the
        // loop ends.
        start = end + 1;
    }
    return std::string();
}

void Hold(long milliseconds)
{
    // Splits into whole seconds and nanoseconds: 1500 ms becomes 1 s and 500000000 ns.
    timespec wait{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    // clock_nanosleep returns its error instead of setting errno, and on a signal writes the
    // remaining time into wait. Repeating the call therefore sleeps only the rest.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &wait, &wait) == EINTR) {
    }
}

// Copies one file of a fetch by writing a temporary file and renaming it.
bool CopyByRename(const std::string& from, const std::string& to)
{
    std::string content;
    if (!ReadFile(from, content)) {
        return false;
    }
    // The temporary file lies beside the target because rename replaces a file atomically only
    // within one file system. A reader sees the old file or the new one, not a half-written one.
    const std::string temporary = to + ".part";
    {
        // The stream's scope ends before the rename, since closing it writes out what it still
        // buffers.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out) {
            return false;
        }
    }
    return rename(temporary.c_str(), to.c_str()) == 0;
}

Engine* AsEngine(void* engine) { return static_cast<Engine*>(engine); }
Message* AsMessage(void* message) { return static_cast<Message*>(message); }

}  // namespace

KIV_SC_EXPORT void* Mailshell_constructor(const char* rulesFolder)
{
    Engine* engine = new Engine(rulesFolder != nullptr ? rulesFolder : "");
    engine->Record("Mailshell_constructor", {engine->Folder()});
    // The engine has to be built even for a null answer, because its constructor reads the control
    // file that asks for it. The call is recorded first, so it shows in either case.
    if (engine->GivesNull("Mailshell_constructor")) {
        delete engine;
        return nullptr;
    }
    return engine;
}

KIV_SC_EXPORT void Mailshell_destructor(void* engine)
{
    if (engine != nullptr) {
        // Recorded before the delete, as the record path belongs to the engine.
        AsEngine(engine)->Record("Mailshell_destructor", {});
        delete AsEngine(engine);
    }
}

KIV_SC_EXPORT int Mailshell_initialize(void* engine)
{
    Engine* e = AsEngine(engine);
    e->Record("Mailshell_initialize", {});
    if (const int failure = e->Failure("Mailshell_initialize")) {
        return failure;
    }
    // Loads nothing itself: it reports whether the constructor found a rules file. A failure set
    // in the control file takes precedence.
    return e->HasRules() ? 0 : KIV_SC_NO_RULES_LOADED;
}

KIV_SC_EXPORT int Mailshell_setOption(void* engine, const char* name, const char* value)
{
    Engine* e = AsEngine(engine);
    // Checked before recording, because a null pointer cannot become a std::string. Such a call
    // leaves no line in the record.
    if (name == nullptr || value == nullptr) {
        return KIV_SC_INVALID_ARGUMENT;
    }
    e->Record("Mailshell_setOption", {name, value});
    if (const int failure = e->Failure("Mailshell_setOption")) {
        return failure;
    }
    // The value is only kept for Mailshell_getOption; scoring does not look at it.
    e->SetOption(name, value);
    return 0;
}

KIV_SC_EXPORT int Mailshell_getOption(void* engine, const char* name, char* buffer, int* size)
{
    Engine* e = AsEngine(engine);
    if (name == nullptr) {
        return KIV_SC_INVALID_ARGUMENT;
    }
    if (const int failure = e->Failure("Mailshell_getOption")) {
        return failure;
    }
    // An option never set reads as the empty text.
    std::string value;
    e->GetOption(name, value);
    return CopyOut(value, buffer, size);
}

KIV_SC_EXPORT int Mailshell_getVersion(void* engine, char* buffer, int* size)
{
    (void)engine;
    return CopyOut(kVersion, buffer, size);
}

// Works in two passes: the first reads both files and reports progress, the second copies them.
// Nothing in the target folder changes unless both files were readable and the callback agreed
// throughout. The engine keeps scoring with its loaded rules until a reload.
KIV_SC_EXPORT int Mailshell_retrieveRules(void* engine, const char* rulesFolder)
{
    Engine* e = AsEngine(engine);
    const std::string folder = rulesFolder != nullptr ? rulesFolder : "";
    e->Record("Mailshell_retrieveRules", {folder});
    if (const int failure = e->Failure("Mailshell_retrieveRules")) {
        return failure;
    }
    if (e->UpdateFolder().empty()) {
        return KIV_SC_RULES_NOT_DOWNLOADED;
    }
    const struct {
        const char* file;
        int number;
    } files[] = {{kRulesFile, kProgressNumberRules}, {kTimeFile, kProgressNumberTime}};
    for (const auto& f : files) {
        std::string content;
        if (!ReadFile(e->UpdateFolder() + "/" + f.file, content)) {
            return KIV_SC_RULES_NOT_DOWNLOADED;
        }
        const int total = static_cast<int>(content.size());
        // Two reports for each file, start and end: a rules file of 120 bytes gives (1, 0, 120)
        // and then (1, 120, 120).
        for (const int done : {0, total}) {
            // Any value but 0 from the callback cancels the fetch.
            if (e->m_progress != nullptr && e->m_progress(e->m_progressContext, f.number, done, total) != 0) {
                return KIV_SC_RULES_NOT_DOWNLOADED;
            }
        }
    }
    // The release time is written last, so a reader that sees the new time finds the new rules.
    for (const auto& f : files) {
        // If the second copy fails, the new rules stay in place beside the old release time.
        if (!CopyByRename(e->UpdateFolder() + "/" + f.file, folder + "/" + f.file)) {
            return KIV_SC_MERGE_FAILED;
        }
    }
    return 0;
}

KIV_SC_EXPORT int Mailshell_getRuleVersion(void* engine, char* buffer, int* size)
{
    (void)engine;
    return CopyOut(kVersion, buffer, size);
}

KIV_SC_EXPORT int Mailshell_getLastRuleUpdateTime(void* engine, int* seconds)
{
    Engine* e = AsEngine(engine);
    if (seconds == nullptr) {
        return KIV_SC_INVALID_ARGUMENT;
    }
    if (const int failure = e->Failure("Mailshell_getLastRuleUpdateTime")) {
        return failure;
    }
    // Read from disk on each call, so a fetch into the engine's folder shows at once, even before
    // the rules are reloaded. A missing file gives 0 and still counts as success.
    std::string content;
    *seconds = ReadFile(e->Folder() + "/" + kTimeFile, content) ? std::atoi(content.c_str()) : 0;
    return 0;
}

KIV_SC_EXPORT int Mailshell_addAddress(void* engine, int score, const char* address)
{
    Engine* e = AsEngine(engine);
    if (address == nullptr) {
        return KIV_SC_INVALID_ARGUMENT;
    }
    e->Record("Mailshell_addAddress", {std::to_string(score), address});
    if (const int failure = e->Failure("Mailshell_addAddress")) {
        return failure;
    }
    // The score is later added to the total of each mail from this sender; a negative one lowers
    // it.
    e->SetAddress(address, score);
    return 0;
}

KIV_SC_EXPORT int Mailshell_deleteAddress(void* engine, const char* address)
{
    Engine* e = AsEngine(engine);
    if (address == nullptr) {
        return KIV_SC_INVALID_ARGUMENT;
    }
    e->Record("Mailshell_deleteAddress", {address});
    if (const int failure = e->Failure("Mailshell_deleteAddress")) {
        return failure;
    }
    e->SetAddress(address, 0);
    return 0;
}

// Only the score, length and flag are recorded, not the mail's bytes. The message has no effect on
// later scoring.
KIV_SC_EXPORT int Mailshell_addMessage(void* engine, int score, const char* bytes, unsigned long length, int passOn)
{
    Engine* e = AsEngine(engine);
    if (bytes == nullptr && length != 0) {
        return KIV_SC_INVALID_ARGUMENT;
    }
    e->Record("Mailshell_addMessage", {std::to_string(score), std::to_string(length), std::to_string(passOn)});
    return e->Failure("Mailshell_addMessage");
}

KIV_SC_EXPORT int Mailshell_reloadOptions(void* engine)
{
    Engine* e = AsEngine(engine);
    e->Record("Mailshell_reloadOptions", {});
    return e->Failure("Mailshell_reloadOptions");
}

#ifndef KIV_SC_WITHOUT_RELOAD_RULES
// When the folder has no rules file, the earlier rules stay in force. Scoring already under way
// finishes with the set it started with.
KIV_SC_EXPORT int Mailshell_reloadRules(void* engine, const char* rulesFolder)
{
    Engine* e = AsEngine(engine);
    const std::string folder = rulesFolder != nullptr ? rulesFolder : "";
    e->Record("Mailshell_reloadRules", {folder});
    if (const int failure = e->Failure("Mailshell_reloadRules")) {
        return failure;
    }
    return e->LoadRules(folder) ? 0 : KIV_SC_NO_RULES_LOADED;
}
#endif

KIV_SC_EXPORT void* MailshellMsg_constructor(void* engine)
{
    Engine* e = AsEngine(engine);
    e->Record("MailshellMsg_constructor", {});
    if (e->GivesNull("MailshellMsg_constructor")) {
        return nullptr;
    }
    return new Message{e, {}, {}, "no"};
}

KIV_SC_EXPORT void MailshellMsg_destructor(void* message)
{
    if (message != nullptr) {
        AsMessage(message)->engine->Record("MailshellMsg_destructor", {});
        delete AsMessage(message);
    }
}

// Collects the matching rules in file order, adds the sender's list score, and stores the texts
// that MailshellMsg_getExtraInfo hands out. With matching rules A (40) and B (-15) and a sender
// listed at 10, the score is 35 and the summary "score=35 rules=A,B".
KIV_SC_EXPORT int MailshellMsg_computeScore(void* message, const char* bytes, unsigned long length, int* score)
{
    Message* m = AsMessage(message);
    if ((bytes == nullptr && length != 0) || score == nullptr) {
        return KIV_SC_INVALID_ARGUMENT;
    }
    Engine* e = m->engine;
    e->Record("MailshellMsg_computeScore", {std::to_string(length)});
    int total = 0;
    int result = 0;
    std::string names;
    std::string explanation;
    // Reset so that a message scored a second time does not keep the status of the first mail.
    m->phishing = "no";
    // Taken once, so that a reload during a hold does not change the rules of this scoring.
    const RuleSet* rules = e->Rules();
    for (const Rule& rule : rules != nullptr ? *rules : RuleSet()) {
        // Compares bytes over the whole mail, header and body: case matters, and zero bytes do not
        // end the search.
        if (memmem(bytes, length, rule.text.data(), rule.text.size()) == nullptr) {
            continue;
        }
        names += names.empty() ? rule.name : "," + rule.name;
        if (rule.kind == "score") {
            const int weight = std::atoi(rule.parameter.c_str());
            total += weight;
            explanation += rule.name + " " + std::to_string(weight) + "\n";
        } else if (rule.kind == "phishing") {
            // If several phishing rules match, the last one in the file decides.
            m->phishing = rule.parameter;
            explanation += rule.name + " phishing\n";
        } else if (rule.kind == "hold") {
            // Blocks the calling thread; the rules further down are matched only after the wait.
            Hold(std::atol(rule.parameter.c_str()));
        } else if (rule.kind == "fail") {
            // Does not end the loop: later rules still count, and a later matching "fail" rule
            // replaces this code.
            result = std::atoi(rule.parameter.c_str());
        }
    }
    const std::string sender = FromAddress(bytes, length);
    // 0 stands for both no sender and an unlisted one, so neither adds a line to the explanation.
    if (const int listed = sender.empty() ? 0 : e->AddressScore(sender)) {
        total += listed;
        explanation += "list " + sender + " " + std::to_string(listed) + "\n";
    }
    m->summary = "score=" + std::to_string(total) + " rules=" + names;
    m->explanation = explanation;
    *score = total;
    return result;
}

KIV_SC_EXPORT int MailshellMsg_getExtraInfo(void* message, const char* item, char* buffer, int* size)
{
    Message* m = AsMessage(message);
    if (item == nullptr) {
        return KIV_SC_INVALID_ARGUMENT;
    }
    if (strcmp(item, "scoring_summary") == 0) {
        return CopyOut(m->summary, buffer, size);
    }
    if (strcmp(item, "scoring_explanation") == 0) {
        return CopyOut(m->explanation, buffer, size);
    }
    if (strcmp(item, "phishing_status") == 0) {
        // The control file's failure applies to this item only; the summary and explanation remain
        // available so that a test can still read them.
        if (const int failure = m->engine->Failure("MailshellMsg_getExtraInfo")) {
            return failure;
        }
        return CopyOut(m->phishing, buffer, size);
    }
    return KIV_SC_INVALID_OPTION_KEY;
}

KIV_SC_EXPORT int MailshellMsg_setSmtpIPaddr(void* message, const char* address)
{
    Message* m = AsMessage(message);
    // A null address is recorded as an empty argument. The address is not stored and does not
    // affect the score.
    m->engine->Record("MailshellMsg_setSmtpIPaddr", {address != nullptr ? address : ""});
    return m->engine->Failure("MailshellMsg_setSmtpIPaddr");
}

KIV_SC_EXPORT int MailshellMsg_setSmtpEnvelope(void* message, const char* envelope)
{
    Message* m = AsMessage(message);
    m->engine->Record("MailshellMsg_setSmtpEnvelope", {envelope != nullptr ? envelope : ""});
    return m->engine->Failure("MailshellMsg_setSmtpEnvelope");
}

KIV_SC_EXPORT int Mailshell_setRetrieveRuleProgressCallback(void* engine, KivScProgressFunction progress,
                                                            void* context)
{
    Engine* e = AsEngine(engine);
    e->Record("Mailshell_setRetrieveRuleProgressCallback", {});
    if (const int failure = e->Failure("Mailshell_setRetrieveRuleProgressCallback")) {
        return failure;
    }
    // Function and context are replaced together, since the context is handed back to this
    // function on each report. A null function turns reports off.
    e->m_progress = progress;
    e->m_progressContext = context;
    return 0;
}
