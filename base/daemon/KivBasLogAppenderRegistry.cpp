// The registry of appenders by name: lookups, creation through a factory,
// saving every appender as a section, and release (all closed before any goes).
#include "base/daemon/KivBasLogAppenderRegistry.h"

// Maps names to appenders and owns what it maps. GetOrCreateAppender looks a name up and falls
// back to the factory, and from a successful insert on the registry is the one that deletes the
// appender. Callers get plain pointers, which are valid until ReleaseAllAppenders runs, at the
// latest in the destructor.
int KivBasLogAppenderRegistry::FindAppender(const char* name, KivBasLogAppender*& out) const
{
    out = nullptr;
    KivBasStringBase<char> key;
    const int r = key.Assign(name);
    if (r < 0) {
        return r;
    }
    const AppenderMap::ConstIterator found = m_appenders.Find(key);
    if (found == m_appenders.End()) {
        return KIV_E_LOG_APPENDER_NOT_FOUND;
    }
    out = (*found).Value;
    return KIV_OK;
}

int KivBasLogAppenderRegistry::GetOrCreateAppender(const char* name, KivBasLogAppenderFactory& factory,
                                                   KivBasLogAppender*& out)
{
    if (FindAppender(name, out) >= 0) {
        return KIV_OK;
    }
    KivBasStringBase<char> key;
    int r = key.Assign(name);
    if (r >= 0) {
        r = factory.Create(out, name);
    }
    if (r >= 0) {
        r = m_appenders.Insert(key, out);
        if (r < 0) {
            // The map did not take the appender, so nobody else would free it.
            delete out;
        }
    }
    if (r < 0) {
        out = nullptr;
    }
    return r;
}

int KivBasLogAppenderRegistry::SaveAllAppenders(KivBasIniFile& file) const
{
    for (AppenderMap::ConstIterator it = m_appenders.Begin(); it != m_appenders.End(); ++it) {
        KivBasIniFileSectionPointer section;
        // The section starts without a name; the appender's SaveConfiguration sets it before the
        // section is added to the file.
        int r = KivBasIniFileSection::Create(section, nullptr);
        if (r >= 0) {
            r = (*it).Value->SaveConfigurationLocked(*section);
        }
        if (r >= 0) {
            r = file.AddSection(section);
        }
        if (r < 0) {
            return r;
        }
    }
    return KIV_OK;
}

void KivBasLogAppenderRegistry::ReleaseAllAppenders()
{
    // Detach has to come before the delete: a base class destructor can no longer reach the
    // derived Close.
    for (AppenderMap::Iterator it = m_appenders.Begin(); it != m_appenders.End(); ++it) {
        (*it).Value->Detach();
    }
    for (AppenderMap::Iterator it = m_appenders.Begin(); it != m_appenders.End(); ++it) {
        delete (*it).Value;
    }
    m_appenders.Clear();
}
