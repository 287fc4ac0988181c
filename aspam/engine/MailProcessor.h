// The interfaces of the anti-spam engine as its callers see them: the engine
// (MailProcessor2, served for KIV_IID_ANTISPAM_ENGINE), the one-mail processor
// and the callbacks the caller implements. Slot order is fixed: callers are
// built against it.
#pragma once

class IStream;

// Engine log levels; the engine writes no other.
constexpr int KIV_MP_LOG_INFO = 0;
constexpr int KIV_MP_LOG_ERROR = 2;
constexpr int KIV_MP_LOG_DEBUG = 3;

class MPLogCallback {
public:
    virtual ~MPLogCallback() = default;
    virtual bool IsLevelEnabled(int level) = 0;
    virtual void Log(int level, const char* text) = 0;
};

class MPDownloadCallback {
public:
    virtual ~MPDownloadCallback() = default;
    // False asks the engine to stop the rules download.
    virtual bool OnDownloadProgress(const char* fileName, int done, int total) = 0;
};

// Operations that return bool give true for success and leave the reason of
// a failure in the last error. Texts returned belong to the object and stay
// valid until its next operation.
class MailProcessor {
public:
    virtual ~MailProcessor() = default;
    virtual void Release() = 0;
    virtual void SetLogCallback(MPLogCallback* callback) = 0;
    virtual void SetServerMode(bool on) = 0;
    virtual bool Init(bool verbose, bool configOnly, bool trainingMode) = 0;
    virtual bool ProcessFile(const char* path) = 0;
    virtual bool ProcessStream(IStream* stream) = 0;
    virtual bool ProcessBuffer(const char* bytes, unsigned long length) = 0;
    virtual int GetLastSpamScore() = 0;
    virtual const char* GetSpamInfo() = 0;
    virtual const char* GetSpamExplanation() = 0;
    virtual bool WasPhishingAttempt() = 0;
    virtual bool TrainFile(const char* path, bool isSpam, bool passOn) = 0;
    virtual bool TrainStream(IStream* stream, bool isSpam, bool passOn) = 0;
    virtual bool TrainBuffer(const char* bytes, unsigned long length, bool isSpam, bool passOn) = 0;
    virtual bool AddAddressToList(const char* address, bool black) = 0;
    virtual bool RemoveAddressFromList(const char* address) = 0;
    virtual bool SaveAddressList() = 0;
    virtual const char* GetName() const = 0;
    virtual const char* GetVersion() const = 0;
    virtual bool UpdateRules() = 0;
    virtual bool GetLastRuleUpdateTime(int& seconds) = 0;
    virtual bool ReloadRules() = 0;
    virtual bool ReloadOptions() = 0;
    virtual bool SetProxy(const char* host, unsigned int port, const char* user, const char* password) = 0;
    virtual void SetSmtpEnvelope(const char* envelope) = 0;
    virtual void SetSmtpIPaddr(const char* address) = 0;
    virtual unsigned int GetLastError() = 0;
    virtual const char* GetLastErrorString() = 0;
};

class OneMailProcessor;

class MailProcessor2 : public MailProcessor {
public:
    virtual bool CreateOneMailProcessor(OneMailProcessor*& processor) = 0;
    virtual bool SetDownloadCallback(MPDownloadCallback* callback) = 0;
};

// Used by one thread at a time; several score at once on different threads.
class OneMailProcessor {
public:
    virtual ~OneMailProcessor() = default;
    virtual void Release() = 0;
    virtual bool Init() = 0;
    virtual bool ProcessFile(const char* path) = 0;
    virtual bool ProcessStream(IStream* stream) = 0;
    virtual bool ProcessBuffer(const char* bytes, unsigned long length) = 0;
    virtual int GetLastSpamScore() = 0;
    virtual const char* GetSpamInfo() = 0;
    virtual const char* GetSpamExplanation() = 0;
    virtual bool WasPhishingAttempt() = 0;
    virtual bool SetSmtpEnvelope(const char* envelope) = 0;
    virtual bool SetSmtpIPaddr(const char* address) = 0;
    virtual unsigned int GetLastError() = 0;
    virtual const char* GetLastErrorString() = 0;
};
