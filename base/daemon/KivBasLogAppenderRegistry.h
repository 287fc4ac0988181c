// Appender factories by type and the log manager's registry of appenders by
// name, which owns them: find, create on first use, save and release.
#pragma once

#include <new>

#include "base/KivBasMap.h"
#include "base/daemon/KivBasLogAppender.h"

// No appender of that name is registered.
constexpr int KIV_E_LOG_APPENDER_NOT_FOUND = detail::KivOwn(0xE001001Bu);

class KivBasLogAppenderFactory {
public:
    virtual ~KivBasLogAppenderFactory() = default;
    // A new appender initialised with the name, owned by the caller; out is
    // null on failure.
    virtual int Create(KivBasLogAppender*& out, const char* name) = 0;
};

template <class T>
class KivBasLogAppenderSimpleFactory : public KivBasLogAppenderFactory {
public:
    int Create(KivBasLogAppender*& out, const char* name) override
    {
        out = nullptr;
        T* appender = new (std::nothrow) T;
        if (appender == nullptr) {
            return KIV_E_OUT_OF_MEMORY;
        }
        const int r = Prepare(*appender, name);
        if (r < 0) {
            delete appender;
            return r;
        }
        out = appender;
        return KIV_OK;
    }

protected:
    virtual int Prepare(T& appender, const char* name) { return appender.Initialize(name); }
};

// Gives each file appender it creates the folder for relative file names.
template <class T>
class KivBasLogAppenderSimpleFileFactory : public KivBasLogAppenderSimpleFactory<T> {
public:
    int SetFolder(const char* folder) { return m_folder.Assign(folder); }

protected:
    int Prepare(T& appender, const char* name) override
    {
        const int r = appender.Initialize(name);
        return r < 0 ? r : appender.SetFolder(m_folder.GetValue());
    }

private:
    KivBasStringBase<char> m_folder;
};

class KivBasLogAppenderRegistry {
public:
    using AppenderMap = KivBasMap<KivBasStringBase<char>, KivBasLogAppender*>;

    KivBasLogAppenderRegistry() = default;
    ~KivBasLogAppenderRegistry() { ReleaseAllAppenders(); }
    KivBasLogAppenderRegistry(const KivBasLogAppenderRegistry&) = delete;
    KivBasLogAppenderRegistry& operator=(const KivBasLogAppenderRegistry&) = delete;

    // KIV_E_LOG_APPENDER_NOT_FOUND (out null) when none has the exact name.
    int FindAppender(const char* name, KivBasLogAppender*& out) const;
    // The registered appender, or a new one from the factory, registered.
    int GetOrCreateAppender(const char* name, KivBasLogAppenderFactory& factory, KivBasLogAppender*& out);
    // One new section per appender, in name order.
    int SaveAllAppenders(KivBasIniFile& file) const;
    // Closes every appender (footers written), then destroys them all.
    void ReleaseAllAppenders();
    const AppenderMap& GetAppenders() const { return m_appenders; }

private:
    AppenderMap m_appenders;
};
