// The daemon's configuration read against the configuration stand-in module,
// with the values written to a temporary installation's cfg folder: what is
// stored, normalised, skipped and refused, and what is logged on the way.
#include "tcpd/KivTcpDaemon.h"
#include "tcpd/KivTcpDaemonPorts.h"

#include "support/KivTestChild.h"
#include "support/KivTestLogger.h"
#include "support/KivTestTempFolder.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using kivtest::LogRecord;
using kivtest::TestLogger;

// A daemon whose configuration is read on its own, with its members open to
// the checks.
class ConfigurationDaemon : public KivTcpDaemon {
public:
    // The messages of the read go to the given logger, which RunCase queries once Read has
    // returned.
    explicit ConfigurationDaemon(KivBasLoggerBase* messages) { logger = messages; }

    // Asks the object factory for the configuration manager, stores it in configManager and only
    // then calls ReadConfiguration. A factory failure is returned as it is, so a case that expects
    // KIV_OK also shows that the module was found.
    int Read()
    {
        void* object = nullptr;
        const int result = objectFactory.GetKivObject(KIV_IID_CONFIGURATION_1, &object);
        if (KIV_FAILED(result))
            return result;
        // The factory hands back a void pointer, so the cast has to name the interface that
        // belongs to the requested ID; the compiler cannot check the match.
        configManager = static_cast<IKivConfigManager*>(object);
        return ReadConfiguration();
    }

    using KivTcpDaemon::excludedRecipients;
    using KivTcpDaemon::milterCheckTimeout;
    using KivTcpDaemon::milterSocket;
    using KivTcpDaemon::scanPortCheckTimeout;
    using KivTcpDaemon::scanPorts;
    using KivTcpDaemon::smtpCheckTimeout;
    using KivTcpDaemon::smtpPorts;
    using KivTcpDaemon::spamEnabled;
    using KivTcpDaemon::spamHeaderEnabled;
    using KivTcpDaemon::virusHeaderEnabled;
    using KivTcpDaemon::fileCheckTimeout;
    using KivTcpDaemon::certificationText;
};

using Values = std::map<unsigned int, std::string>;

// One value line of the stand-in's files.
std::string Line(unsigned int key, const char* kind, const std::string& value)
{
    // The fixed part takes 21 characters plus the kind, so "string" needs 27 and the terminator.
    // Key 0x09942554 with kind "int" and value "25" becomes 09942554, 1, int, v09942554 and 25,
    // separated by tabs.
    char head[64];
    std::snprintf(head, sizeof(head), "%08x\t1\t%s\tv%08x", key, kind, key);
    // A list without entries ends after the name field, while an empty string keeps its tab and so
    // has an empty value. The entries of a list are separated by tabs inside the value:
    // "25\t\t0x1A" holds three, the middle one empty.
    return std::string(head) + (value.empty() && std::string(kind) == "list" ? "" : "\t" + value);
}

// A valid configuration with the milter on and every other service off.
Values DaemonRoot()
{
    Values values;
    // The rows carry no port list and no exclude list. A case that switches on a service needing
    // one must add it, or it tests what happens when the list is absent.
    const struct {
        unsigned int key;
        const char* kind;
        const char* value;
    } rows[] = {
        {0xF293C63D, "bool", "no"},      {0xAF241238, "string", "127.0.0.1"}, {0x69C281F2, "string", "127.0.0.1"},
        {0x09942554, "int", "25"},       {0xDC3805B4, "int", "0"},            {0x2B22DDB9, "int", "4096"},
        {0xC0A49A25, "int", "10"},       {0x6111B48F, "int", "20"},           {0x232B082B, "int", "1000"},
        {0x12ECD4EE, "bool", "no"},      {0x098DFA14, "bool", "no"},          {0xA2126E92, "string", ""},
        {0x4F5B00EB, "string", "127.0.0.1"}, {0xD490502C, "int", "10"},       {0x5487F293, "int", "20"},
        {0xC3541AF8, "int", "1000"},     {0xB38146D4, "bool", "yes"},         {0x1E132A33, "string", "local:/tmp/m"},
        {0xFDA335DB, "int", "7"},        {0x623988C2, "int", "1000"},         {0xD4D8F062, "int", "3000"},
        {0x026D3B04, "string", "[VIRUS]"}, {0xEC2D71F2, "bool", "no"},        {0xE910C18D, "string", "X-Virus"},
        {0x0BF9A07B, "bool", "no"},      {0x0B75EF35, "int", "50"},           {0xDA416E6D, "int", "3000"},
        {0xEAB8A2FC, "string", "[SPAM]"}, {0x02A442A3, "string", "[PHISH]"},  {0x01C0447A, "bool", "no"},
        {0x5A9E6E3A, "string", "X-Spam"}, {0x00992FC8, "bool", "no"},         {0x4355E116, "string", "Checked"},
        {0x1A1B8E73, "int", "0"},        {0x2F120E11, "string", ""},          {0x9ADE210A, "int", "0"},
        {0x623F491C, "string", ""},      {0x7B0A04A9, "int", "0"},            {0x0FB1AC17, "string", ""},
        {0x67432E73, "bool", "no"},
    };
    // Keyed by number, a line can later be replaced or erased by RunCase without searching the
    // text.
    for (const auto& row : rows)
        values[row.key] = Line(row.key, row.kind, row.value);
    return values;
}

// Writes one file per root, named by the root in eight hex digits: 0x1a would give
// cfg/0000001a-0-1.cfg. The cfg folder must exist already, because the stream does not create it
// and a failed open is not reported here.
void WriteRoot(const kivtest::TempFolder& folder, unsigned int root, const Values& values)
{
    char name[64];
    std::snprintf(name, sizeof(name), "cfg/%08x-0-1.cfg", root);
    std::ofstream out(folder / name);
    for (const auto& value : values)
        out << value.second << '\n';
}

std::string Hex(int code)
{
    // The cast shows a negative code as its 32-bit pattern: -1 becomes 0xffffffff, which is ten
    // characters and fits the buffer.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%x", static_cast<unsigned int>(code));
    return text;
}

// One configuration, given as its differences from DaemonRoot, and what reading it must lead to.
struct Case {
    const char* name;
    Values changes;  // replaced lines; an empty line removes the value
    bool antiSpamInstalled;
    // Compared exactly with what Read returns; it also decides whether the program version is
    // checked.
    int result;
    // Each text must be the beginning of at least one message. Order and further messages do not
    // matter.
    std::vector<std::string> logged;     // among the messages
    // Stricter than the list above: the text may not occur anywhere in a message, not just at its
    // start.
    std::vector<std::string> notLogged;  // none of these
    // May be null, as in cases where the result and the messages say enough.
    std::function<void(const ConfigurationDaemon&)> check;
};

// Reads the configuration of one case in a child: KIV8INSTDIR is taken once
// per process.
void RunCase(const Case& c)
{
    SCOPED_TRACE(c.name);
    kivtest::RunInChild([&c] {
        kivtest::TempFolder folder;
        ASSERT_TRUE(folder.Ok());
        // Both folders have to exist before the link and the configuration files are put into
        // them.
        ASSERT_EQ(mkdir((folder / "lib").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((folder / "cfg").c_str(), 0700), 0);
        // Links the module built for the tests into the temporary installation's lib folder, so
        // the factory call in Read can load it from there.
        ASSERT_EQ(symlink(KIV_CONFIGURATION_MODULE, (folder / "lib/libkivcfg.so").c_str()), 0);
        Values root = DaemonRoot();
        // An empty string can mean removal because Line never returns one: a value set to "" still
        // has its key, kind and name. That keeps an empty header name apart from a missing
        // certification text.
        for (const auto& change : c.changes) {
            if (change.second.empty())
                root.erase(change.first);
            else
                root[change.first] = change.second;
        }
        WriteRoot(folder, KivTcpDaemon::ROOT_DAEMON, root);
        // The build number comes from a root of its own; 850 is what GetProgramVersion must report
        // below.
        WriteRoot(folder, KivTcpDaemon::ROOT_UPDATE_COMPONENTS,
                  {{KivTcpDaemon::KEY_BUILD_NUMBER, Line(KivTcpDaemon::KEY_BUILD_NUMBER, "int", "850")}});
        WriteRoot(folder, KivTcpDaemon::ROOT_SETUP,
                  {{KivTcpDaemon::KEY_ANTISPAM_INSTALLED,
                    Line(KivTcpDaemon::KEY_ANTISPAM_INSTALLED, "bool", c.antiSpamInstalled ? "yes" : "no")}});
        // Has to be set before the daemon is created and read, since a later change would not be
        // noticed in this process.
        ASSERT_EQ(setenv("KIV8INSTDIR", folder.Path().c_str(), 1), 0);

        // Declared before the daemon and therefore destroyed after it, so the logger is valid for
        // the daemon's whole life.
        TestLogger messages;
        ConfigurationDaemon daemon(&messages);
        EXPECT_EQ(daemon.Read(), c.result);
        const std::vector<std::string> logged = messages.Messages();
        // Messages are compared up to a line end of their own.
        for (const std::string& text : c.logged)
            EXPECT_TRUE(std::any_of(logged.begin(), logged.end(),
                                    [&text](const std::string& line) { return line.rfind(text, 0) == 0; }))
                << text;
        for (const std::string& text : c.notLogged)
            for (const std::string& line : logged)
                EXPECT_EQ(line.find(text), std::string::npos) << line;
        if (c.check)
            c.check(daemon);
        // The zeros differ from the expected 8, 5 and 850, so a call that leaves them untouched
        // fails the check. After a failed read the version is not compared.
        int major = 0, minor = 0, build = 0;
        daemon.GetProgramVersion(major, minor, build);
        if (KIV_SUCCEEDED(c.result)) {
            EXPECT_EQ(major, 8);
            EXPECT_EQ(minor, 5);
            EXPECT_EQ(build, 850);
        }
    });
}

// Each of these keys also has a row in DaemonRoot. With a mistyped key the change would add an
// unrelated line and leave the default in force.
constexpr unsigned int SMTP_ENABLED = 0xF293C63D;
constexpr unsigned int MILTER_ENABLED = 0xB38146D4;
constexpr unsigned int SCAN_PORT_ENABLED = 0x12ECD4EE;
constexpr unsigned int SCAN_PORT_ON_PIPE = 0x098DFA14;
constexpr unsigned int SMTP_CHECK_TIMEOUT = 0x232B082B;
constexpr unsigned int SCAN_PORT_CHECK_TIMEOUT = 0xC3541AF8;
constexpr unsigned int MILTER_CHECK_TIMEOUT = 0x623988C2;
constexpr unsigned int VIRUS_HEADER_ENABLED = 0xEC2D71F2;
constexpr unsigned int VIRUS_HEADER_NAME = 0xE910C18D;
constexpr unsigned int SPAM_HEADER_ENABLED = 0x01C0447A;
constexpr unsigned int SPAM_ENABLED = 0x0BF9A07B;
constexpr unsigned int CERTIFICATION_TEXT = 0x4355E116;
constexpr unsigned int EXCLUDES_ENABLED = 0x67432E73;

// The warning for one entry, quoted as it stands in the list. An empty entry leaves two spaces
// after the colon.
std::string PortWarning(const char* entry)
{
    char text[128];
    std::snprintf(text, sizeof(text), "Failed to convert port: %s to number. Skipping.", entry);
    return text;
}

// Copies the ports into a standard vector, which gtest can compare as a whole, order included, and
// print on failure.
std::vector<unsigned int> Ports(const KivBasVector<unsigned int>& ports)
{
    std::vector<unsigned int> list;
    for (unsigned int i = 0; i < ports.GetSize(); ++i)
        list.push_back(ports[i]);
    return list;
}

// Every case starts again from DaemonRoot in its own child, so none depends on another. DaemonRoot
// has the milter on: cases that want SMTP ports must switch it off, and the one that enables SMTP
// alone runs into the conflict on purpose.
TEST(KivTcpDaemonConfiguration, ReadsNormalisesSkipsAndRefuses)
{
    // Port 65561 is 65536 + 25, as is 0x10019, so cutting either to 16 bits would listen on 25;
    // hence "port: 25" must not be logged there. A missing list is judged by its use: the read
    // fails for scan ports on TCP, but goes on with no entries for the excludes.
    const Case cases[] = {
        {"check time-outs of 0 mean no limit; other values stay",
         {{SMTP_CHECK_TIMEOUT, Line(SMTP_CHECK_TIMEOUT, "int", "0")},
          {SCAN_PORT_CHECK_TIMEOUT, Line(SCAN_PORT_CHECK_TIMEOUT, "int", "-5")},
          {MILTER_CHECK_TIMEOUT, Line(MILTER_CHECK_TIMEOUT, "int", "0")}},
         true, KIV_OK, {"Reading configuration OK"}, {}, [](const ConfigurationDaemon& d) {
             // Only 0 is turned into -1.
             EXPECT_EQ(d.smtpCheckTimeout, -1);
             // A negative value is passed through unchanged, not folded into -1.
             EXPECT_EQ(d.scanPortCheckTimeout, -5);
             EXPECT_EQ(d.milterCheckTimeout, -1);
             EXPECT_EQ(d.fileCheckTimeout, -1);
             EXPECT_STREQ(d.certificationText.GetValue(), "Checked");
         }},
        {"a result header without a field name stays off",
         {{VIRUS_HEADER_ENABLED, Line(VIRUS_HEADER_ENABLED, "bool", "yes")},
          {VIRUS_HEADER_NAME, Line(VIRUS_HEADER_NAME, "string", "")},
          {SPAM_HEADER_ENABLED, Line(SPAM_HEADER_ENABLED, "bool", "yes")}},
         true, KIV_OK, {"Antispam header: X-Spam"}, {"Antvirus header"}, [](const ConfigurationDaemon& d) {
             // The flag was "yes" in the file; the empty name alone turns it off.
             EXPECT_FALSE(d.virusHeaderEnabled);
             // The spam header is enabled in the same way but keeps the name X-Spam from
             // DaemonRoot, so one header's missing name does not affect the other.
             EXPECT_TRUE(d.spamHeaderEnabled);
         }},
        {"spam checking needs the installed anti-spam part",
         {{SPAM_ENABLED, Line(SPAM_ENABLED, "bool", "yes")}}, false, KIV_OK, {"Spamfilter will be disabled."}, {},
         [](const ConfigurationDaemon& d) { EXPECT_FALSE(d.spamEnabled); }},
        {"spam checking stays on when installed",
         {{SPAM_ENABLED, Line(SPAM_ENABLED, "bool", "yes")}}, true, KIV_OK, {}, {"Spamfilter will be disabled."},
         [](const ConfigurationDaemon& d) { EXPECT_TRUE(d.spamEnabled); }},
        {"SMTP ports: bad entries are skipped with a warning",
         {{SMTP_ENABLED, Line(SMTP_ENABLED, "bool", "yes")},
          {MILTER_ENABLED, Line(MILTER_ENABLED, "bool", "no")},
          {KivTcpDaemon::KEY_SMTP_PORTS, Line(KivTcpDaemon::KEY_SMTP_PORTS, "list", "25\t\t0x1A\t-1\tabc")}},
         true, KIV_OK,
         {"Listening on SMTP port: 25", "Listening on SMTP port: 26", PortWarning(""), PortWarning("-1"),
          PortWarning("abc")},
         {}, [](const ConfigurationDaemon& d) { EXPECT_EQ(Ports(d.smtpPorts), (std::vector<unsigned int>{25, 26})); }},
        {"SMTP ports outside 1..65535 are skipped, not cut to 16 bits",
         {{SMTP_ENABLED, Line(SMTP_ENABLED, "bool", "yes")},
          {MILTER_ENABLED, Line(MILTER_ENABLED, "bool", "no")},
          {KivTcpDaemon::KEY_SMTP_PORTS, Line(KivTcpDaemon::KEY_SMTP_PORTS, "list", "65561\t0\t65535\t0x10019")}},
         true, KIV_OK, {PortWarning("65561"), PortWarning("0"), PortWarning("0x10019")}, {"port: 25"},
         [](const ConfigurationDaemon& d) { EXPECT_EQ(Ports(d.smtpPorts), (std::vector<unsigned int>{65535})); }},
        {"a scan port on a pipe never reads the port list",
         {{SCAN_PORT_ENABLED, Line(SCAN_PORT_ENABLED, "bool", "yes")},
          {SCAN_PORT_ON_PIPE, Line(SCAN_PORT_ON_PIPE, "bool", "yes")}},
         true, KIV_OK, {"Reading configuration OK"}, {"kiv ports"},
         [](const ConfigurationDaemon& d) { EXPECT_EQ(d.scanPorts.GetSize(), 0u); }},
        {"scan ports on TCP without a list fail the read",
         {{SCAN_PORT_ENABLED, Line(SCAN_PORT_ENABLED, "bool", "yes")}}, true, KIV_E_INVALID_DATA,
         {"Failed to read kiv ports from configuration. Error code: " + Hex(KIV_E_INVALID_DATA) + ".",
          "Failed to read configuration."},
         {}, nullptr},
        {"an unreadable exclude list is an empty one",
         {{EXCLUDES_ENABLED, Line(EXCLUDES_ENABLED, "bool", "yes")}}, true, KIV_OK, {}, {"Adding excludes"},
         [](const ConfigurationDaemon& d) { EXPECT_EQ(d.excludedRecipients.GetSize(), 0u); }},
        {"SMTP proxy and milter together are refused before any text is stored",
         {{SMTP_ENABLED, Line(SMTP_ENABLED, "bool", "yes")}}, true, KIV_E_TCPD_FAILURE,
         {"Wrong configuration: SMTP and Milter are not able to run at the same time.", "Failed to read configuration."},
         {}, [](const ConfigurationDaemon& d) { EXPECT_TRUE(d.milterSocket.IsEmpty()); }},
        {"a missing value has no default",
         {{CERTIFICATION_TEXT, ""}}, true, KIV_E_INVALID_DATA,
         {"Failed to read configuration. Error code: " + Hex(KIV_E_INVALID_DATA) + ".", "Failed to read configuration."},
         {"Reading configuration OK"}, nullptr},
    };
    for (const Case& c : cases)
        RunCase(c);
}

// Tests the conversion directly, without a configuration file, because the exact border between
// accepted and refused text is easier to see here.
TEST(KivTcpDaemonConfiguration, PortEntries)
{
    // 4294967321 is 2^32 + 25 and would wrap to 25 in 32 bits, as 65561 would in 16. A sign, a
    // leading space or trailing letters are refused although strtoul would take them, and "0x"
    // needs at least one digit.
    const struct {
        const char* text;
        bool accepted;
        unsigned int port;
    } cases[] = {
        {"25", true, 25},     {"0x1A", true, 26},   {"0X1a", true, 26},    {"65535", true, 65535},
        {"0xffff", true, 65535}, {"", false, 0},    {"-1", false, 0},      {"+1", false, 0},
        {"abc", false, 0},    {"0x", false, 0},     {"12a", false, 0},     {"0", false, 0},
        {"65536", false, 0},  {"65561", false, 0},  {"4294967321", false, 0}, {" 25", false, 0},
        {"0x1g", false, 0},   {"007", true, 7},
    };
    for (const auto& c : cases) {
        // Starts at 0, which no accepted row expects, so an accepted entry that never sets the
        // port is noticed.
        unsigned int port = 0;
        EXPECT_EQ(detail::KivTcpdConvertPort(c.text, port), c.accepted) << c.text;
        // After a refusal the port's content is left open and not compared.
        if (c.accepted) {
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

}  // namespace
