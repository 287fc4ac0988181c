// One mail scored by the engine: wraps one message object of the scoring
// library and keeps the score, phishing flag and texts of its last mail.
#pragma once

#include "aspam/engine/MailProcessor.h"
#include "base/KivBasStringBase.h"

class ProcessorMailShell;

// Reads at most KIV_ASPAM_FILE_LIMIT bytes of a file into bytes; 0, or the
// code made from the system error (KIV_E_FILE_NOT_FOUND for a missing file).
int KivAspamReadMailFile(const char* path, KivBasStringBase<char>& bytes);

class COneMailProcessor final : public OneMailProcessor {
public:
    // The shell must outlive the processor.
    COneMailProcessor(ProcessorMailShell* shell, MPLogCallback* logCallback);
    ~COneMailProcessor() override;
    COneMailProcessor(const COneMailProcessor&) = delete;
    COneMailProcessor& operator=(const COneMailProcessor&) = delete;

    void Release() override;
    bool Init() override;
    // Init, then the envelope and the address when they are not empty.
    bool Init(const char* envelope, const char* address);
    bool ProcessFile(const char* path) override;
    bool ProcessStream(IStream* stream) override;
    bool ProcessBuffer(const char* bytes, unsigned long length) override;
    int GetLastSpamScore() override { return m_lastScore; }
    const char* GetSpamInfo() override { return m_spamInfo.GetValue(); }
    const char* GetSpamExplanation() override { return m_spamExplanation.GetValue(); }
    bool WasPhishingAttempt() override { return m_phishing; }
    bool SetSmtpEnvelope(const char* envelope) override;
    bool SetSmtpIPaddr(const char* address) override;
    unsigned int GetLastError() override { return m_lastError; }
    const char* GetLastErrorString() override;

    // Hands the texts of the last mail over to the shell's fields.
    void MoveResults(KivBasStringBase<char>& info, KivBasStringBase<char>& explanation);

private:
    void Log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void ReadInfo(const char* item, KivBasStringBase<char>& text);
    void DestroyMessage();

    void* m_message = nullptr;
    MPLogCallback* m_logCallback;
    ProcessorMailShell* m_shell;
    int m_lastScore = 0;
    KivBasStringBase<char> m_spamInfo;
    KivBasStringBase<char> m_spamExplanation;
    bool m_phishing = false;
    unsigned int m_lastError = 0;
    KivBasStringBase<char> m_errorText;
};
