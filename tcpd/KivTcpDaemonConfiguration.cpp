// The daemon's settings from the configuration manager, its language module,
// and the virus-database version and date it follows in the store.
#include "tcpd/KivTcpDaemon.h"

#include "base/KivFolder.h"
#include "base/server/KivBasSrvLockGuard.h"
#include "tcpd/KivTcpDaemonPorts.h"

#include <cstring>

namespace {

using Guard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

// Loads the daemon's settings, then serves the virus-database version and date while it runs.
// ReadConfiguration opens one configuration root after another, and ReadDaemonRoot fills most
// members from a table of keys that point at the members to set. Port lists, the build number and
// the spam filter's availability follow, each step running only if the earlier ones succeeded.
// InitializeLanguages separately obtains and starts the language module. OnConfigValueChanged
// stores a new version or date under uboMutex, and the two getters copy them out under the same
// lock.
enum class Kind { Bool, Int, String };

// The number of string values among rows 1 to 40.
constexpr unsigned int STRING_VALUES = 14;

// One value of the daemon's root. Strings are collected first and stored only
// once the combination of switches was found valid.
struct Row {
    // The kind decides which of the other fields counts: flag for Bool, number for Int, text for
    // String. The Flag, Number and Text helpers set the unused ones to null or 0.
    unsigned int key;
    Kind kind;
    bool KivTcpDaemon::* flag;
    int KivTcpDaemon::* number;
    unsigned int text;  // index among the strings
};

constexpr Row Flag(unsigned int key, bool KivTcpDaemon::* flag) { return {key, Kind::Bool, flag, nullptr, 0}; }
constexpr Row Number(unsigned int key, int KivTcpDaemon::* number) { return {key, Kind::Int, nullptr, number, 0}; }
constexpr Row Text(unsigned int key, unsigned int index) { return {key, Kind::String, nullptr, nullptr, index}; }

// Deletes the opened root on every way out.
struct OpenedRoot {
    IKivConfig* config = nullptr;
    ~OpenedRoot() { Close(); }
    // May be called repeatedly, since the pointer is cleared after the delete and deleting null
    // does nothing. It has to run before the same object is used for another root, or the earlier
    // configuration object would leak.
    void Close()
    {
        delete config;
        config = nullptr;
    }
};

}  // namespace

// Reads all rows, then checks the switches, adjusts timeouts, and stores the strings last. Flags
// and numbers go straight into the members, so after an error those from earlier rows are already
// changed while the string members keep their old values.
int KivTcpDaemon::ReadDaemonRoot(IKivConfig& config)
{
    const Trace trace(typedLogger, "ReadDaemonRoot", __LINE__);
    // Rows 1 to 40 in the order they are read; the strings by their index in
    // members.
    static constexpr Row rows[] = {
        Flag(0xF293C63Du, &KivTcpDaemon::smtpEnabled),
        Text(0xAF241238u, 0),
        Text(0x69C281F2u, 1),
        Number(0x09942554u, &KivTcpDaemon::relayPort),
        Number(0xDC3805B4u, &KivTcpDaemon::relayExtraValue),
        Number(0x2B22DDB9u, &KivTcpDaemon::connectionBufferSize),
        Number(0xC0A49A25u, &KivTcpDaemon::smtpLimiterResume),
        Number(0x6111B48Fu, &KivTcpDaemon::smtpLimiterMaximum),
        Number(0x232B082Bu, &KivTcpDaemon::smtpCheckTimeout),
        Flag(0x12ECD4EEu, &KivTcpDaemon::scanPortEnabled),
        Flag(0x098DFA14u, &KivTcpDaemon::scanPortOnPipe),
        Text(0xA2126E92u, 2),
        Text(0x4F5B00EBu, 3),
        Number(0xD490502Cu, &KivTcpDaemon::scanPortLimiterResume),
        Number(0x5487F293u, &KivTcpDaemon::scanPortLimiterMaximum),
        Number(0xC3541AF8u, &KivTcpDaemon::scanPortCheckTimeout),
        Flag(0xB38146D4u, &KivTcpDaemon::milterEnabled),
        Text(0x1E132A33u, 4),
        Number(0xFDA335DBu, &KivTcpDaemon::milterTimeout),
        Number(0x623988C2u, &KivTcpDaemon::milterCheckTimeout),
        Number(0xD4D8F062u, &KivTcpDaemon::scanConnectTimeout),
        Text(0x026D3B04u, 5),
        Flag(0xEC2D71F2u, &KivTcpDaemon::virusHeaderEnabled),
        Text(0xE910C18Du, 6),
        Flag(0x0BF9A07Bu, &KivTcpDaemon::spamEnabled),
        Number(0x0B75EF35u, &KivTcpDaemon::spamThreshold),
        Number(0xDA416E6Du, &KivTcpDaemon::spamConnectTimeout),
        Text(0xEAB8A2FCu, 7),
        Text(0x02A442A3u, 8),
        Flag(0x01C0447Au, &KivTcpDaemon::spamHeaderEnabled),
        Text(0x5A9E6E3Au, 9),
        Flag(0x00992FC8u, &KivTcpDaemon::certificationEnabled),
        Text(0x4355E116u, 10),
        Number(0x1A1B8E73u, &KivTcpDaemon::spamAction),
        Text(0x2F120E11u, 11),
        Number(0x9ADE210Au, &KivTcpDaemon::phishingAction),
        Text(0x623F491Cu, 12),
        Number(0x7B0A04A9u, &KivTcpDaemon::virusAction),
        Text(0x0FB1AC17u, 13),
        Flag(0x67432E73u, &KivTcpDaemon::excludesEnabled),
    };
    // The position here must match the index given to Text above. The row with index 13, for
    // example, is read into texts[13] and ends up in members[13], virusBounceAddress. Adding a
    // string means extending both tables and STRING_VALUES together.
    static constexpr KivBasStringBase<char> KivTcpDaemon::* members[STRING_VALUES] = {
        &KivTcpDaemon::smtpListenAddress,  &KivTcpDaemon::relayHost,
        &KivTcpDaemon::scanPortPipeName,   &KivTcpDaemon::scanPortListenAddress,
        &KivTcpDaemon::milterSocket,       &KivTcpDaemon::virusSubjectTag,
        &KivTcpDaemon::virusHeaderName,    &KivTcpDaemon::spamSubjectTag,
        &KivTcpDaemon::phishingSubjectTag, &KivTcpDaemon::spamHeaderName,
        &KivTcpDaemon::certificationText,  &KivTcpDaemon::spamBounceAddress,
        &KivTcpDaemon::phishingBounceAddress, &KivTcpDaemon::virusBounceAddress,
    };
    KivBasStringBase<char> texts[STRING_VALUES];
    // The first value that cannot be read ends the whole load; there are no defaults for single
    // values.
    for (const Row& row : rows) {
        int result = KIV_OK;
        if (row.kind == Kind::Bool)
            result = config.GetBool(row.key, this->*row.flag);
        else if (row.kind == Kind::Int)
            result = config.GetInt(row.key, this->*row.number);
        else
            result = config.GetString(row.key, texts[row.text]);
        if (KIV_FAILED(result)) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to read configuration. Error code: 0x%x.",
                    static_cast<unsigned int>(result));
            return result;
        }
    }
    // This can be tested only after the loop, once both switches have been read.
    if (smtpEnabled && milterEnabled) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Wrong configuration: SMTP and Milter are not able to run at the same time.");
        return KIV_E_TCPD_FAILURE;
    }
    // 0 means no limit.
    for (int* timeout : {&smtpCheckTimeout, &scanPortCheckTimeout, &milterCheckTimeout}) {
        // A configured 0 becomes -1, the value used here for no limit, and other numbers stay as
        // they are: 0 turns into -1, 30000 remains 30000.
        if (*timeout == 0)
            *timeout = -1;
    }
    fileCheckTimeout = -1;
    spamVersionTimeout = SPAM_VERSION_TIMEOUT_MS;
    for (unsigned int i = 0; i < STRING_VALUES; ++i) {
        const int result = (this->*members[i]).Assign(texts[i]);
        if (KIV_FAILED(result))
            return result;
    }
    // A header without a name cannot be written, so its switch goes off when the name is empty.
    // This has to follow the string copy above, because it tests the members and not the texts
    // array.
    virusHeaderEnabled = virusHeaderEnabled && !virusHeaderName.IsEmpty();
    spamHeaderEnabled = spamHeaderEnabled && !spamHeaderName.IsEmpty();
    if (virusHeaderEnabled)
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Antvirus header: %s", virusHeaderName.GetValue());
    if (spamHeaderEnabled)
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Antispam header: %s", spamHeaderName.GetValue());
    return KIV_OK;
}

// Reads a list of port strings and appends the usable ones to ports. Both texts serve as format
// strings: failureText must take one unsigned int and portText one int. An empty list is no error
// and adds nothing.
int KivTcpDaemon::ReadPorts(IKivConfig& config, unsigned int key, const char* failureText, const char* portText,
                            KivBasVector<unsigned int>& ports)
{
    const Trace trace(typedLogger, "ReadPorts", __LINE__);
    KivBasVector<KivBasStringBase<char>> entries;
    int result = config.GetStringList(key, entries);
    if (KIV_SUCCEEDED(result))
        result = ports.Reserve(entries.GetSize());
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, failureText, static_cast<unsigned int>(result));
        return result;
    }
    for (unsigned int i = 0; i < entries.GetSize(); ++i) {
        unsigned int port = 0;
        // One bad entry does not stop the daemon from using the others. If the entries are "25",
        // "abc" and "587" and the second is refused, ports gains 25 and 587 and the result is
        // still KIV_OK.
        if (!detail::KivTcpdConvertPort(entries[i].GetValue(), port)) {
            LogText(KIV_LOG_LEVEL_WARN, __LINE__, "Failed to convert port: %s to number. Skipping.\n",
                    entries[i].GetValue());
            continue;
        }
        // Room was reserved for every entry.
        result = ports.PushBack(port);
        if (KIV_FAILED(result))
            return result;
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, portText, static_cast<int>(port));
    }
    return KIV_OK;
}

// The result variable works as a chain: each block tests it first, so after the first failure the
// remaining reads are skipped and control runs down to the final close and log line.
int KivTcpDaemon::ReadConfiguration()
{
    const Trace trace(typedLogger, "ReadConfiguration", __LINE__);
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Reading configuration...");
    OpenedRoot root;
    int result = configManager == nullptr ? KIV_E_NOT_ACTIVE : configManager->OpenRoot(ROOT_DAEMON, 0, root.config);
    if (KIV_FAILED(result) || root.config == nullptr) {
        // A call that succeeds but delivers no object is turned into an error as well. The later
        // blocks rely on this when they use root.config without testing it for null.
        result = KIV_FAILED(result) ? result : KIV_E_NOT_ACTIVE;
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to load config manager. Error code: 0x%x.",
                static_cast<unsigned int>(result));
    }
    if (KIV_SUCCEEDED(result))
        result = ReadDaemonRoot(*root.config);
    // The switch was read by ReadDaemonRoot just above, so this block cannot move ahead of it.
    if (KIV_SUCCEEDED(result) && excludesEnabled) {
        KivBasVector<KivBasStringBase<char>> entries;
        // An exclude list that cannot be read leaves the list empty.
        if (KIV_SUCCEEDED(root.config->GetStringList(KEY_EXCLUDED_RECIPIENTS, entries))) {
            LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Adding excludes...");
            result = excludedRecipients.Reserve(entries.GetSize());
            if (KIV_FAILED(result))
                LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Reserving space for excludes failed. Error code: 0x%x.",
                        static_cast<unsigned int>(result));
            for (unsigned int i = 0; KIV_SUCCEEDED(result) && i < entries.GetSize(); ++i) {
                const int added = excludedRecipients.PushBack(entries[i]);
                if (KIV_FAILED(added)) {
                    LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Adding exclude %s failed. Error code: 0x%x.",
                            entries[i].GetValue(), static_cast<unsigned int>(added));
                    if (i + 1 == entries.GetSize())
                        result = added;
                }
            }
        }
    }
    // The port lists live in the daemon root too, so both must be read before that root is closed
    // below.
    if (KIV_SUCCEEDED(result) && smtpEnabled)
        result = ReadPorts(*root.config, KEY_SMTP_PORTS, "Failed to read smtp ports from configuration. Error code: 0x%x.",
                           "Listening on SMTP port: %d", smtpPorts);
    // A scan port on a pipe has no port numbers, so its list is read only for the socket variant.
    if (KIV_SUCCEEDED(result) && scanPortEnabled && !scanPortOnPipe)
        result = ReadPorts(*root.config, KEY_SCAN_PORTS, "Failed to read kiv ports from configuration. Error code: 0x%x.",
                           "Listening on KIV port: %d", scanPorts);
    if (KIV_SUCCEEDED(result)) {
        root.Close();
        // configManager needs no null test here: a null manager set KIV_E_NOT_ACTIVE at the start,
        // and this block runs only on success.
        result = configManager->OpenRoot(ROOT_UPDATE_COMPONENTS, 0, root.config);
        if (KIV_FAILED(result) || root.config == nullptr) {
            result = KIV_FAILED(result) ? result : KIV_E_NOT_ACTIVE;
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                    "Getting configuration failed (CKEYROOTID_updatecomps). Error code: 0x%x.",
                    static_cast<unsigned int>(result));
        } else {
            // Only the third part of the version is configured; the first two are constants filled
            // in at the end.
            result = root.config->GetInt(KEY_BUILD_NUMBER, programVersion[2]);
            if (KIV_FAILED(result))
                LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                        "Failed to read buildnumber from configuration. Error code: 0x%x.",
                        static_cast<unsigned int>(result));
        }
    }
    // The setup root matters only to the spam filter, so with the filter switched off it is not
    // opened and cannot make the load fail.
    if (KIV_SUCCEEDED(result) && spamEnabled) {
        root.Close();
        result = configManager->OpenRoot(ROOT_SETUP, 0, root.config);
        // Starts as false, so the filter counts as installed only when the configuration says so.
        bool installed = false;
        if (KIV_FAILED(result) || root.config == nullptr) {
            result = KIV_FAILED(result) ? result : KIV_E_NOT_ACTIVE;
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Getting configuration failed (CKEYROOTID_setup). Error code: 0x%x.",
                    static_cast<unsigned int>(result));
        } else {
            result = root.config->GetBool(KEY_ANTISPAM_INSTALLED, installed);
            if (KIV_FAILED(result))
                LogText(KIV_LOG_LEVEL_ERROR, __LINE__,
                        "Failed to get antispam availability from configuration. Error code: 0x%x.",
                        static_cast<unsigned int>(result));
        }
        // Both conditions must hold: enabled in the daemon root and installed according to the
        // setup root. Enabled but not installed gives false, and the load still succeeds.
        spamEnabled = spamEnabled && installed;
    }
    if (KIV_SUCCEEDED(result)) {
        if (!spamEnabled)
            LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Spamfilter will be disabled.");
        programVersion[0] = PROGRAM_VERSION_MAJOR;
        programVersion[1] = PROGRAM_VERSION_MINOR;
    }
    // The last root is released before the outcome is logged. The destructor then finds a null
    // pointer and does nothing more.
    root.Close();
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to read configuration.");
    else
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Reading configuration OK");
    return result;
}

int KivTcpDaemon::InitializeLanguages()
{
    const Trace trace(typedLogger, "InitializeLanguages", __LINE__);
    LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Initializing languages...");
    void* object = nullptr;
    int result = objectFactory.GetKivObject(KIV_IID_LANGUAGE_1, &object);
    // Success without an object is treated as an error, so the module is not used through a null
    // pointer.
    if (KIV_SUCCEEDED(result) && object == nullptr)
        result = KIV_E_NOT_ACTIVE;
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to load lng library. Error code: 0x%x\n",
                static_cast<unsigned int>(result));
        return result;
    }
    // The factory hands out an untyped pointer, so the cast relies on the requested interface ID
    // matching IKivLanguageModule. The member is set before the module is initialized and keeps
    // the pointer even if that fails.
    languageModule = static_cast<IKivLanguageModule*>(object);
    KivBasStringBase<char> folder;
    result = KivFolder::GetKivFolder(KivFolder::FolderInstallationData, folder);
    // If the folder lookup fails, the module is not initialized and the lookup's error is logged
    // and returned.
    if (KIV_SUCCEEDED(result))
        result = languageModule->InitializeFromFolder(folder.GetValue(), 0, 1);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Failed to initialize lng from folder %s. Error code: 0x%x\n",
                folder.GetValue(), static_cast<unsigned int>(result));
    else
        LogText(KIV_LOG_LEVEL_INFO, __LINE__, "Languages initialized");
    return result;
}

// Picks out the two followed values by a substring of their path. Any other path returns KIV_OK
// without taking the lock or reading the value.
int KivTcpDaemon::OnConfigValueChanged(const KivBasStringBase<char>& valuePath, IKivBasCommAssociativeMemoryValue& value)
{
    const Trace trace(typedLogger, "OnConfigValueChanged", __LINE__);
    int result = KIV_OK;
    const bool version = std::strstr(valuePath.GetValue(), "UboVerStr") != nullptr;
    const bool date = std::strstr(valuePath.GetValue(), "UboDate") != nullptr;
    if (version || date) {
        // One lock covers both values, so the getters cannot read one while it is being replaced.
        // Locking may fail; the result then carries the error and nothing is stored.
        Guard guard(uboMutex, Guard::MayFail);
        if (!guard.Held())
            result = guard.Result();
        if (KIV_SUCCEEDED(result) && version) {
            // Read into a copy, so a failed read keeps the value held.
            KivBasStringBase<char> text;
            result = value.GetStringValue(text);
            if (KIV_SUCCEEDED(result))
                result = uboVersion.Assign(text);
        }
        // The date is skipped if a version handled in the same call failed, so the first error is
        // the one returned.
        if (KIV_SUCCEEDED(result) && date) {
            // Read into a local first for the same reason as the version text: uboDate changes
            // only after a successful read.
            KivTimeStruct time{};
            result = value.GetTimeValue(time);
            if (KIV_SUCCEEDED(result))
                uboDate = time;
        }
    }
    if (KIV_FAILED(result))
        LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
    return result;
}

// The caller gets its own copy, made while the lock is held, and can use it afterwards without
// locking. If the lock cannot be taken, version stays untouched and the lock's error is returned.
int KivTcpDaemon::GetUboVersion(KivBasStringBase<char>& version)
{
    const Trace trace(typedLogger, "GetUboVersion", __LINE__);
    Guard guard(uboMutex, Guard::MayFail);
    return guard.Held() ? version.Assign(uboVersion) : guard.Result();
}

int KivTcpDaemon::GetUboDate(KivTimeStruct& date)
{
    const Trace trace(typedLogger, "GetUboDate", __LINE__);
    Guard guard(uboMutex, Guard::MayFail);
    // The caller's date is written only with the lock held, so on an error it keeps its earlier
    // content.
    if (!guard.Held())
        return guard.Result();
    date = uboDate;
    return KIV_OK;
}
