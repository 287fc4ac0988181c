// The edits of a passed or bounced mail before its final response: result
// headers of the virus and spam checks, subject tags and the certification
// part, mirrored to the milter's copy of the mail, then the edited mail
// written to its output file.
#include "tcpd/KivTcpDaemon.h"

#include "base/KivBasFormat.h"
#include "base/KivBasTimeFormat.h"
#include "base/server/KivBasSrvLockGuard.h"
#include "mime/HeaderValue.h"
#include "mime/TcpdMailEditor.h"

namespace {

using PoolGuard = detail::KivBasSrvLockGuard<KivBasSyncMutex>;

// The arguments must keep this order: three program numbers, engine version, one verdict word,
// score. A spam mail with score 80 gets a value ending in "; SPAM=YES; SCORE=80".
constexpr const char* kSpamHeaderFormat = "KIV %d.%d.%d with SpamCatcher %s for Linux/FreeBSD mailserver; %s; SCORE=%d";
// The last %s takes the status. The space after it keeps the status apart from the detection name
// that AddVirusHeader may append.
constexpr const char* kVirusHeaderFormat = "KIV %d.%d.%d for Linux/FreeBSD mailserver; Virus DB %s %s; %s ";
// The first %s is the lead text: certificationText for a mail that is not infected, an empty
// string when the infection list already stands in front. In the second case the line break that
// follows shows as a blank line between list and footer.
constexpr const char* kCertificationFormat =
    "%s\r\nChecked by KIV for Linux/FreeBSD mailserver.\r\nVersion: %d.%d.%d / Virus database: %s %s";
constexpr const char* kInfectionListHead = "Following viruses were found:\r\n";
constexpr const char* kDatabaseDateFormat = "%Y-%m-%d";
constexpr const char* kSubjectName = "Subject";

}  // namespace

// The texts of the edits: the program and virus-database versions.
struct KivTcpDaemon::MailVersions {
    // The numbers start at zero and the strings empty, so the formats still have something to
    // print when ReadMailVersions stops early.
    int major = 0;
    int minor = 0;
    int build = 0;
    KivBasStringBase<char> database;
    KivBasStringBase<char> databaseDate;
};

// The log texts of one subject tag.
struct KivTcpDaemon::SubjectTagTexts {
    // getFailed and setFailed are used as format strings with one unsigned argument, so each needs
    // exactly one %x conversion. The text in changed is printed through "%s" and needs none.
    const char* getFailed;
    const char* setFailed;
    const char* changed;
};

// Each query runs only if the one before it succeeded. When GetUboVersion fails, for example, the
// program numbers are already there and databaseDate stays empty. Failures are logged and not
// returned, so the edits go on with whatever was obtained.
void KivTcpDaemon::ReadMailVersions(MailVersions& versions)
{
    KivTimeStruct date;
    int result = GetProgramVersion(versions.major, versions.minor, versions.build);
    if (KIV_SUCCEEDED(result))
        result = GetUboVersion(versions.database);
    if (KIV_SUCCEEDED(result))
        result = GetUboDate(date);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_WARN, __LINE__,
                "Obtaining version info failed. Certification message may show incorrect info. Error code: 0x%x",
                static_cast<unsigned int>(result));
        // One of the queries failed, so date may be unset and must not be formatted.
        return;
    }
    result = KivFormatTimeStructure(date, kDatabaseDateFormat, versions.databaseDate);
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_WARN, __LINE__,
                "Formatting time failed. Certification message may show incorrect info. Error code: 0x%x",
                static_cast<unsigned int>(result));
}

// The caller gets its own string, filled under the lock, and can format it after the mutex is
// released while ProcessSpamVersion swaps in a newer text.
int KivTcpDaemon::ReadSpamEngineVersion(KivBasStringBase<char>& version)
{
    // The answer of a rule-version request replaces it under the pool mutex.
    const PoolGuard guard(mailPoolMutex, PoolGuard::MustAcquire);
    return version.Assign(spamEngineVersion);
}

// Mirrors one header edit to the MTA. A mail without a callback has no such copy and returns
// quietly. A callback that fails is logged and not reported to the caller, so the remaining edits
// still run.
void KivTcpDaemon::ChangeMailHeader(MailInfo& mail, const char* name, const KivBasStringBase<char>& value,
                                    const char* callbackText)
{
    if (mail.contentChangeCallback == nullptr)
        return;
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "%s", callbackText);
    // The MTA's copy gets the value the edited file holds.
    const std::string clean = CleanHeaderValue(value.GetValue());
    const int result = mail.contentChangeCallback->ChangeHeader(name, clean.c_str());
    if (KIV_FAILED(result))
        LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
}

// Puts the tag in front of the subject, in the editor first and in the MTA's copy second. A
// failure on the editor's side returns before the flag and the callback, so the MTA is not told of
// a tag the editor refused. No separator is added: the tag "[SPAM] " turns "Offer" into "[SPAM]
// Offer" only because it brings its own space.
void KivTcpDaemon::TagSubject(TcpdMailEditor& editor, MailInfo& mail, const KivBasStringBase<char>& tag,
                              const SubjectTagTexts& texts)
{
    KivBasStringBase<char> subject;
    int result = editor.GetHeader(kSubjectName, subject);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, texts.getFailed, static_cast<unsigned int>(result));
        return;
    }
    result = subject.Insert(0, tag);
    if (KIV_SUCCEEDED(result))
        result = editor.SetHeader(kSubjectName, subject.GetValue());
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, texts.setFailed, static_cast<unsigned int>(result));
        return;
    }
    mail.changes |= CHANGED_SUBJECT;
    ChangeMailHeader(mail, kSubjectName, subject, texts.changed);
}

void KivTcpDaemon::AddSpamEdits(TcpdMailEditor& editor, MailInfo& mail, const MailVersions& versions)
{
    // Tested before the channel state, so a failed check is still logged when the channel has
    // gone. Without a verdict the mail gets neither spam header nor spam or phishing tag.
    if (mail.spamCheckFailed) {
        LogText(KIV_LOG_LEVEL_WARN, __LINE__, "SpamCheck failed, no spam header added.");
        return;
    }
    if (!spamChannelConnected)
        return;
    // The score must exceed the threshold: with a threshold of 50, a score of 50 is no spam and 51
    // is.
    const bool spam = static_cast<unsigned int>(mail.spamScore) > static_cast<unsigned int>(spamThreshold);
    // The header needs both its switch and a name. The subject tags further down depend on
    // neither.
    if (spamHeaderEnabled && !spamHeaderName.IsEmpty()) {
        LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Adding spam header.");
        KivBasStringBase<char> engineVersion;
        int result = ReadSpamEngineVersion(engineVersion);
        // An empty text means that no version has been stored yet. The answer lands in
        // spamEngineVersion, not in this local copy, so it has to be read a second time after the
        // request. If it is still empty, the header simply shows no engine version.
        if (KIV_SUCCEEDED(result) && engineVersion.IsEmpty()) {
            // Its answer, when it comes in time, fills the version; the header
            // is written either way.
            static_cast<void>(RequestSpamRuleVersion());
            result = ReadSpamEngineVersion(engineVersion);
        }
        KivBasStringBase<char> value;
        // Phishing outranks spam in the verdict word: a phishing mail over the threshold shows
        // PHISHING=YES and not SPAM=YES, with its score printed as usual.
        if (KIV_SUCCEEDED(result))
            result = KivBasFormat(value, kSpamHeaderFormat, 0, versions.major, versions.minor, versions.build,
                                  engineVersion.GetValue(),
                                  mail.phishing ? "PHISHING=YES" : (spam ? "SPAM=YES" : "SPAM=NO"),
                                  static_cast<int>(mail.spamScore));
        if (KIV_FAILED(result)) {
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Antispam header string could not be created!! Error code: 0x%x.",
                    static_cast<unsigned int>(result));
        } else {
            result = editor.SetHeader(spamHeaderName.GetValue(), value.GetValue());
            if (KIV_FAILED(result))
                LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Setting antispam header failed! Error code: 0x%x.",
                        static_cast<unsigned int>(result));
            mail.changes |= CHANGED_SPAM_HEADER;
            ChangeMailHeader(mail, spamHeaderName.GetValue(), value,
                             "Calling milter callback: antispam header changed.");
        }
    }
    // At most one tag is set here, with the same precedence as in the header. A phishing mail is
    // tagged even when its score is below the threshold.
    if (mail.phishing)
        TagSubject(editor, mail, phishingSubjectTag,
                   {"Getting subject failed! Error code: 0x%x.", "Changing subject failed!! Error code: 0x%x.",
                    "Calling milter callback: Subject changed (phishing)."});
    else if (spam)
        TagSubject(editor, mail, spamSubjectTag,
                   {"Getting subject failed!! Error code: 0x%x.", "Changing subject failed!! Error code: 0x%x.",
                    "Calling milter callback: Subject changed (spam)."});
}

// Builds the value in two steps, first the versions and the status, then the name of the first
// detection. The caller has already checked that the header is enabled and has a name.
void KivTcpDaemon::AddVirusHeader(TcpdMailEditor& editor, MailInfo& mail, const MailVersions& versions)
{
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Adding KIV info header.");
    KivBasStringBase<char> value;
    int result = KivBasFormat(value, kVirusHeaderFormat, 0, versions.major, versions.minor, versions.build,
                              versions.database.GetValue(), versions.databaseDate.GetValue(),
                              mail.result == 0 ? "mail clean" : "mail infected; ");
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Antivirus header string could not be created!! Error code: 0x%x.",
                static_cast<unsigned int>(result));
        // Without a value there is nothing to set, so the flag and the callback are skipped as
        // well.
        return;
    }
    // The entries come from partial reports in ProcessScanInfection, in order of arrival. Only the
    // first is named here, while the certification lists them all. An infected mail without
    // entries keeps the status and shows no name.
    if (!mail.scanResults.IsEmpty()) {
        LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Scan result not empty.");
        const ScanResultPointer& first = mail.scanResults[0];
        if (first.Get() != nullptr) {
            result = value.Append(first->detectionName);
            if (KIV_FAILED(result))
                LogResult(KIV_LOG_LEVEL_ERROR, __LINE__, result);
            LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Added detection name %s into header.",
                    first->detectionName.GetValue());
        }
    }
    result = editor.SetHeader(virusHeaderName.GetValue(), value.GetValue());
    if (KIV_FAILED(result))
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Setting antivirus header failed! Error code: 0x%x.",
                static_cast<unsigned int>(result));
    mail.changes |= CHANGED_VIRUS_HEADER;
    ChangeMailHeader(mail, virusHeaderName.GetValue(), value, "Calling milter callback: antivirus changed.");
}

// Composes the whole text before the editor is touched. For an infected mail with one finding it
// reads: the list head, a line such as "a.exe - TestVirus", a blank line, then the footer.
// Otherwise it is certificationText followed by the footer.
void KivTcpDaemon::AddCertification(TcpdMailEditor& editor, MailInfo& mail, const MailVersions& versions)
{
    KivBasStringBase<char> text;
    int result = KIV_OK;
    const bool infected = mail.result == KIV_E_TCPD_INFECTED;
    if (infected) {
        // Errors while building the list are kept in variables of their own and only warn, so a
        // damaged list still gets its footer. Only result, set by the final formatting, can stop
        // the certification.
        const int appended = text.Assign(kInfectionListHead);
        if (KIV_FAILED(appended))
            LogText(KIV_LOG_LEVEL_WARN, __LINE__,
                    "Assigning to string failed. Certification message may be corrupted. Error code: 0x%x",
                    static_cast<unsigned int>(appended));
        for (unsigned int i = 0; i < mail.scanResults.GetSize(); ++i) {
            const ScanResultPointer& entry = mail.scanResults[i];
            if (entry.Get() == nullptr)
                continue;
            const int listed = KivBasAppendFormat(text, "%s - %s\r\n", 0, entry->objectName.GetValue(),
                                                  entry->detectionName.GetValue());
            if (KIV_FAILED(listed))
                LogText(KIV_LOG_LEVEL_WARN, __LINE__,
                        "Assigning to string failed. Certification message may be corrupted. Error code: 0x%x",
                        static_cast<unsigned int>(listed));
        }
        result = KivBasAppendFormat(text, kCertificationFormat, 0, "", versions.major, versions.minor,
                                    versions.build, versions.database.GetValue(), versions.databaseDate.GetValue());
    } else {
        result = KivBasFormat(text, kCertificationFormat, 0, certificationText.GetValue(), versions.major,
                              versions.minor, versions.build, versions.database.GetValue(),
                              versions.databaseDate.GetValue());
    }
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Creating mime certification message failed. Error code: 0x%x",
                static_cast<unsigned int>(result));
        return;
    }
    result = editor.AddCertification(text);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Mime certification failed. Error code: 0x%x",
                static_cast<unsigned int>(result));
        return;
    }
    // Set only once the part has been added. For a milter mail this bit decides whether ModifyMail
    // writes the output file.
    mail.changes |= CHANGED_BODY;
}

// Has to match the conditions of the steps in ModifyMail: an edit added there but not here would
// be skipped for milter mails. Answering true without need costs only a load of the mail.
bool KivTcpDaemon::HasEditsFor(const MailInfo& mail) const
{
    // The spam step runs (and reports a failed check) whenever it has a verdict
    // or a failure to tell; the rest follow the settings and the virus result.
    return mail.spamCheckFailed || spamChannelConnected || (virusHeaderEnabled && !virusHeaderName.IsEmpty()) ||
           (mail.result == KIV_E_TCPD_INFECTED && !virusSubjectTag.IsEmpty()) || certificationEnabled;
}

// Applies the edits in a fixed order and then saves. Failures of single edits are logged by the
// helpers and do not change the return value; errors come from the lookup, the copy or the save.
// The verdict fields are read without mailPoolMutex, so the call belongs after the checks have
// closed, when the result handlers no longer write them.
int KivTcpDaemon::ModifyMail(unsigned int id)
{
    const Trace trace(typedLogger, "ModifyMail", __LINE__);
    MailPointer record;
    int result = FindMail(id, record);
    if (KIV_FAILED(result))
        return result;
    MailInfo& mail = *record;
    // The MTA takes a milter mail's header changes through the callback and
    // its body only from a rewritten output file: with nothing to edit, the
    // mail it holds is the result already.
    if (mail.inputKind == MILTER && !HasEditsFor(mail)) {
        LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Mail %s needs no edits.", mail.inFile.GetValue());
        return KIV_OK;
    }
    TcpdMailEditor editor;
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Opening mail %s", mail.inFile.GetValue());
    result = editor.Load(mail.inFile);
    if (KIV_FAILED(result)) {
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Mail could be not opened for parsing! Error code: 0x%x.",
                static_cast<unsigned int>(result));
        // A mail that cannot be parsed goes on as it came, without headers, tags or certification.
        // The copy's result replaces the load error, so the caller sees success when the copy
        // worked.
        result = TcpdMailEditor::CopyUnchanged(mail.inFile, mail.outFile);
        if (KIV_FAILED(result))
            LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Copying mail failed! Error code: 0x%x.",
                    static_cast<unsigned int>(result));
        return result;
    }
    MailVersions versions;
    // Read once for all steps, so both headers and the certification show the same versions.
    ReadMailVersions(versions);
    AddSpamEdits(editor, mail, versions);
    if (virusHeaderEnabled && !virusHeaderName.IsEmpty())
        AddVirusHeader(editor, mail, versions);
    // Runs after the spam step, so its tag ends up in front: "Hello" with both tags becomes
    // "[VIRUS] [SPAM] Hello".
    if (mail.result == KIV_E_TCPD_INFECTED && !virusSubjectTag.IsEmpty()) {
        LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Changing Subject (virus).");
        TagSubject(editor, mail, virusSubjectTag,
                   {"Getting subject failed! Error code: 0x%x.", "Changing subject failed!! Error code: 0x%x.",
                    "Calling milter callback: Subject changed (virus)."});
    }
    if (certificationEnabled)
        AddCertification(editor, mail, versions);
    // Header edits reached the MTA already; only a new body is read from the file.
    if (mail.inputKind == MILTER && (mail.changes & CHANGED_BODY) == 0)
        return KIV_OK;
    LogText(KIV_LOG_LEVEL_DEBUG, __LINE__, "Saving mail %s", mail.outFile.GetValue());
    result = editor.Save(mail.outFile);
    if (KIV_FAILED(result)) {
        // A cut-off file must not be passed on as the mail.
        LogText(KIV_LOG_LEVEL_ERROR, __LINE__, "Saving parsed mail failed! Error code: 0x%x.",
                static_cast<unsigned int>(result));
        return result;
    }
    return KIV_OK;
}
