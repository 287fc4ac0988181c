// Loggers: message building and dispatch up the tree, level inheritance and
// configuration sections; the logger tree's creation, lookup and propagation.
#include "base/daemon/KivBasLogger.h"

#include <cstring>
#include <new>

#include "base/KivBasCharacter.h"
#include "base/daemon/KivBasLogLayout.h"
#include "base/daemon/KivBasLogVocabulary.h"
#include "base/daemon/KivBasStringList.h"

namespace {

// Runs in-process loggers and the tree that owns them. A log call becomes a text, then an event,
// and the event climbs from the logger through its ancestors, each passing it to its own
// appenders, until a non-additive logger ends the climb. Levels travel the other way: a stored
// level goes down the tree's child lists, and each additive child works out its own from its
// ancestors. Loggers therefore need their owner and parent set before their first inherited level
// is computed. Appenders are held as plain pointers and are never deleted here.
int AddItem(KivBasIniFileSection& section, const char* key, const char* value)
{
    KivBasIniFileItemPointer item;
    const int r = KivBasIniFileItem::Create(item, key, value, nullptr, nullptr);
    return r < 0 ? r : section.AddItem(item);
}

}  // namespace

// m_additive starts at 0, so the logger counts as non-additive until Initialize has succeeded.
KivBasLogger::KivBasLogger(int options) : KivBasLoggerBase(KIV_LOG_LEVEL_INFO), m_options(options) {}

KivBasLogger::~KivBasLogger()
{
    // Only the pointers are dropped; the appenders themselves live on.
    m_appenders.Resize(0);
}

int KivBasLogger::Initialize(const char* name)
{
    // A null name gets the same error as a name with a space, and both are refused before any
    // member changes.
    if (name == nullptr || std::strchr(name, ' ') != nullptr) {
        return KIV_E_LOG_BAD_LOGGER_NAME;
    }
    int r = m_name.Assign(name);
    if (r >= 0) {
        r = m_lock.Create(false);
    }
    if (r >= 0) {
        // The base's SetLevel only stores the value. The class's own SetLevel would also look for
        // ancestors and an owner, which are not set yet.
        KivBasLoggerBase::SetLevel(KIV_LOG_LEVEL_INFO);
        m_initialized = true;
        m_additive.store(1);
    }
    return r;
}

int KivBasLogger::Log(int level, const char* format, const char* sourceFileId, int line, unsigned buildNumber,
                      unsigned revision, int textMode, va_list* arguments)
{
    KivBasStringBase<char> message;
    // The text is finished before the event is filled, so a message that cannot be built or
    // encoded reaches no appender.
    int r = KivBasBuildLogMessage(message, m_options, format, arguments, textMode);
    if (r < 0) {
        return r;
    }
    KivBasLogEvent event;
    r = KivBasFillLogEvent(event, m_name.GetValue(), level, message, sourceFileId, line, buildNumber, revision,
                           m_options);
    return r < 0 ? r : CallAppenders(event);
}

int KivBasLogger::CallAppenders(const KivBasLogEvent& event)
{
    int r = m_lock.Acquire(-1);
    if (r < 0) {
        return r;
    }
    // The lock keeps the list stable against RemoveAllAppendersLocked during the walk. The first
    // appender that fails ends it, and then the later appenders and all ancestors miss the event.
    for (unsigned int i = 0; i < m_appenders.GetSize() && r >= 0; ++i) {
        r = m_appenders[i]->AppendEvent(event);
    }
    // Released before the parent is called, so the climb holds one logger's lock at a time.
    m_lock.Release();
    if (r < 0) {
        return r;
    }
    KivBasLogger* parent = GetParent();
    return IsAdditive() && parent != nullptr ? parent->CallAppenders(event) : KIV_OK;
}

int KivBasLogger::GetEffectiveLevel() const
{
    if (!IsAdditive()) {
        return GetLevel();
    }
    // Additive ancestors are skipped, since their stored levels are themselves inherited. With "a"
    // non-additive at WARN and "a.b" additive, "a.b.c" gets WARN. The root is never additive, so
    // the walk ends there at the latest when the logger hangs in a tree.
    for (const KivBasLogger* ancestor = GetParent(); ancestor != nullptr; ancestor = ancestor->GetParent()) {
        if (!ancestor->IsAdditive()) {
            return ancestor->GetLevel();
        }
    }
    return KIV_LOG_LEVEL_ALL;
}

int KivBasLogger::SetLevel(int level)
{
    // For an additive logger the argument is discarded, so calling this with any level simply
    // refreshes the inherited one.
    if (IsAdditive()) {
        level = GetEffectiveLevel();
    }
    KivBasLoggerBase::SetLevel(level);
    KivBasLoggerTree* owner = GetOwner();
    return owner != nullptr ? owner->PropagateLevel(this, level) : KIV_OK;
}

int KivBasLogger::SetAdditive(bool additive)
{
    if (additive == IsAdditive()) {
        return KIV_OK;
    }
    m_additive.store(additive ? 1 : 0);
    // Turning additive on replaces the logger's own level by the inherited one and passes that on.
    // Turning it off keeps the level last stored, which becomes the logger's own.
    return additive ? SetLevel(GetLevel()) : KIV_OK;
}

void KivBasLogger::RemoveAllAppendersLocked()
{
    // Release is called only for a lock that was really taken.
    const int locked = m_lock.Acquire(-1);
    RemoveAllAppenders();
    if (locked >= 0) {
        m_lock.Release();
    }
}

int KivBasLogger::CloseAppenders()
{
    // Takes no lock itself. Appenders after the first failure keep their targets open.
    for (unsigned int i = 0; i < m_appenders.GetSize(); ++i) {
        const int r = m_appenders[i]->CloseTarget();
        if (r < 0) {
            return r;
        }
    }
    return KIV_OK;
}

int KivBasLogger::Lock()
{
    const int r = m_lock.Acquire(-1);
    if (r >= 0) {
        // The flag serves IsLocked and changes only when the mutex call succeeded.
        m_locked = true;
    }
    return r;
}

int KivBasLogger::Unlock()
{
    const int r = m_lock.Release();
    if (r >= 0) {
        m_locked = false;
    }
    return r;
}

int KivBasLogger::LoadConfiguration(const KivBasIniFileSection& section)
{
    KivBasIniFileItemPointer item;
    // A missing key is not an error and means additive. Only "false", "no" and "0" switch it off;
    // a word such as "off" leaves it on.
    int r = section.GetItem(KivBasLogWords::Additive, item);
    if (r < 0 && r != KIV_E_INI_NOT_FOUND) {
        return r;
    }
    const bool off = r >= 0 && (item->GetValueText().Equal(KivBasLogWords::False) ||
                                item->GetValueText().Equal(KivBasLogWords::No) || item->GetValueText().Equal("0"));
    m_additive.store(off ? 0 : 1);
    r = section.GetItem(KivBasLogWords::Severity, item);
    if (r == KIV_E_INI_NOT_FOUND) {
        // Stored through the base, so neither ancestors nor children are consulted. An additive
        // logger takes its inherited level only at a later SetLevel.
        KivBasLoggerBase::SetLevel(KIV_LOG_LEVEL_INFO);
        return KIV_OK;
    }
    if (r < 0) {
        return r;
    }
    KivBasLoggerBase::SetLevel(KivBasGetLogLevelByName(item->GetValueText().GetValue(), KIV_LOG_LEVEL_OFF));
    return KIV_OK;
}

int KivBasLogger::SaveConfiguration(KivBasIniFileSection& section) const
{
    int r = section.SetName(m_name.GetValue());
    if (r >= 0) {
        r = AddItem(section, KivBasLogWords::Type, KivBasLogWords::TypeLogger);
    }
    // An additive logger writes neither key: loading takes a missing "Additive" as on, and its
    // level is inherited anyway. The root is never additive, so its level is always written.
    if (r >= 0 && !IsAdditive()) {
        r = AddItem(section, KivBasLogWords::Additive, KivBasLogWords::False);
        if (r >= 0) {
            r = AddItem(section, KivBasLogWords::Severity, KivBasGetLogLevelName(GetLevel()));
        }
    }
    if (r >= 0 && !m_appenders.IsEmpty()) {
        // The names are joined with one of the separators of an "AddAppenders" list, so appenders
        // "x" and "y" give "x,y".
        KivBasStringBase<char> names;
        for (unsigned int i = 0; i < m_appenders.GetSize() && r >= 0; ++i) {
            if (i > 0) {
                r = names.Append(',');
            }
            if (r >= 0) {
                r = names.Append(m_appenders[i]->GetName());
            }
        }
        if (r >= 0) {
            r = AddItem(section, KivBasLogWords::AddAppenders, names.GetValue());
        }
    }
    return r;
}

KivBasLoggerInfo::~KivBasLoggerInfo()
{
    // The record owns its logger but not the children, which have records of their own.
    logger->RemoveAllAppenders();
    delete logger;
}

// ---- the tree

int KivBasLoggerTree::Initialize(int options)
{
    m_options = options;
    // A second call keeps the existing root and initializes it again.
    if (m_root == nullptr) {
        m_root = new (std::nothrow) KivBasLoggerRoot(options);
        if (m_root == nullptr) {
            return KIV_E_OUT_OF_MEMORY;
        }
    }
    int r = m_root->Initialize(KivBasLogWords::RootName);
    if (r >= 0) {
        // The root has no owner yet at this point, so this stores the level without any
        // propagation.
        r = m_root->SetLevel(KIV_LOG_LEVEL_INFO);
    }
    if (r < 0) {
        return r;
    }
    m_root->SetOwner(this);
    m_initialized = true;
    return KIV_OK;
}

void KivBasLoggerTree::Release()
{
    // Every logger lets go of its appenders before the first one is deleted. Clearing the map then
    // drops the records, and the root, which top-level loggers name as parent, goes last.
    for (LoggerMap::Iterator it = m_loggers.Begin(); it != m_loggers.End(); ++it) {
        (*it).Value->logger->RemoveAllAppenders();
    }
    m_loggers.Clear();
    m_hasNamedLoggers.store(false, std::memory_order_release);
    delete m_root;
    m_root = nullptr;
    m_initialized = false;
}

int KivBasLoggerTree::FindLogger(const char* name, KivBasLogger*& out) const
{
    out = nullptr;
    KivBasStringBase<char> key;
    const int r = key.Assign(name);
    if (r < 0) {
        return r;
    }
    // The map is asked first; the root is not in it and is matched by name only when no entry is
    // found.
    const LoggerMap::ConstIterator found = m_loggers.Find(key);
    if (found != m_loggers.End()) {
        out = (*found).Value->logger;
    } else if (KivCompareStringNoCase(KivCodePageDefault, key.GetValue(), KivBasLogWords::RootName) == 0) {
        out = m_root;
    }
    return KIV_OK;
}

int KivBasLoggerTree::GetOrCreateLogger(const char* name, KivBasLogger*& out)
{
    int r = FindLogger(name, out);
    if (r < 0 || out != nullptr) {
        return r;
    }
    KivBasStringBase<char> key;
    r = key.Assign(name);
    KivBasStringList parts;
    if (r >= 0) {
        r = KivBasSplitString(key, ".", 1, parts, KIV_SPLIT_SKIP_EMPTY);
    }
    KivBasStringBase<char> ancestor;
    // Creates the ancestors from the top down. For "a.b.c" the parts are "a", "b" and "c", and the
    // loop asks for "a" and then "a.b"; the last part is left to the code below. Ancestors already
    // made stay in the tree if a later step fails.
    for (unsigned int k = 1; r >= 0 && parts.GetSize() >= 2 && k < parts.GetSize(); ++k) {
        if (k > 1) {
            r = ancestor.Append('.');
        }
        if (r >= 0) {
            r = ancestor.Append(parts[k - 1]);
        }
        KivBasLogger* created = nullptr;
        if (r >= 0) {
            r = GetOrCreateLogger(ancestor.GetValue(), created);
        }
    }
    if (r < 0) {
        return r;
    }
    KivBasLogger* logger = new (std::nothrow) KivBasLogger(m_options);
    if (logger == nullptr) {
        return KIV_E_OUT_OF_MEMORY;
    }
    r = logger->Initialize(name);
    if (r < 0) {
        delete logger;
        return r;
    }
    logger->SetOwner(this);
    KivBasSmartPointer<KivBasLoggerInfo> info;
    KivBasLoggerInfo* record = new (std::nothrow) KivBasLoggerInfo(logger);
    if (record == nullptr) {
        // No record owns the logger yet, so it must be deleted by hand here; after Attach the
        // record does it.
        delete logger;
        return KIV_E_OUT_OF_MEMORY;
    }
    r = info.Attach(record);  // deletes the record (and the logger) on failure
    if (r >= 0) {
        r = m_loggers.Insert(key, info);
    }
    if (r < 0) {
        return r;
    }
    // Pairs with the acquire load in HasNamedLoggers, which is read without the owner's lock.
    m_hasNamedLoggers.store(true, std::memory_order_release);
    KivBasLogger* parent = m_root;
    // The parent's name is everything before the last dot: for "net.http.client" the dot is at 8
    // and the name is "net.http". Without a dot the parent is the root.
    const unsigned int dot = key.FindRight('.');
    if (dot != KIV_STRING_NPOS) {
        KivBasStringBase<char> parentName;
        r = parentName.Assign(key.GetValue(), dot);
        KivBasSmartPointer<KivBasLoggerInfo>* parentInfo = r >= 0 ? m_loggers.FindValue(parentName) : nullptr;
        if (parentInfo != nullptr) {
            parent = (*parentInfo)->logger;
            r = (*parentInfo)->children.PushBack(logger);
        }
    }
    // Must come before SetLevel: without a parent the new additive logger would compute ALL
    // instead of its ancestor's level.
    logger->SetParent(parent);
    if (r >= 0) {
        r = logger->SetLevel(KIV_LOG_LEVEL_INFO);
    }
    if (r >= 0) {
        out = logger;
    }
    return r;
}

int KivBasLoggerTree::PropagateLevel(KivBasLogger* logger, int level)
{
    KivBasStringBase<char> key;
    int r = key.Assign(logger->GetName());
    if (r < 0) {
        return r;
    }
    KivBasSmartPointer<KivBasLoggerInfo>* info = m_loggers.FindValue(key);
    // The root has no record in the map, so a call for it ends here with success.
    if (info == nullptr || (*info)->logger != logger) {
        return KIV_OK;
    }
    const KivBasVector<KivBasLogger*>& children = (*info)->children;
    for (unsigned int i = 0; i < children.GetSize(); ++i) {
        // A non-additive child keeps its own level and shields everything below it. An additive
        // one recurses through SetLevel, which reads the level from the ancestors again, so the
        // new level must already be stored there.
        if (children[i]->IsAdditive()) {
            r = children[i]->SetLevel(level);
            if (r < 0) {
                return r;
            }
        }
    }
    return KIV_OK;
}

int KivBasLoggerTree::CloseAllAppenders()
{
    for (LoggerMap::Iterator it = m_loggers.Begin(); it != m_loggers.End(); ++it) {
        const int r = (*it).Value->logger->CloseAppenders();
        if (r < 0) {
            return r;
        }
    }
    return KIV_OK;
}

int KivBasLoggerTree::Reset()
{
    int r = m_root != nullptr ? m_root->SetLevel(KIV_LOG_LEVEL_INFO) : KIV_OK;
    if (r >= 0) {
        r = CloseAllAppenders();
    }
    for (LoggerMap::Iterator it = m_loggers.Begin(); r >= 0 && it != m_loggers.End(); ++it) {
        KivBasLogger* logger = (*it).Value->logger;
        // A logger that was non-additive holds ALL only briefly, until SetAdditive gives it the
        // inherited level; one already additive inherits in this call. The root was set first, so
        // a former ERROR on "a" ends as the root's INFO.
        r = logger->SetLevel(KIV_LOG_LEVEL_ALL);
        if (r >= 0) {
            r = logger->SetAdditive(true);
        }
    }
    return r;
}
