// Scoring one mail through the scoring library, and the engine's own scoring
// and training operations built on it.
#include "aspam/engine/COneMailProcessor.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>

#include "aspam/engine/KivAspamErrorText.h"
#include "aspam/engine/ProcessorMailShell.h"
#include "base/KivBasResult.h"
#include "base/KivException.h"

namespace {

// Bytes of the buffer the phishing status is read into.
constexpr int kPhishingStatusSize = 20;

}  // namespace

// Returns the whole file in bytes, or only its first KIV_ASPAM_FILE_LIMIT bytes when it is longer;
// the cut is not reported. An empty file gives an empty buffer, not an error.
int KivAspamReadMailFile(const char* path, KivBasStringBase<char>& bytes)
{
    const int fd = path != nullptr ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        // A null path never reaches open, so errno says nothing about it; ENOENT makes it look
        // like a missing file.
        return KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, path != nullptr ? errno : ENOENT);
    }
    // The buffer starts at the full limit and is trimmed to the bytes read at the end. If it
    // cannot grow, the loop is skipped but the descriptor is still closed.
    int r = bytes.ResizeElements(KIV_ASPAM_FILE_LIMIT);
    unsigned int count = 0;
    while (r >= 0 && count < KIV_ASPAM_FILE_LIMIT) {
        // One read may return less than asked, so each pass appends at count until end of file or
        // the limit.
        const ssize_t got = read(fd, bytes.GetBuffer(KIV_STRING_NPOS) + count, KIV_ASPAM_FILE_LIMIT - count);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            // The code is taken from errno here, before close can change it.
            r = KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR);
        } else if (got == 0) {
            break;
        } else {
            count += static_cast<unsigned int>(got);
        }
    }
    close(fd);
    return r < 0 ? r : bytes.ResizeElements(count);
}

COneMailProcessor::COneMailProcessor(ProcessorMailShell* shell, MPLogCallback* logCallback)
    : m_logCallback(logCallback), m_shell(shell)
{
}

COneMailProcessor::~COneMailProcessor() { DestroyMessage(); }

// Clearing the pointer lets Init and the destructor both call this without ending a message twice.
void COneMailProcessor::DestroyMessage()
{
    if (m_message != nullptr) {
        ProcessorMailShell::msgDestructor(m_message);
        m_message = nullptr;
    }
}

// Only for processors made with new, as CreateOneMailProcessor does; the shell's own scoring calls
// keep theirs on the stack and must not call this.
void COneMailProcessor::Release() { delete this; }

void COneMailProcessor::Log(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    KivAspamLogV(m_logCallback, level, format, arguments);
    va_end(arguments);
}

const char* COneMailProcessor::GetLastErrorString() { return KivAspamErrorText(m_lastError, m_errorText); }

bool COneMailProcessor::Init()
{
    // A repeated Init starts with a fresh message, so an envelope or address set on the old one
    // has to be set again.
    DestroyMessage();
    void* engine = m_shell->GetEngineHandle();
    // An engine that never started has no handle the library could take.
    m_message = engine != nullptr ? ProcessorMailShell::msgConstructor(engine) : nullptr;
    if (m_message == nullptr) {
        m_lastError = static_cast<unsigned int>(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOMEM));
        return false;
    }
    return true;
}

bool COneMailProcessor::Init(const char* envelope, const char* address)
{
    if (!Init()) {
        return false;
    }
    // Results of the two setters are not checked: a refused envelope or address does not stop the
    // mail from being scored, and ProcessBuffer later replaces the last error.
    if (envelope != nullptr && *envelope != '\0') {
        SetSmtpEnvelope(envelope);
    }
    if (address != nullptr && *address != '\0') {
        SetSmtpIPaddr(address);
    }
    return true;
}

bool COneMailProcessor::SetSmtpEnvelope(const char* envelope)
{
    // Without a message the call fails and leaves the last error as it was, so the reason of a
    // failed Init stays readable. A null envelope counts as success and changes nothing.
    if (m_message == nullptr) {
        return false;
    }
    if (envelope == nullptr) {
        return true;
    }
    const int r = ProcessorMailShell::msgSetSmtpEnvelope(m_message, envelope);
    m_lastError = static_cast<unsigned int>(r);
    return r == 0;
}

bool COneMailProcessor::SetSmtpIPaddr(const char* address)
{
    if (m_message == nullptr) {
        return false;
    }
    if (address == nullptr) {
        return true;
    }
    const int r = ProcessorMailShell::msgSetSmtpIpaddr(m_message, address);
    m_lastError = static_cast<unsigned int>(r);
    return r == 0;
}

bool COneMailProcessor::ProcessFile(const char* path)
{
    KivBasStringBase<char> bytes;
    const int r = KivAspamReadMailFile(path, bytes);
    if (r < 0) {
        m_lastError = static_cast<unsigned int>(r);
        return false;
    }
    return ProcessBuffer(bytes.GetValue(), bytes.GetSizeInElements());
}

bool COneMailProcessor::ProcessStream(IStream*)
{
    m_lastError = static_cast<unsigned int>(KIV_E_NOT_SUPPORTED);
    return false;
}

// Asks twice, following the library's size protocol: first for the size, then for the text. A
// failed or empty answer leaves text empty.
void COneMailProcessor::ReadInfo(const char* item, KivBasStringBase<char>& text)
{
    char scratch[1];
    int size = 0;
    ProcessorMailShell::msgGetExtraInfo(m_message, item, scratch, &size);
    // The size counts the terminator: a text of 11 characters is reported as 12 and needs 11
    // elements. A size of 0 or 1 means there is no text.
    if (size <= 1 || text.ResizeElements(static_cast<unsigned int>(size - 1)) < 0) {
        text.Clear();
        return;
    }
    ProcessorMailShell::msgGetExtraInfo(m_message, item, text.GetBuffer(KIV_STRING_NPOS), &size);
    // Trims to the first terminator, in case the second answer is shorter than the first one
    // announced.
    text.ResizeElements(static_cast<unsigned int>(strnlen(text.GetValue(), text.GetSizeInElements())));
}

bool COneMailProcessor::ProcessBuffer(const char* bytes, unsigned long length)
{
    if (m_message == nullptr) {
        return false;
    }
    m_shell->CheckWDFlags();
    // Flag and texts are reset before scoring, so a mail that fails does not show those of the
    // mail before it.
    m_phishing = false;
    m_spamInfo.Clear();
    m_spamExplanation.Clear();
    int r = ProcessorMailShell::msgComputeScore(m_message, bytes, length, &m_lastScore);
    // A network error does not fail the mail: it is turned into success, and the score the call
    // left in m_lastScore is used.
    if (r == KIV_SC_NETWORK_ERROR) {
        r = 0;
    }
    m_lastError = static_cast<unsigned int>(r);
    if (r != 0) {
        Log(KIV_MP_LOG_ERROR, "computing score failed. [%d]", r);
        return false;
    }
    ReadInfo("scoring_summary", m_spamInfo);
    ReadInfo("scoring_explanation", m_spamExplanation);
    char status[kPhishingStatusSize] = {};
    int size = kPhishingStatusSize;
    // Only the exact text "yes" sets the flag; a failed query or another answer leaves it false.
    // The last byte is forced to zero so that strcmp stops inside the buffer.
    if (ProcessorMailShell::msgGetExtraInfo(m_message, "phishing_status", status, &size) == 0) {
        status[kPhishingStatusSize - 1] = '\0';
        m_phishing = strcmp(status, "yes") == 0;
    }
    return true;
}

// Swapping avoids copying the texts; the processor is left with the caller's former ones.
void COneMailProcessor::MoveResults(KivBasStringBase<char>& info, KivBasStringBase<char>& explanation)
{
    info.Swap(m_spamInfo);
    explanation.Swap(m_spamExplanation);
}

bool ProcessorMailShell::CreateOneMailProcessor(OneMailProcessor*& processor)
{
    COneMailProcessor* created = new (std::nothrow) COneMailProcessor(this, m_logCallback);
    // Set before Init runs, so when Init fails the caller gets false together with a live
    // processor: it holds the reason in its own last error and still has to be released.
    processor = created;
    if (created == nullptr) {
        m_lastError = static_cast<unsigned int>(KIV_E_OUT_OF_MEMORY);
        return false;
    }
    return created->Init();
}

void ProcessorMailShell::SetSmtpEnvelope(const char* envelope)
{
    // If the new envelope cannot be stored, the old one is dropped too, so it is not applied to a
    // later mail.
    if (m_smtpEnvelope.GetInternalString().Assign(envelope) < 0) {
        m_smtpEnvelope.Clear();
    }
}

void ProcessorMailShell::SetSmtpIPaddr(const char* address)
{
    if (m_smtpIpAddress.GetInternalString().Assign(address) < 0) {
        m_smtpIpAddress.Clear();
    }
}

// Copies the outcome of a temporary processor into the shell. On failure only the error is taken
// over; the score, texts and phishing flag of the last successful mail remain.
bool ProcessorMailShell::KeepResults(COneMailProcessor& processor, bool scored)
{
    if (!scored) {
        m_lastError = processor.GetLastError();
        return false;
    }
    processor.MoveResults(m_spamInfo.GetInternalString(), m_spamExplanation.GetInternalString());
    m_lastScore = processor.GetLastSpamScore();
    m_phishing = processor.WasPhishingAttempt();
    return true;
}

bool ProcessorMailShell::ProcessFile(const char* path)
{
    COneMailProcessor processor(this, m_logCallback);
    // The stored envelope and address are applied here; ProcessBuffer and ProcessStream initialise
    // without them. The && keeps the mail from being read when Init failed.
    return KeepResults(processor, processor.Init(m_smtpEnvelope.GetValue(), m_smtpIpAddress.GetValue()) &&
                                      processor.ProcessFile(path));
}

bool ProcessorMailShell::ProcessBuffer(const char* bytes, unsigned long length)
{
    COneMailProcessor processor(this, m_logCallback);
    return KeepResults(processor, processor.Init() && processor.ProcessBuffer(bytes, length));
}

bool ProcessorMailShell::ProcessStream(IStream* stream)
{
    COneMailProcessor processor(this, m_logCallback);
    return KeepResults(processor, processor.Init() && processor.ProcessStream(stream));
}

bool ProcessorMailShell::TrainFile(const char* path, bool isSpam, bool passOn)
{
    KivBasStringBase<char> bytes;
    const int r = KivAspamReadMailFile(path, bytes);
    if (r < 0) {
        m_lastError = static_cast<unsigned int>(r);
        return false;
    }
    return TrainBuffer(bytes.GetValue(), bytes.GetSizeInElements(), isSpam, passOn);
}

bool ProcessorMailShell::TrainStream(IStream*, bool, bool)
{
    m_lastError = static_cast<unsigned int>(KIV_E_NOT_SUPPORTED);
    return false;
}

// Adds one mail with score 200 for spam or -200 for wanted mail. Outside training mode, six
// options are changed for the call and put back afterwards.
bool ProcessorMailShell::TrainBuffer(const char* bytes, unsigned long length, bool isSpam, bool passOn)
{
    if (!HasEngine()) {
        return false;
    }
    // Training never overlaps option loading or another training call.
    KivAspamMutexHolder hold(m_optionMutex);
    static const char* const kLists[] = {"rbl_list", "dnsbl_list", "livefeed"};
    bool rbl = false;
    bool words = false;
    bool history = false;
    KivStringBase<char> saved[3];
    int r = 0;
    try {
        if (!m_trainingMode) {
            // Each call stores the former value through its last argument. With enable_rbl_check
            // on, rbl becomes true, the check is off while the message is added, and the later
            // call turns it on again.
            SetBoolConfigValue("enable_rbl_check", false, &rbl);
            SetBoolConfigValue("enable_word_training", true, &words);
            SetBoolConfigValue("use_score_history", true, &history);
            for (unsigned int i = 0; i < 3; ++i) {
                SetConfigValue(kLists[i], "", saved[i]);
            }
            // The changed options are reloaded before the message is added, and the restored ones
            // again afterwards.
            ReloadOptions();
        }
        r = engineAddMessage(m_engine, isSpam ? KIV_SC_BLACK_SCORE : KIV_SC_WHITE_SCORE, bytes, length, passOn ? 1 : 0);
        // A refused message is only logged here, so that the options below are still restored; r
        // keeps the code for the last error.
        if (r != 0) {
            Log(KIV_MP_LOG_ERROR, "Adding message failed. [%d]", r);
        }
        if (!m_trainingMode) {
            SetBoolConfigValue("enable_rbl_check", rbl, nullptr);
            SetBoolConfigValue("enable_word_training", words, nullptr);
            SetBoolConfigValue("use_score_history", history, nullptr);
            for (unsigned int i = 0; i < 3; ++i) {
                SetConfigValue(kLists[i], saved[i].GetValue());
            }
            ReloadOptions();
        }
    } catch (const KivException& e) {
        // The exception ends here and its code becomes the last error, so callers see false.
        r = e.GetCode();
    }
    m_lastError = static_cast<unsigned int>(r);
    return r == 0;
}
