// The engine object's life: binding the scoring library, Init with options
// and proxy, the option helpers and logging.
#include "aspam/engine/ProcessorMailShell.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "aspam/engine/KivAspamErrorText.h"
#include "base/KivBasResult.h"
#include "base/KivBasTime.h"
#include "base/KivBasTimeFormat.h"
#include "base/KivException.h"
#include "base/KivFolder.h"

namespace {

// Bytes of the buffer a bool option or a phishing status is read into.
constexpr int kShortValueSize = 20;
// One row of the binding table: the name a function has in the shared library, and the static
// pointer that receives its address.
struct BindingRow {
    const char* symbol;
    void* volatile* slot;
};

// Gives pointers of many function types one common slot type, so a single table and loop can bind
// them all. The cast relies on function and data pointers having the same size and form, as the
// platform's own symbol lookup does.
template <class F>
void* volatile* Slot(F& pointer)
{
    return reinterpret_cast<void* volatile*>(&pointer);
}

}  // namespace

// These pointers belong to the class, not to one shell, so all shells in the process call through
// the same ones. Those listed in LoadMSDll's table stay null until it has run; a non-null m_engine
// implies that it has, which is why HasEngine is enough of a guard before a call.
KivScEngineConstructor ProcessorMailShell::engineConstructor = nullptr;
KivScEngineDestructor ProcessorMailShell::engineDestructor = nullptr;
KivScEngineInitialize ProcessorMailShell::engineInitialize = nullptr;
KivScEngineSetOption ProcessorMailShell::engineSetOption = nullptr;
KivScEngineGetOption ProcessorMailShell::engineGetOption = nullptr;
KivScEngineGetVersion ProcessorMailShell::engineGetVersion = nullptr;
KivScEngineRetrieveRules ProcessorMailShell::engineRetrieveRules = nullptr;
KivScEngineGetRuleVersion ProcessorMailShell::engineGetRuleVersion = nullptr;
KivScEngineGetLastRuleUpdateTime ProcessorMailShell::engineGetLastRuleUpdateTime = nullptr;
KivScEngineAddAddress ProcessorMailShell::engineAddAddress = nullptr;
KivScEngineDeleteAddress ProcessorMailShell::engineDeleteAddress = nullptr;
KivScEngineAddMessage ProcessorMailShell::engineAddMessage = nullptr;
KivScEngineReloadOptions ProcessorMailShell::engineReloadOptions = nullptr;
KivScEngineReloadRules ProcessorMailShell::engineReloadRules = nullptr;
KivScMsgConstructor ProcessorMailShell::msgConstructor = nullptr;
KivScMsgDestructor ProcessorMailShell::msgDestructor = nullptr;
KivScMsgComputeScore ProcessorMailShell::msgComputeScore = nullptr;
KivScMsgGetExtraInfo ProcessorMailShell::msgGetExtraInfo = nullptr;
KivScMsgSetSmtpIpaddr ProcessorMailShell::msgSetSmtpIpaddr = nullptr;
KivScMsgSetSmtpEnvelope ProcessorMailShell::msgSetSmtpEnvelope = nullptr;
KivScEngineSetUpdateCallback ProcessorMailShell::engineSetUpdateCallback = nullptr;

ProcessorMailShell::ProcessorMailShell() = default;

// The order matters: the watchers hold pointers to this shell and to its reload flags, so they go
// first, before anything they could touch is torn down. The address list is saved while the
// engine, the configuration and the store still exist.
ProcessorMailShell::~ProcessorMailShell()
{
    TakeDownWatchers();
    try {
        SaveAddressList();
    } catch (const KivException&) {
        // Nothing can be reported from a destructor; the list stays as stored.
    }
    // A handle exists only after a successful LoadMSDll, so engineDestructor is bound whenever
    // this branch runs.
    if (m_engine != nullptr) {
        engineDestructor(m_engine);
        m_engine = nullptr;
    }
    delete m_config;
    m_config = nullptr;
    m_store.Destroy();
}

// The shell must have been created with new, and the caller's pointer is dead after this call.
void ProcessorMailShell::Release() { delete this; }

// The pointer is borrowed: the destructor does not delete it, so the callback has to outlive the
// shell's use of it. Set it before Init to receive the messages of the start.
void ProcessorMailShell::SetLogCallback(MPLogCallback* callback) { m_logCallback = callback; }

// Call this before Init. LoadOptions reads the options of m_instance, and only server mode lets
// the "_server" options through, so a later switch does not touch options that were already
// applied.
void ProcessorMailShell::SetServerMode(bool on)
{
    m_serverMode = on;
    m_instance = on ? KIV_ASPAM_SERVER_INSTANCE : 0;
}

void ProcessorMailShell::Log(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    KivAspamLogV(m_logCallback, level, format, arguments);
    va_end(arguments);
}

const char* ProcessorMailShell::GetLastErrorString() { return KivAspamErrorText(m_lastError, m_errorText); }

// Loads the library and binds each entry point of the table, all or nothing. The flag is kept per
// object while the pointers are shared, so each shell loads the library once for itself and writes
// the shared pointers again. After a failure the flag stays false and the next Init tries anew.
bool ProcessorMailShell::LoadMSDll()
{
    if (m_libraryLoaded) {
        return true;
    }
    // From the installation's lib folder, as the factory loads modules: the
    // environment never chooses the code the daemon runs.
    KivBasStringBase<char> path;
    // The path is resolved first; the short-circuit keeps Load from running with a path that was
    // not found.
    if (KivFolder::GetKivFolder(KivFolder::FolderLib, path, KIV_SPAMCATCHER_LIBRARY) < 0 ||
        m_library.Load(path.GetValue()) < 0) {
        Log(KIV_MP_LOG_ERROR, "Cannot load MailShell SDK from %s", KIV_SPAMCATCHER_LIBRARY);
        return false;
    }
    // To bind another function, add its static pointer and a row here. The row of nulls ends the
    // loop below and has to stay last.
    const BindingRow table[] = {
        {"Mailshell_constructor", Slot(engineConstructor)},
        {"Mailshell_destructor", Slot(engineDestructor)},
        {"Mailshell_initialize", Slot(engineInitialize)},
        {"Mailshell_setOption", Slot(engineSetOption)},
        {"Mailshell_getOption", Slot(engineGetOption)},
        {"Mailshell_getVersion", Slot(engineGetVersion)},
        {"Mailshell_retrieveRules", Slot(engineRetrieveRules)},
        {"Mailshell_getRuleVersion", Slot(engineGetRuleVersion)},
        {"Mailshell_getLastRuleUpdateTime", Slot(engineGetLastRuleUpdateTime)},
        {"Mailshell_addAddress", Slot(engineAddAddress)},
        {"Mailshell_deleteAddress", Slot(engineDeleteAddress)},
        {"Mailshell_addMessage", Slot(engineAddMessage)},
        {"Mailshell_reloadOptions", Slot(engineReloadOptions)},
        {"Mailshell_reloadRules", Slot(engineReloadRules)},
        {"MailshellMsg_constructor", Slot(msgConstructor)},
        {"MailshellMsg_destructor", Slot(msgDestructor)},
        {"MailshellMsg_computeScore", Slot(msgComputeScore)},
        {"MailshellMsg_getExtraInfo", Slot(msgGetExtraInfo)},
        {"MailshellMsg_setSmtpIPaddr", Slot(msgSetSmtpIpaddr)},
        {"MailshellMsg_setSmtpEnvelope", Slot(msgSetSmtpEnvelope)},
        {nullptr, nullptr},
    };
    for (const BindingRow* row = table; row->symbol != nullptr; ++row) {
        // One missing symbol rejects the whole library, so the engine never starts with only part
        // of the functions it calls.
        if (m_library.AttachTo(row->symbol, row->slot) < 0) {
            Log(KIV_MP_LOG_ERROR, "Cannot load symbol %s from MailShell SDK library %s", row->symbol,
                KIV_SPAMCATCHER_LIBRARY);
            m_library.Unload();
            return false;
        }
    }
    m_libraryLoaded = true;
    return true;
}

// Prepares what InitInner depends on, in this order: the program path for the factory, the
// configuration manager, the mutexes and the rules folder. It may be called again on the same
// shell: the configuration and the engine are then replaced, while the mutexes and the loaded
// library are kept.
bool ProcessorMailShell::Init(bool verbose, bool configOnly, bool trainingMode)
{
    KivBasStringBase<char> programFolder;
    // Without a data root the factory works from the current folder instead of failing the start.
    if (KivFolder::GetKivFolder(KivFolder::FolderDataRoot, programFolder) < 0) {
        programFolder.Assign(".");
    }
    m_factory.SetProgramPath(programFolder.GetValue());

    // The old manager is dropped and the pointer cleared before a new one is requested, so a
    // failure below leaves null and the destructor does not delete it twice.
    delete m_config;
    m_config = nullptr;
    void* object = nullptr;
    const int configResult = m_factory.GetKivObject(KIV_IID_CONFIGURATION_1, &object);
    // A call that succeeds but yields no object counts as a failure too, and is logged with the
    // out-of-memory code because configResult itself holds no error then.
    if (configResult < 0 || object == nullptr) {
        if (verbose) {
            Log(KIV_MP_LOG_ERROR, "Failed to get Config Manager: %08x",
                static_cast<unsigned int>(configResult < 0 ? configResult : KIV_E_OUT_OF_MEMORY));
        }
        return false;
    }
    // The shell owns the manager from here on and deletes it in the next Init or in the
    // destructor.
    m_config = static_cast<IKivConfigManager*>(object);

    // LoadOptions takes m_optionMutex from within InitInner, so the mutexes must exist before that
    // call. The flag keeps a second Init from creating them again.
    if (!m_mutexesCreated) {
        int r = m_listMutex.Create(false);
        if (r >= 0) {
            r = m_optionMutex.Create(false);
        }
        if (r < 0) {
            if (verbose) {
                Log(KIV_MP_LOG_ERROR, "Failed to get create mutex: %08x", static_cast<unsigned int>(r));
            }
            return false;
        }
        m_mutexesCreated = true;
    }

    KivBasStringBase<char> rulesFolder;
    const int folderResult = KivFolder::GetKivFolder(KivFolder::FolderAntispam, rulesFolder);
    if (folderResult < 0) {
        m_lastError = static_cast<unsigned int>(folderResult);
        return false;
    }
    const bool initialised = InitInner(verbose, rulesFolder.GetValue(), configOnly, trainingMode);
    // The proxy comes after InitInner because it needs a live engine and must see whether the
    // options already named a proxy. Its result is not used: an engine without a proxy still
    // counts as started. In configOnly mode nothing is watched, so stored changes raise no reload.
    if (initialised) {
        LoadProxyConfig();
        if (!configOnly) {
            SetupWatchers();
        }
    }
    return initialised;
}

// Builds a fresh engine and configures it before engineInitialize starts it. Stored options go in
// first and the fixed ones after them, so the fixed ones win where both name the same option. Each
// failure leaves m_engine null, which makes HasEngine turn away later calls, and puts the cause in
// m_lastError.
bool ProcessorMailShell::InitInner(bool verbose, const char* rulesFolder, bool configOnly, bool trainingMode)
{
    try {
        if (verbose) {
            Log(KIV_MP_LOG_DEBUG, "Loading antispam module");
        }
        m_trainingMode = trainingMode;
        if (!LoadMSDll()) {
            // The same code stands for a library that did not load and for one that lacks a
            // symbol; the log line of LoadMSDll tells them apart.
            m_lastError = static_cast<unsigned int>(KIV_E_FILE_NOT_FOUND);
            return false;
        }
        // A repeated Init destroys the earlier engine before the rules folder is prepared and a
        // new engine is built on it.
        if (m_engine != nullptr) {
            engineDestructor(m_engine);
            m_engine = nullptr;
        }
        // The rename list has to be applied before the constructor is given the folder.
        InitRulesNames(rulesFolder);
        m_engine = engineConstructor(rulesFolder);
        if (m_engine == nullptr) {
            // Nothing else may reach the library with a null handle.
            m_lastError = static_cast<unsigned int>(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOMEM));
            return false;
        }
        m_rulesFolder = rulesFolder;
        LoadOptions();
        // Training mode overrides the stored options: RBL checks are off and their lists emptied,
        // while the training and history options are switched on.
        if (trainingMode) {
            SetConfigValue("enable_rbl_check", "no");
            for (const char* name : {"use_score_history", "enable_sender_training", "enable_rules",
                                     "enable_rule_training", "track_rule_performance", "enable_word_training",
                                     "enable_country_training"}) {
                SetConfigValue(name, "yes");
            }
            for (const char* name : {"rbl_list", "dnsbl_list", "livefeed"}) {
                SetConfigValue(name, "");
            }
        }
        // Set in both modes and after LoadOptions, so a stored value for one of these three cannot
        // last through the start.
        SetConfigValue("use_score_offsets", "yes");
        SetConfigValue("netcheck", "no");
        SetConfigValue("ruleupdate", "0");
        SetRulesHost();
        // With configOnly the engine has a handle, so options can be read and set, but it is never
        // initialized and gets no address lists.
        if (!configOnly) {
            int r = engineInitialize(m_engine);
            // Having no rules yet is not a failed start: the engine stays up, and rules can be
            // fetched later through UpdateRules.
            if (r == KIV_SC_NO_RULES_LOADED) {
                r = 0;
            }
            if (r != 0) {
                // The error is stored before the log call because GetLastErrorString builds its
                // text from m_lastError.
                m_lastError = static_cast<unsigned int>(r);
                Log(KIV_MP_LOG_ERROR, "MailShell init failed: %s", GetLastErrorString());
                engineDestructor(m_engine);
                m_engine = nullptr;
                return false;
            }
            Log(KIV_MP_LOG_DEBUG, "engine initialized");
        }
        ReadVersion();
        int seconds = 0;
        if (GetLastRuleUpdateTime(seconds)) {
            unsigned long long time = 0;
            // A time that cannot be converted is stored as 0, which LogStartLine shows as "not
            // yet".
            if (KivConvertTimeTToKivTime(time, seconds) < 0) {
                time = 0;
            }
            m_lastRulesTime.store(time);
        }
        if (!configOnly) {
            LoadAddressLists();
        }
        if (verbose) {
            LogStartLine();
        }
        return m_engine != nullptr;
    } catch (const KivException& e) {
        // The engine may be half configured when an exception arrives, so it is destroyed rather
        // than left for later calls to use.
        m_lastError = static_cast<unsigned int>(e.GetCode());
        if (m_engine != nullptr) {
            engineDestructor(m_engine);
            m_engine = nullptr;
        }
        return false;
    }
}

// Asks twice: the first call offers a size of 0 and only learns the length needed, the second
// fetches the text. The size counts the closing zero, so a version "1.2.3" reports 6 and the
// string reserves 5 characters. A size of 1 or less means there is no text.
void ProcessorMailShell::ReadVersion()
{
    char scratch[1];
    int size = 0;
    engineGetVersion(m_engine, scratch, &size);
    if (size <= 1) {
        m_version.Clear();
        return;
    }
    char* buffer = m_version.GetBuffer(static_cast<unsigned int>(size - 1));
    engineGetVersion(m_engine, buffer, &size);
    // The length is taken from the text actually written, which may be shorter than the size
    // announced.
    m_version.ResizeElements(static_cast<unsigned int>(strlen(m_version.GetValue())));
}

// The rules server's host name is a setting of the update root; without one
// the library keeps its own.
void ProcessorMailShell::SetRulesHost()
{
    IKivConfig* section = nullptr;
    KivBasStringBase<char> host;
    // The host is passed on only if the root opens and the setting can be read; each test relies
    // on the one before it.
    if (m_config->OpenRoot(KIV_CONFIG_ROOT_UPDATE, 0, section) >= 0 && section != nullptr &&
        section->GetString(KIV_CONFIG_RULES_HOST, host) >= 0) {
        SetConfigValue("snhost", host.GetValue());
    }
    // The section belongs to the caller once OpenRoot hands it out. Deleting null does nothing, so
    // this also covers a root that did not open.
    delete section;
}

void ProcessorMailShell::LogStartLine()
{
    // Checked first so that no time is converted or formatted for a line nobody would receive.
    if (m_logCallback == nullptr || !m_logCallback->IsLevelEnabled(KIV_MP_LOG_INFO)) {
        return;
    }
    KivBasStringBase<char> when;
    const unsigned long long time = m_lastRulesTime.load();
    KivTimeStruct broken;
    if (time == 0 || KivConvertKivTimeToStruct(broken, time) < 0 ||
        KivFormatTimeStructure(broken, KivTimeFormatIso8601, when, true) < 0) {
        when.Assign(" - not yet");
    }
    KivStringBase<char> line;
    line.Format("MailShell Anti-Spam, version %s, last rules update %s", m_version.GetValue(), when.GetValue());
    line.TrimRight();
    // The finished line goes in as an argument, not as the format, so a percent sign in the
    // version text is not taken for a conversion.
    Log(KIV_MP_LOG_INFO, "%s", line.GetValue());
}

bool ProcessorMailShell::HasEngine()
{
    if (m_engine != nullptr) {
        return true;
    }
    // Only a started engine has a handle the library can take.
    m_lastError = static_cast<unsigned int>(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOMEM));
    return false;
}

// Makes the engine take up options set before. m_lastError is written on success too, so 0
// replaces an older error.
bool ProcessorMailShell::ReloadOptions()
{
    if (!HasEngine()) {
        return false;
    }
    const int r = engineReloadOptions(m_engine);
    m_lastError = static_cast<unsigned int>(r);
    if (r != 0) {
        Log(KIV_MP_LOG_ERROR, "reloading options failed. [%d]", r);
    }
    return r == 0;
}

// Each setting passes through here on its way to the library. m_lastError holds the result of the
// latest call only, so in a run of settings a later success hides an earlier failure; check the
// return value where it matters.
bool ProcessorMailShell::SetConfigValue(const char* name, const char* value)
{
    if (!HasEngine()) {
        return false;
    }
    // This option carries the proxy password, so neither its value nor a failure to set it is
    // logged.
    const bool secret = strcmp(name, "proxy_userpwd") == 0;
    if (!secret) {
        Log(KIV_MP_LOG_DEBUG, "setting %s=%s", name, value);
    }
    const int r = engineSetOption(m_engine, name, value);
    m_lastError = static_cast<unsigned int>(r);
    if (r != 0 && !secret) {
        Log(KIV_MP_LOG_ERROR, "setting option %s to %s failed. [%d]", name, value, r);
    }
    return r == 0;
}

// Reads an option of unknown length in two calls: the first, without a buffer, reports the size,
// the second fills a buffer of that size. For "yes" the size is 4 and the string reserves 3
// characters.
bool ProcessorMailShell::GetConfigValue(const char* name, KivStringBase<char>& value)
{
    if (!HasEngine()) {
        return false;
    }
    int size = 0;
    const int r = engineGetOption(m_engine, name, nullptr, &size);
    // Any other answer ends the read. Even on 0 the caller's value is left as it was, so pass in
    // an empty string to recognise an option without text.
    if (r != KIV_SC_BUFFER_TOO_SMALL) {
        m_lastError = static_cast<unsigned int>(r);
        return r == 0;
    }
    m_lastError = 0;
    // A size of 1 is just the closing zero: the option is empty, the call succeeds and value is
    // not touched.
    if (size > 1) {
        KivStringBase<char> read;
        char* buffer = read.GetBuffer(static_cast<unsigned int>(size - 1));
        const int second = engineGetOption(m_engine, name, buffer, &size);
        m_lastError = static_cast<unsigned int>(second);
        // The text is read into a local string and swapped in only on success, so a failed second
        // call does not damage the caller's value.
        if (second == 0) {
            read.ResizeElements(static_cast<unsigned int>(strlen(read.GetValue())));
            value.Swap(read);
        }
    }
    return m_lastError == 0;
}

// The old value is read before the new one is written. If it cannot be read, the option is left
// alone and old receives the requested value.
bool ProcessorMailShell::SetConfigValue(const char* name, const char* value, KivStringBase<char>& old)
{
    if (GetConfigValue(name, old)) {
        return SetConfigValue(name, value);
    }
    old = value;
    return false;
}

bool ProcessorMailShell::SetBoolConfigValue(const char* name, bool on, bool* old)
{
    // Old is written only when there is an engine to ask; without one it keeps the caller's value.
    if (old != nullptr && HasEngine()) {
        char buffer[kShortValueSize] = {};
        int size = kShortValueSize;
        // The result is not checked. The buffer starts as zeros, so an option that yields no text
        // counts as on, because anything other than "no" does. The last byte is forced to zero so
        // that strcmp stops even if the library fills all 20 bytes.
        engineGetOption(m_engine, name, buffer, &size);
        buffer[kShortValueSize - 1] = '\0';
        *old = strcmp(buffer, "no") != 0;
    }
    return SetConfigValue(name, on ? "yes" : "no");
}

// Tells whether a configuration instance has changed since newest was recorded; false means the
// caller must load. A newest of all ones means nothing was recorded yet. With versions 3, 5 and 7
// the first call sets newest to 7 and previous to 5 and returns false. The next returns true while
// the root is still at 7.
bool ProcessorMailShell::IsUpToDate(unsigned int root, unsigned int instance, unsigned long long& newest,
                                    unsigned long long& previous)
{
    unsigned long long rootVersion = 0;
    // The cheap test: if the whole root is no newer than what was recorded, the version list need
    // not be fetched.
    if (m_config->GetRootVersion(root, rootVersion) >= 0 && newest != ~0ull && newest >= rootVersion) {
        return true;
    }
    KivBasVector<unsigned long long> versions;
    // An unreadable list gives the caller nothing to load, hence true. Resetting newest to 0 lets
    // any later version above 0 count as a change.
    if (m_config->GetVersionList(root, instance, versions) < 0) {
        newest = 0;
        return true;
    }
    const unsigned int count = versions.GetSize();
    if (count == 0) {
        newest = 0;
        previous = 0;
        return false;
    }
    // The root may have moved on because of another instance; this instance is unchanged if its
    // own last entry is not newer. The last entry is taken as the newest, so the list must be in
    // ascending order.
    if (newest != ~0ull && versions[count - 1] <= newest) {
        return true;
    }
    newest = versions[count - 1];
    previous = count > 1 ? versions[count - 2] : 0;
    return false;
}

// Hands the changed "aspam." values of this shell's instance to the engine, then has it reload
// once. The names in the configuration are the library's own option names behind a prefix:
// "aspam.enable_rules" sets "enable_rules".
bool ProcessorMailShell::LoadOptions()
{
    // Held for the version check too: two scoring threads may each take a reload.
    KivAspamMutexHolder hold(m_optionMutex);
    unsigned long long previous = 0;
    if (IsUpToDate(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, static_cast<unsigned int>(m_instance), m_optionVersions.newest,
                   previous)) {
        return true;
    }
    IKivConfig* section = nullptr;
    KivBasVector<unsigned int> ids;
    if (m_config->OpenRoot(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, static_cast<unsigned int>(m_instance), section) < 0 ||
        section == nullptr || section->GetValueIds(ids) < 0) {
        delete section;
        return false;
    }
    static constexpr char kPrefix[] = "aspam.";
    // sizeof counts the closing zero, so the length below is 8: seven characters of "_server" and
    // one for the separator.
    static constexpr char kServerPrefix[] = "_server";
    // "_server" and the separator that follows it.
    static constexpr unsigned int kServerPrefixLength = sizeof(kServerPrefix);
    for (unsigned int i = 0; i < ids.GetSize(); ++i) {
        const unsigned int id = ids[i];
        KivBasStringBase<char> name;
        if (section->GetValueName(id, name) < 0 || strncmp(name.GetValue(), kPrefix, sizeof(kPrefix) - 1) != 0) {
            continue;
        }
        const char* rest = name.GetValue() + sizeof(kPrefix) - 1;
        // Names with a leading underscore are for special modes. In server mode
        // "aspam._server.rbl_list" becomes "_server.rbl_list", and skipping 8 characters leaves
        // "rbl_list". Outside server mode, or with another underscore prefix, the value is
        // skipped.
        if (rest[0] == '_') {
            if (!m_serverMode || strncmp(rest, kServerPrefix, sizeof(kServerPrefix) - 1) != 0 ||
                strlen(rest) < kServerPrefixLength) {
                continue;
            }
            rest += kServerPrefixLength;
        }
        unsigned long long version = 0;
        // Values older than the last load are already in the engine. With loaded at 5, a value of
        // version 3 is skipped, while 5 and 8 are set. On the first load the limit is 0, so
        // nothing is skipped, and a value whose version cannot be read is applied.
        if (section->GetValueVersion(id, version) >= 0 && version < m_optionVersions.loaded) {
            continue;
        }
        int type = 0;
        KivBasStringBase<char> value;
        // Booleans are turned into the "yes" and "no" words used for the library's switches; other
        // types are read as text.
        if (section->GetValueType(id, type) >= 0 && type == KIV_CONFIG_VALUE_BOOL) {
            bool on = false;
            if (section->GetBool(id, on) < 0) {
                continue;
            }
            value.Assign(on ? "yes" : "no");
        } else if (section->GetString(id, value) < 0) {
            continue;
        }
        SetConfigValue(rest, value.GetValue());
    }
    // One reload after the whole batch, so the engine does not reload for each value.
    ReloadOptions();
    m_optionVersions.loaded = m_optionVersions.newest;
    delete section;
    return true;
}

// Takes the proxy from the update settings unless the engine's options already name one. True
// means there is nothing left to do, which includes a proxy that is switched off; false means a
// setting could not be read or applied, or the proxy type is not handled here.
bool ProcessorMailShell::LoadProxyConfig()
{
    Log(KIV_MP_LOG_INFO, "Loading proxy configuration for antispam.");
    KivStringBase<char> configured;
    // A stored "aspam.proxy_host" was already applied by LoadOptions and wins over the update
    // settings.
    if (GetConfigValue("proxy_host", configured) && !configured.IsEmpty()) {
        Log(KIV_MP_LOG_INFO, "Using proxy defined in config.");
        return true;
    }
    IKivConfig* section = nullptr;
    int r = m_config->OpenRoot(KIV_CONFIG_ROOT_UPDATE, 0, section);
    if (r < 0 || section == nullptr) {
        Log(KIV_MP_LOG_ERROR, "Unable to get config (update root). Result: 0x%x.", static_cast<unsigned int>(r));
        return false;
    }
    // Deletes the section on each of the many returns below, so none of them has to.
    struct SectionHolder {
        IKivConfig* section;
        ~SectionHolder() { delete section; }
    } holder{section};
    int mode = 0;
    if ((r = section->GetInt(KIV_CONFIG_PROXY_MODE, mode)) < 0) {
        Log(KIV_MP_LOG_ERROR, "Unable to get proxy mode. Result: 0x%x.", static_cast<unsigned int>(r));
        return false;
    }
    if (mode != 1) {
        Log(KIV_MP_LOG_INFO, "Proxy is switched off for antispam. Proxy mode = %d", mode);
        return true;
    }
    int type = 0;
    if ((r = section->GetInt(KIV_CONFIG_PROXY_TYPE, type)) < 0) {
        Log(KIV_MP_LOG_ERROR, "Unable to get proxy type. Result: 0x%x.", static_cast<unsigned int>(r));
        return false;
    }
    if (type != 2) {
        return false;
    }
    KivBasStringBase<char> server;
    KivBasStringBase<char> login;
    KivBasStringBase<char> password;
    int port = 0;
    bool useLogin = false;
    if ((r = section->GetString(KIV_CONFIG_PROXY_SERVER, server)) < 0) {
        Log(KIV_MP_LOG_ERROR, "Unable to get proxy server. Result: 0x%x.", static_cast<unsigned int>(r));
        return false;
    }
    if ((r = section->GetInt(KIV_CONFIG_PROXY_PORT, port)) < 0) {
        Log(KIV_MP_LOG_ERROR, "Unable to get proxy port. Result: 0x%x.", static_cast<unsigned int>(r));
        return false;
    }
    if ((r = section->GetBool(KIV_CONFIG_PROXY_USE_LOGIN, useLogin)) < 0) {
        Log(KIV_MP_LOG_ERROR, "Unable to get use login. Result: 0x%x.", static_cast<unsigned int>(r));
        return false;
    }
    // Login and password are read only when wanted. Otherwise both stay empty, and SetProxy then
    // writes an empty proxy_userpwd, which clears earlier credentials.
    if (useLogin) {
        if ((r = section->GetString(KIV_CONFIG_PROXY_LOGIN, login)) < 0) {
            Log(KIV_MP_LOG_ERROR, "Unable to get proxy login. Result: 0x%x.", static_cast<unsigned int>(r));
            return false;
        }
        if ((r = section->GetString(KIV_CONFIG_PROXY_PASSWORD, password)) < 0) {
            Log(KIV_MP_LOG_ERROR, "Unable to get proxy password. Result: 0x%x.", static_cast<unsigned int>(r));
            return false;
        }
    }
    const bool set = SetProxy(server.GetValue(), static_cast<unsigned int>(port), login.GetValue(), password.GetValue());
    if (set) {
        // Host, port and user are logged, the password is left out on purpose; keep it so when
        // changing these lines.
        Log(KIV_MP_LOG_INFO, "Antispam configured to use proxy. (Host %s, port %d, user %s.)", server.GetValue(), port,
            login.GetValue());
    } else {
        Log(KIV_MP_LOG_ERROR, "Failed to set proxy for antispam. (Host %s, port %d, user %s.)", server.GetValue(),
            port, login.GetValue());
    }
    return set;
}

// Joins the parts into the two options the library takes: host "proxy" with port 8080 gives
// "proxy:8080", and user "user" with password "pw" gives "user:pw". Port 0 adds no suffix, and a
// password without a user is dropped. A null or empty host is still written, which removes a proxy
// set before.
bool ProcessorMailShell::SetProxy(const char* host, unsigned int port, const char* user, const char* password)
{
    try {
        KivStringBase<char> hostText(host != nullptr ? host : "");
        if (!hostText.IsEmpty() && port != 0) {
            KivStringBase<char> suffix;
            suffix.Format(":%u", port);
            hostText += suffix;
        }
        KivStringBase<char> userText(user != nullptr ? user : "");
        if (!userText.IsEmpty() && password != nullptr && *password != '\0') {
            userText += ":";
            userText += password;
        }
        // The credentials are tried only after the host was accepted, and the reload runs only
        // when both were.
        if (!SetConfigValue("proxy_host", hostText.GetValue()) ||
            !SetConfigValue("proxy_userpwd", userText.GetValue())) {
            return false;
        }
        return ReloadOptions();
    } catch (const KivException& e) {
        // A KivException thrown while the strings are built becomes a last error and false, so it
        // does not reach the caller.
        m_lastError = static_cast<unsigned int>(e.GetCode());
        return false;
    }
}
