// The log manager: initialisation, loading a configuration (layouts, then
// appenders, then loggers, with every logger locked), saving it, the layout
// list and the factories of the program's own appender types.
#include "base/daemon/KivBasLogManager.h"

#include <cctype>
#include <cstring>

#include "base/KivBasCharacter.h"
#include "base/KivBasTime.h"
#include "base/daemon/KivBasLogConsoleAppender.h"
#include "base/daemon/KivBasLogFileAppender.h"
#include "base/daemon/KivBasLogSyslogAppender.h"
#include "base/daemon/KivBasLogVocabulary.h"
#include "base/daemon/KivBasStringList.h"
#include "base/daemon/KivBasTextStream.h"

namespace {

constexpr int kSingleByteText = 1;
constexpr int kLineFeed = 2;

// Both pointers must be non-null. The loop stops at the first difference or at the end of the
// shorter string, and the final comparison is true only if both ended together: "File" against
// "file" ends on two terminators, while "File" against "FileX" compares a terminator with 'X' and
// fails.
bool EqualsAsciiNoCase(const char* a, const char* b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        // tolower is undefined for negative arguments other than EOF, so a char above 127 has to
        // go through unsigned char first.
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

// Names reserved for the built-in appender types, which cannot be registered or unregistered. A
// type added to the chain in LoadAppenderSection belongs here too, or a registered factory of that
// name would be accepted and then never reached.
const char* const kKnownAppenderTypes[] = {
    KivBasLogWords::AppenderConsole,    KivBasLogWords::AppenderFile,        KivBasLogWords::AppenderNull,
    KivBasLogWords::AppenderSharedFile, KivBasLogWords::AppenderRollingFile, KivBasLogWords::AppenderSyslog,
};

int AddItem(KivBasIniFileSection& section, const char* key, const char* value)
{
    KivBasIniFileItemPointer item;
    const int r = KivBasIniFileItem::Create(item, key, value, nullptr, nullptr);
    return r < 0 ? r : section.AddItem(item);
}

}  // namespace

KivBasLogManager::KivBasLogManager(int options) : m_options(options) {}

// Loggers point at appenders and appenders point at layouts, so teardown runs from the users to
// the things they use. Releasing layouts earlier would leave appenders with dangling pointers.
// Registered factories are not deleted, since the manager does not own them.
KivBasLogManager::~KivBasLogManager()
{
    m_loggers.CloseAllAppenders();
    m_loggers.Release();
    m_appenders.ReleaseAllAppenders();
    ReleaseLayouts();
}

int KivBasLogManager::Initialize()
{
    if (m_state.load() == kInitialized) {
        return KIV_OK;
    }
    int expected = kNotInitialized;
    // The state goes from kNotInitialized to kInitializing in one atomic step, so of several
    // threads arriving together one wins the exchange and does the work; the others give up their
    // time slice in the loop until the state changes.
    if (!m_state.compare_exchange_strong(expected, kInitializing)) {
        while (m_state.load() != kInitialized) {
            KivSleep(0);
        }
        return KIV_OK;
    }
    const int r = m_mutex.Create(false);
    if (r < 0) {
        m_state.store(kNotInitialized);
        return r;
    }
    const int tree = m_loggers.Initialize(m_options);
    // Stored last, after the mutex and tree set-up have run, because other threads skip straight
    // to using both once they see this value.
    m_state.store(kInitialized);
    return tree;
}

int KivBasLogManager::EnsureInitialized()
{
    return IsInitialized() ? KIV_OK : Initialize();
}

// On success the caller holds m_mutex and must release it on each path out. On a negative result
// the mutex is not held and must not be released.
int KivBasLogManager::Enter()
{
    const int r = EnsureInitialized();
    return r < 0 ? r : m_mutex.Acquire(-1);
}

int KivBasLogManager::GetLogger(KivBasLoggerBase*& out, const char* name)
{
    // The daemons look a logger up for every record they write, and most never
    // load a configuration: until a named logger exists, the answer needs
    // neither the mutex nor a copy of the name.
    int r = EnsureInitialized();
    if (r < 0) {
        return r;
    }
    // A null name does not take the short cut; FindLogger decides what it means.
    if (name != nullptr && !m_loggers.HasNamedLoggers()) {
        if (KivCompareStringNoCase(KivCodePageDefault, name, KivBasLogWords::RootName) == 0) {
            out = m_loggers.GetRoot();
        }
        return KIV_OK;
    }
    r = m_mutex.Acquire(-1);
    if (r < 0) {
        return r;
    }
    // A separate variable is needed because a KivBasLogger pointer cannot bind to the
    // KivBasLoggerBase pointer reference in out. It also keeps out unchanged when nothing is
    // found.
    KivBasLogger* found = nullptr;
    r = m_loggers.FindLogger(name, found);
    if (found != nullptr) {
        out = found;
    }
    m_mutex.Release();
    return r;
}

// Unlike GetLogger, this takes the mutex on each call, because it may change the tree. out is
// written only on success.
int KivBasLogManager::GetOrCreateLogger(KivBasLogger*& out, const char* name)
{
    int r = Enter();
    if (r < 0) {
        return r;
    }
    KivBasLogger* logger = nullptr;
    r = m_loggers.GetOrCreateLogger(name, logger);
    if (r >= 0) {
        out = logger;
    }
    m_mutex.Release();
    return r;
}

int KivBasLogManager::CloseAllAppenders()
{
    // With OnceInitialized, a manager that was not yet set up is merely initialised, as it has no
    // appenders to close.
    return OnceInitialized([this] { return m_loggers.CloseAllAppenders(); });
}

// Walks the registry rather than the loggers, so appenders attached to no logger are cleared as
// well. The first failure ends the walk and later appenders keep their content, but the loggers
// are unlocked and the mutex is released either way.
int KivBasLogManager::ClearAllAppenders()
{
    int r = Enter();
    if (r < 0) {
        return r;
    }
    LockAllLoggers();
    const KivBasLogAppenderRegistry::AppenderMap& appenders = m_appenders.GetAppenders();
    for (auto it = appenders.Begin(); it != appenders.End() && r >= 0; ++it) {
        r = (*it).Value->ClearTarget();
    }
    UnlockAllLoggers();
    m_mutex.Release();
    return r;
}

// The document is read before ApplyConfiguration takes the mutex, so slow input holds up no other
// caller, and a failed read returns with the running setup untouched.
template <class Read>
int KivBasLogManager::LoadDocument(Read read)
{
    int r = EnsureInitialized();
    KivBasIniFile document;
    if (r >= 0) {
        r = read(document);
    }
    return r < 0 ? r : ApplyConfiguration(document);
}

int KivBasLogManager::LoadConfiguration(KivBasTextStreamBase& stream)
{
    return LoadDocument([&stream](KivBasIniFile& document) { return document.Load(stream); });
}

int KivBasLogManager::LoadConfiguration(const char* path)
{
    return LoadDocument([path](KivBasIniFile& document) { return document.LoadFromFile(path); });
}

// Call with m_mutex held, so that the tree does not change during the walk. Root is handled apart
// from the map and locked last; UnlockAllLoggers goes the other way and frees it first.
void KivBasLogManager::LockAllLoggers()
{
    const KivBasLoggerTree::LoggerMap& loggers = m_loggers.GetLoggers();
    for (auto it = loggers.Begin(); it != loggers.End(); ++it) {
        KivBasLogger* logger = (*it).Value->logger;
        if (!logger->IsLocked()) {
            logger->Lock();
        }
    }
    if (m_loggers.GetRoot() != nullptr && !m_loggers.GetRoot()->IsLocked()) {
        m_loggers.GetRoot()->Lock();
    }
}

void KivBasLogManager::UnlockAllLoggers()
{
    if (m_loggers.GetRoot() != nullptr && m_loggers.GetRoot()->IsLocked()) {
        m_loggers.GetRoot()->Unlock();
    }
    const KivBasLoggerTree::LoggerMap& loggers = m_loggers.GetLoggers();
    for (auto it = loggers.Begin(); it != loggers.End(); ++it) {
        KivBasLogger* logger = (*it).Value->logger;
        // The check matters after a load: LoadLoggerSection may have added loggers to the tree
        // since LockAllLoggers ran, and that call did not lock them.
        if (logger->IsLocked()) {
            logger->Unlock();
        }
    }
}

// The value passed is the one the logger already has; the call is made so that SetLevel works out
// inheritance again. Root comes first because it is the ancestor of the named loggers.
void KivBasLogManager::RecomputeLevels()
{
    KivBasLoggerRoot* root = m_loggers.GetRoot();
    if (root != nullptr) {
        root->SetLevel(root->GetLevel());
    }
    // A name sorts after its ancestors' names, so parents are settled first.
    const KivBasLoggerTree::LoggerMap& loggers = m_loggers.GetLoggers();
    for (auto it = loggers.Begin(); it != loggers.End(); ++it) {
        KivBasLogger* logger = (*it).Value->logger;
        logger->SetLevel(logger->GetLevel());
    }
}

// Rebuilds from the whole stored configuration, not from document alone. Sections are sorted into
// three lists and loaded as layouts, appenders, then loggers, because an appender looks its layout
// up by name and a logger its appenders. Once r is negative the remaining steps are skipped, yet
// control still falls through to the end, where levels are settled and the locks released; an
// early return in between would leave them held.
int KivBasLogManager::ApplyConfiguration(const KivBasIniFile& document)
{
    int r = Enter();
    if (r < 0) {
        return r;
    }
    LockAllLoggers();
    r = m_loggers.CloseAllAppenders();
    if (r >= 0) {
        // The first document is appended to an empty store and later ones are merged into it. A
        // failure further down does not undo this, so the next load starts from the merged result.
        r = m_configuration.GetSections().IsEmpty() ? m_configuration.Append(document)
                                                    : m_configuration.Merge(document);
    }
    KivBasIniFileSectionPointer root;
    if (r >= 0) {
        r = m_configuration.GetSection(KivBasLogWords::RootName, root);
    }
    // The lists hold plain pointers into m_configuration. They stay valid because nothing below
    // adds or removes sections; a loader that did so could break them.
    KivBasVector<const KivBasIniFileSection*> layouts;
    KivBasVector<const KivBasIniFileSection*> appenders;
    KivBasVector<const KivBasIniFileSection*> loggers;
    if (r >= 0) {
        // Root is listed first and needs no Type item. If its section does have the logger type,
        // it is listed again below and loaded twice, the second pass replacing the appenders set
        // by the first.
        r = loggers.PushBack(root.Get());
    }
    KivBasIniFileItemPointer item;
    if (r >= 0) {
        // Read, but no default appenders exist that it could switch off.
        const int disable = root->GetItem(KivBasLogWords::DisableDefaultAppenders, item);
        r = disable == KIV_E_INI_NOT_FOUND ? KIV_OK : disable;
    }
    KivBasLogLayout* defaultLayout = nullptr;
    KivBasDefaultLogLayoutFactory defaultFactory;
    if (r >= 0) {
        // Created before any section is loaded, so appenders without a Layout item have something
        // to use. A layout section with the same name configures this object instead of making a
        // second one.
        r = GetOrCreateLayout(KivBasLogWords::DefaultLayoutName, defaultFactory, defaultLayout);
    }
    const KivBasIniFile::SectionMap& sections = m_configuration.GetSections();
    for (auto it = sections.Begin(); r >= 0 && it != sections.End(); ++it) {
        const KivBasIniFileSection* section = (*it).Value.Get();
        // A section without a Type item is skipped without an error, and so is one whose type
        // matches none of the three words below.
        if (section->GetItem(KivBasLogWords::Type, item) < 0) {
            continue;
        }
        const KivBasStringBase<char>& type = item->GetValueText();
        if (type.Equal(KivBasLogWords::TypeLayout)) {
            r = layouts.PushBack(section);
        } else if (type.Equal(KivBasLogWords::TypeAppender)) {
            r = appenders.PushBack(section);
        } else if (type.Equal(KivBasLogWords::TypeLogger)) {
            r = loggers.PushBack(section);
        }
    }
    for (unsigned int i = 0; r >= 0 && i < layouts.GetSize(); ++i) {
        r = LoadLayoutSection(*layouts[i]);
    }
    for (unsigned int i = 0; r >= 0 && i < appenders.GetSize(); ++i) {
        r = LoadAppenderSection(*appenders[i]);
    }
    for (unsigned int i = 0; r >= 0 && i < loggers.GetSize(); ++i) {
        r = LoadLoggerSection(*loggers[i]);
    }
    // Sections store levels as they are written; inheritance is settled here,
    // also after a load that stopped half-way.
    RecomputeLevels();
    UnlockAllLoggers();
    m_mutex.Release();
    return r;
}

// The section's name identifies the layout. If one of that name exists, GetOrCreateLayout returns
// it without using the factory, so a changed LayoutType does not change the object's class; the
// object is just configured again.
int KivBasLogManager::LoadLayoutSection(const KivBasIniFileSection& section)
{
    KivBasIniFileItemPointer type;
    int r = section.GetItem(KivBasLogWords::LayoutType, type);
    if (r < 0) {
        return r;
    }
    KivBasDefaultLogLayoutFactory standard;
    KivBasLogCustomLayoutFactory custom;
    KivBasLogLayout* layout = nullptr;
    const KivBasStringBase<char>& kind = type->GetValueText();
    const char* name = section.GetName().GetValue();
    if (kind.Equal(KivBasLogWords::LayoutStandard)) {
        r = GetOrCreateLayout(name, standard, layout);
    } else if (kind.Equal(KivBasLogWords::LayoutCustom)) {
        r = GetOrCreateLayout(name, custom, layout);
    } else if (kind.Equal(KivBasLogWords::LayoutFw)) {
        // This kind is a custom layout with a built-in pattern. A temporary section replaces the
        // given one, so a Format item written in the configuration has no effect here.
        KivBasIniFileSection fixed;
        r = fixed.SetName(name);
        if (r >= 0) {
            r = AddItem(fixed, KivBasLogWords::LayoutType, KivBasLogWords::LayoutCustom);
        }
        if (r >= 0) {
            r = AddItem(fixed, KivBasLogWords::Format, KivBasLogWords::FwPattern);
        }
        if (r >= 0) {
            r = GetOrCreateLayout(name, custom, layout);
        }
        return r < 0 ? r : layout->LoadConfiguration(fixed);
    } else {
        return KIV_E_LOG_LAYOUT_NOT_FOUND;
    }
    return r < 0 ? r : layout->LoadConfiguration(section);
}

// The type item must be present even for an appender that already exists, but it chooses a factory
// only for a new one. An existing appender keeps its object and is configured again, so loggers
// and registry go on pointing at the same instance.
int KivBasLogManager::LoadAppenderSection(const KivBasIniFileSection& section)
{
    KivBasIniFileItemPointer type;
    int r = section.GetItem(KivBasLogWords::AppenderType, type);
    if (r < 0) {
        return r;
    }
    const char* name = section.GetName().GetValue();
    KivBasLogAppender* appender = nullptr;
    if (m_appenders.FindAppender(name, appender) < 0) {
        const KivBasStringBase<char>& kind = type->GetValueText();
        // These factories live on the stack and are needed just for the GetOrCreateAppender call
        // below. Registered factories, in contrast, belong to whoever registered them.
        KivBasLogAppenderSimpleFactory<KivBasLogNullAppender> nullFactory;
        KivBasLogAppenderSimpleFactory<KivBasLogConsoleAppender> consoleFactory;
        KivBasLogAppenderSimpleFactory<KivBasLogSyslogAppender> syslogFactory;
        KivBasLogAppenderSimpleFileFactory<KivBasLogFileAppender> fileFactory;
        KivBasLogAppenderSimpleFileFactory<KivBasLogFileRollingAppender> rollingFactory;
        KivBasLogAppenderFactory* factory = nullptr;
        if (kind.Equal(KivBasLogWords::AppenderNull)) {
            factory = &nullFactory;
        } else if (kind.Equal(KivBasLogWords::AppenderConsole)) {
            factory = &consoleFactory;
        } else if (kind.Equal(KivBasLogWords::AppenderSyslog)) {
            factory = &syslogFactory;
        } else if (kind.Equal(KivBasLogWords::AppenderFile) || kind.Equal(KivBasLogWords::AppenderSharedFile)) {
            r = fileFactory.SetFolder(m_logFolder.GetValue());
            factory = &fileFactory;
        } else if (kind.Equal(KivBasLogWords::AppenderRollingFile)) {
            r = rollingFactory.SetFolder(m_logFolder.GetValue());
            factory = &rollingFactory;
        } else {
            // Registered types are looked up after the built-in ones. FindValue gives a pointer to
            // the stored factory pointer, or null for an unknown type, hence the second
            // dereference.
            KivBasLogAppenderFactory** registered = m_factories.FindValue(kind);
            factory = registered != nullptr ? *registered : nullptr;
        }
        // r is tested first so that a failed SetFolder keeps its own error code.
        if (r >= 0 && factory == nullptr) {
            r = KIV_E_LOG_APPENDER_NOT_FOUND;
        }
        if (r >= 0) {
            r = m_appenders.GetOrCreateAppender(name, *factory, appender);
        }
        if (r < 0) {
            return r;
        }
    }
    r = appender->LoadConfigurationLocked(section);
    if (r < 0) {
        return r;
    }
    KivBasIniFileItemPointer layoutName;
    r = section.GetItem(KivBasLogWords::Layout, layoutName);
    if (r < 0 && r != KIV_E_INI_NOT_FOUND) {
        return r;
    }
    KivBasLogLayout* layout = nullptr;
    // A missing Layout item selects the default layout, but an item naming an unknown layout makes
    // the load fail instead of falling back.
    r = FindLayout(r >= 0 ? layoutName->GetValueText().GetValue() : KivBasLogWords::DefaultLayoutName, layout);
    if (r < 0) {
        return r;
    }
    // The appender borrows the layout; m_layouts keeps ownership, and its entries are deleted only
    // after the destructor has released the appenders.
    appender->SetLayout(layout);
    return KIV_OK;
}

int KivBasLogManager::LoadLoggerSection(const KivBasIniFileSection& section)
{
    KivBasLogger* logger = m_loggers.GetRoot();
    int r = KIV_OK;
    if (!section.GetName().Equal(KivBasLogWords::RootName)) {
        r = m_loggers.GetOrCreateLogger(section.GetName().GetValue(), logger);
    }
    if (r >= 0) {
        r = logger->LoadConfiguration(section);
    }
    if (r < 0) {
        return r;
    }
    // Emptied before the list is read, so a reload replaces the appenders instead of adding to
    // them. A section with no AddAppenders item, or an empty one, therefore leaves the logger
    // without appenders and still succeeds.
    logger->RemoveAllAppenders();
    KivBasIniFileItemPointer item;
    r = section.GetItem(KivBasLogWords::AddAppenders, item);
    if (r == KIV_E_INI_NOT_FOUND) {
        return KIV_OK;
    }
    if (r < 0 || item->GetValueText().IsEmpty()) {
        return r;
    }
    KivBasStringList names;
    r = KivBasSplitString(item->GetValueText(), KivBasLogWords::AppenderSeparators,
                          static_cast<unsigned>(std::strlen(KivBasLogWords::AppenderSeparators)), names, KIV_SPLIT_TRIM);
    for (unsigned int i = 0; r >= 0 && i < names.GetSize(); ++i) {
        KivBasLogAppender* appender = nullptr;
        // An empty or unknown name ends the loop with an error. Appenders attached before it stay
        // attached: with the second of three names unknown, the logger keeps the first and never
        // gets the third.
        r = names[i].IsEmpty() ? KIV_E_LOG_APPENDER_NOT_FOUND : m_appenders.FindAppender(names[i].GetValue(), appender);
        if (r >= 0) {
            r = logger->AddAppender(appender);
        }
    }
    return r;
}

// Forgets the stored text and closes the appenders, while the logger, appender and layout objects
// stay in place. With the store empty, the next load appends its document instead of merging. The
// result is that of Clear; the result of closing is not reported.
int KivBasLogManager::ResetConfiguration()
{
    return OnceInitialized([this] {
        const int r = m_configuration.Clear();
        LockAllLoggers();
        m_loggers.CloseAllAppenders();
        UnlockAllLoggers();
        return r;
    });
}

// Written from the live objects, not from m_configuration, so settings changed since the last load
// are included. Layouts and appenders precede the loggers, root first among these. After a
// failure, document keeps the sections added so far.
int KivBasLogManager::SaveConfiguration(KivBasIniFile& document)
{
    int r = Enter();
    if (r < 0) {
        return r;
    }
    r = SaveLayouts(document);
    if (r >= 0) {
        r = m_appenders.SaveAllAppenders(document);
    }
    KivBasIniFileSectionPointer section;
    if (r >= 0) {
        r = KivBasIniFileSection::Create(section, nullptr);
    }
    if (r >= 0) {
        r = m_loggers.GetRoot()->SaveConfiguration(*section);
    }
    if (r >= 0) {
        r = document.AddSection(section);
    }
    const KivBasLoggerTree::LoggerMap& loggers = m_loggers.GetLoggers();
    for (auto it = loggers.Begin(); r >= 0 && it != loggers.End(); ++it) {
        r = KivBasIniFileSection::Create(section, nullptr);
        if (r >= 0) {
            r = (*it).Value->logger->SaveConfiguration(*section);
        }
        if (r >= 0) {
            r = document.AddSection(section);
        }
    }
    m_mutex.Release();
    return r;
}

// SaveConfiguration has released the mutex again by the time write runs, so slow output does not
// block logging calls. If collecting the sections fails, write is not called and its target stays
// untouched.
template <class Write>
int KivBasLogManager::SaveDocument(Write write)
{
    int r = EnsureInitialized();
    KivBasIniFile document;
    if (r >= 0) {
        r = SaveConfiguration(document);
    }
    return r < 0 ? r : write(document);
}

int KivBasLogManager::SaveConfiguration(KivBasTextStreamBase& stream)
{
    return SaveDocument([&stream](const KivBasIniFile& document) { return document.Save(stream); });
}

int KivBasLogManager::SaveConfiguration(const char* path, bool accessibleToAll)
{
    return SaveDocument([path, accessibleToAll](const KivBasIniFile& document) {
        return document.SaveToFile(path, kSingleByteText, kLineFeed, accessibleToAll);
    });
}

// A later call with another folder succeeds but changes nothing. LoadAppenderSection passes the
// folder on when it creates a file appender, so it has to be set before the load that creates
// them.
int KivBasLogManager::SetLogFolder(const char* folder)
{
    int r = Enter();
    if (r < 0) {
        return r;
    }
    if (m_logFolder.IsEmpty()) {
        r = m_logFolder.Assign(folder);
    }
    m_mutex.Release();
    return r;
}

bool KivBasLogManager::IsKnownAppenderType(const char* type)
{
    for (const char* known : kKnownAppenderTypes) {
        if (type != nullptr && EqualsAsciiNoCase(type, known)) {
            return true;
        }
    }
    return false;
}

// Arguments are checked before Enter, so a bad call neither initialises the manager nor takes the
// mutex. Built-in names are refused in any letter case, and a second registration is an error that
// leaves the first factory in place.
int KivBasLogManager::RegisterAppenderFactory(const char* type, KivBasLogAppenderFactory* factory)
{
    if (type == nullptr || factory == nullptr || IsKnownAppenderType(type)) {
        return KIV_E_INVALID_ARG;
    }
    int r = Enter();
    if (r < 0) {
        return r;
    }
    KivBasStringBase<char> key;
    r = key.Assign(type);
    if (r >= 0) {
        r = m_factories.Exists(key) ? KIV_E_LOG_FACTORY_REGISTERED : m_factories.Insert(key, factory);
    }
    m_mutex.Release();
    return r;
}

// Affects later loads only: appenders the factory has already made stay in the registry. A type
// that was never registered gives KIV_E_INVALID_ARG.
int KivBasLogManager::UnregisterAppenderFactory(const char* type)
{
    if (type == nullptr || IsKnownAppenderType(type)) {
        return KIV_E_INVALID_ARG;
    }
    int r = Enter();
    if (r < 0) {
        return r;
    }
    KivBasStringBase<char> key;
    r = key.Assign(type);
    if (r >= 0) {
        r = m_factories.Exists(key) ? m_factories.Remove(key) : KIV_E_INVALID_ARG;
    }
    m_mutex.Release();
    return r;
}

// Takes no lock itself; the loaders call it with m_mutex held. Names match without regard to ASCII
// case, and out is left alone on failure.
int KivBasLogManager::FindLayout(const char* name, KivBasLogLayout*& out) const
{
    if (name == nullptr) {
        return KIV_E_LOG_NO_LAYOUT_NAME;
    }
    for (unsigned int i = 0; i < m_layouts.GetSize(); ++i) {
        if (EqualsAsciiNoCase(m_layouts[i]->Name().GetValue(), name)) {
            out = m_layouts[i];
            return KIV_OK;
        }
    }
    return KIV_E_LOG_LAYOUT_NOT_FOUND;
}

// Only a failed search leads to creation; a null name passes its own error through. The list owns
// a new layout once PushBack succeeds. Before that it belongs to this method, which deletes it on
// failure and then clears out so that no caller sees the dead pointer.
int KivBasLogManager::GetOrCreateLayout(const char* name, KivBasLogLayoutFactory& factory, KivBasLogLayout*& out)
{
    int r = FindLayout(name, out);
    if (r == KIV_E_LOG_LAYOUT_NOT_FOUND) {
        r = factory.Create(out, name);
        if (r >= 0) {
            r = m_layouts.PushBack(out);
            if (r < 0) {
                delete out;
            }
        }
    }
    if (r < 0) {
        out = nullptr;
    }
    return r;
}

// The default layout is in the same list, so it is saved too, even if no section ever mentioned
// it.
int KivBasLogManager::SaveLayouts(KivBasIniFile& document) const
{
    for (unsigned int i = 0; i < m_layouts.GetSize(); ++i) {
        KivBasIniFileSection section;
        int r = m_layouts[i]->SaveConfiguration(section);
        if (r >= 0) {
            r = document.AddSection(section);
        }
        if (r < 0) {
            return r;
        }
    }
    return KIV_OK;
}

void KivBasLogManager::ReleaseLayouts()
{
    for (unsigned int i = 0; i < m_layouts.GetSize(); ++i) {
        delete m_layouts[i];
    }
    // Emptying the list keeps the deleted pointers from being found or freed again.
    m_layouts.Resize(0);
}
