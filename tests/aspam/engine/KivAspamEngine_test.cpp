// The anti-spam engine as kivspamd uses it: loaded through the object factory
// from a temporary installation, driving the scoring library stand-in, whose
// record shows every call the engine made.
#include <gtest/gtest.h>
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "KivAspamTestInstallation.h"
#include "base/daemon/IKivConfigManager.h"
#include "base/KivBasResult.h"
#include "support/KivTestChild.h"

namespace {

using kivtest::AspamInstallation;
using kivtest::Engine;
using kivtest::LogCollector;
using kivtest::RunInChild;
using kivtest::ScoreWith;
using Calls = std::vector<std::vector<std::string>>;

// What the engine must report when the library's constructor returns no handle: an ENOMEM code
// built by the same macro as the other errno results. It is not one of the library's own numbers
// such as 1008.
const unsigned int kNoMemory = static_cast<unsigned int>(KIV_CREATE_ERROR_CODE_FROM_ERRNO(KIV_SEVERITY_ERROR, ENOMEM));

// The blank line ends the headers, so the body text cannot be taken for one. The address in From
// is what the black and white list cases match, which lets one helper serve both rule and sender
// scores.
std::string Mail(const std::string& from, const std::string& body)
{
    return "From: Someone <" + from + ">\r\nSubject: test\r\n\r\n" + body + "\r\n";
}

// The options the engine gave the library, in order, without the ones every Init sets.
Calls OptionsSet(const AspamInstallation& installation)
{
    Calls options;
    for (const std::vector<std::string>& call : installation.Calls("Mailshell_setOption")) {
        // This option is the first of the fixed ones that Init sets after the configured or
        // training options, so it marks the end of the part wanted here. Without it in the record,
        // all the options are returned.
        if (call[0] == "use_score_offsets") {
            break;
        }
        options.push_back(call);
    }
    return options;
}

// The name is known without the library, while the version stays empty until Init has run. Error 0
// has no text of its own and falls to the general one, so the text alone does not tell that
// something failed.
TEST(KivAspamEngine, NameAndErrorTextBeforeInit)
{
    RunInChild([] {
        AspamInstallation installation;
        Engine engine;
        ASSERT_NE(engine.Get(), nullptr);
        EXPECT_STREQ(engine->GetName(), "Spamcatcher");
        EXPECT_STREQ(engine->GetVersion(), "");
        EXPECT_EQ(engine->GetLastError(), 0u);
        EXPECT_STREQ(engine->GetLastErrorString(), "Unspecified error");
    });
}

// In server mode the options of instance 2 under "aspam." and "aspam._server."
// reach the library in id order; "aspam._x" never; outside server mode only
// the plain ones, from instance 0.
TEST(KivAspamEngine, InitSetsOptionsOfItsInstance)
{
    const struct {
        bool serverMode;
        Calls options;
    } cases[] = {
        {true, {{"x", "a"}, {"flag", "yes"}, {"x", "b"}}},
        {false, {{"x", "a"}, {"flag", "yes"}}},
    };
    for (const auto& c : cases) {
        // A fresh child, installation and engine for each case keep the record of one mode out of
        // the other. The check for exactly one constructor call depends on that.
        RunInChild([&c] {
            AspamInstallation installation;
            // The expression 2 - instance further down gives the other one of the pair: 0 in
            // server mode, 2 outside it. That instance gets the higher version 4, so picking the
            // newest version without looking at the instance would bring in the option named
            // wrong.
            const unsigned int instance = c.serverMode ? 2 : 0;
            // Option x comes twice on purpose. In server mode id 1 sends a and id 3 sends b after
            // it, so the record shows that the server value is the last one the library gets.
            // Outside server mode id 3 is left out and a stands.
            installation.Config(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, instance, 3,
                                {"1\t3\tstring\taspam.x\ta", "2\t3\tbool\taspam.flag\tyes",
                                 "3\t3\tstring\taspam._server.x\tb", "4\t3\tstring\taspam._x\tc",
                                 "5\t3\tstring\tother.y\td"});
            installation.Config(KIV_CONFIG_ROOT_UPDATE, 0, 1, {"5c1e0a42\t1\tstring\trules host\trules.example"});
            // The other instance must not be read.
            installation.Config(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 2 - instance, 4,
                                {"1\t4\tstring\taspam.wrong\tz"});
            Engine engine;
            engine->SetServerMode(c.serverMode);
            ASSERT_TRUE(engine->Init(true, false, false)) << engine->GetLastError();
            const Calls constructor = installation.Calls("Mailshell_constructor");
            ASSERT_EQ(constructor.size(), 1u);
            EXPECT_EQ(constructor[0][0], installation.Rules());
            EXPECT_EQ(OptionsSet(installation), c.options) << "server mode " << c.serverMode;
            Calls fixed = installation.Calls("Mailshell_setOption");
            // Cuts the configured options off the front, three in server mode and two outside it.
            // What remains must equal the fixed list exactly, so an option that slipped in behind
            // the configured ones fails here even though OptionsSet stops before it.
            fixed.erase(fixed.begin(), fixed.begin() + static_cast<long>(c.options.size()));
            // Only snhost depends on the configuration: its value is the rules host from the
            // update root, which is written to instance 0 in both modes.
            const Calls expected = {{"use_score_offsets", "yes"}, {"netcheck", "no"}, {"ruleupdate", "0"},
                                    {"snhost", "rules.example"}};
            EXPECT_EQ(fixed, expected);
            // No rules yet: the library's 1009 counts as a start.
            EXPECT_EQ(installation.Calls("Mailshell_initialize").size(), 1u);
            EXPECT_STRNE(engine->GetVersion(), "");
        });
    }
}

TEST(KivAspamEngine, TrainingModeOptions)
{
    RunInChild([] {
        AspamInstallation installation;
        Engine engine;
        // The third argument turns training mode on. No option configuration was written, so
        // whatever OptionsSet returns comes from the mode itself. The three list options are set
        // to empty texts, not left out.
        ASSERT_TRUE(engine->Init(false, false, true));
        const Calls expected = {{"enable_rbl_check", "no"},      {"use_score_history", "yes"},
                                {"enable_sender_training", "yes"}, {"enable_rules", "yes"},
                                {"enable_rule_training", "yes"}, {"track_rule_performance", "yes"},
                                {"enable_word_training", "yes"}, {"enable_country_training", "yes"},
                                {"rbl_list", ""},                {"dnsbl_list", ""},
                                {"livefeed", ""}};
        EXPECT_EQ(OptionsSet(installation), expected);
    });
}

// A library that cannot be used ends Init with false and the reason.
TEST(KivAspamEngine, InitFailures)
{
    // A null text or log line means that the case makes no claim about it. An empty control text
    // leaves the library's behaviour alone, and a filled one names the call that has to fail or
    // return null, with the fields divided by tabs.
    const struct {
        const char* name;
        kivtest::ScoringLibrary library;
        const char* control;
        unsigned int error;
        const char* text;
        const char* logged;
    } cases[] = {
        {"missing library", kivtest::ScoringLibrary::Missing, "", static_cast<unsigned int>(KIV_E_FILE_NOT_FOUND),
         "File not found", "2 Cannot load MailShell SDK from libspamcatcher.so"},
        {"lacking entry point", kivtest::ScoringLibrary::Lacking, "",
         static_cast<unsigned int>(KIV_E_FILE_NOT_FOUND), "File not found",
         "2 Cannot load symbol Mailshell_reloadRules from MailShell SDK library libspamcatcher.so"},
        {"start refused", kivtest::ScoringLibrary::Full, "fail\tMailshell_initialize\t1008", 1008,
         "Invalid configuration directory", "2 MailShell init failed: Invalid configuration directory"},
        {"no engine handle", kivtest::ScoringLibrary::Full, "null\tMailshell_constructor", kNoMemory, nullptr,
         nullptr},
    };
    for (const auto& c : cases) {
        RunInChild([&c] {
            AspamInstallation installation(c.library);
            if (*c.control != '\0') {
                installation.Control(c.control);
            }
            LogCollector log;
            Engine engine;
            // The callback is set before Init because the messages looked for are written during
            // it. The number at the front of a collected line is 2 for these failures and 0 for
            // plain reports such as the proxy settings.
            engine->SetLogCallback(&log);
            EXPECT_FALSE(engine->Init(true, false, false)) << c.name;
            EXPECT_EQ(engine->GetLastError(), c.error) << c.name;
            if (c.text != nullptr) {
                EXPECT_STREQ(engine->GetLastErrorString(), c.text) << c.name;
            }
            if (c.logged != nullptr) {
                EXPECT_TRUE(log.Contains(c.logged)) << c.name;
            }
            // Picks the last case alone: its control text starts with n for null, while the other
            // case with a full library starts with f for fail. The two remaining cases have no
            // usable library to record calls.
            if (c.library == kivtest::ScoringLibrary::Full && c.control[0] == 'n') {
                // Nothing reaches the library after it gave no handle.
                EXPECT_EQ(installation.Record().size(), 1u);
                OneMailProcessor* processor = nullptr;
                // The call fails but still hands out an object, which the caller has to release as
                // after a success. Code that returned a null pointer here would crash on the next
                // line.
                EXPECT_FALSE(engine->CreateOneMailProcessor(processor));
                processor->Release();
                EXPECT_FALSE(engine->ReloadRules());
                EXPECT_FALSE(engine->AddAddressToList("a@example.com", true));
                // The one call is still the constructor's. Creating a processor, reloading the
                // rules and adding an address all fail inside the engine, before the library is
                // called with a null handle.
                EXPECT_EQ(installation.Record().size(), 1u);
            }
        });
    }
}

TEST(KivAspamEngine, NoConfigurationManager)
{
    RunInChild([] {
        // The second argument leaves the configuration manager out of the installation while the
        // library itself is complete, so the failure can only come from the manager. The empty
        // record shows that Init gives up before constructing the library's engine.
        AspamInstallation installation(kivtest::ScoringLibrary::Full, false);
        LogCollector log;
        Engine engine;
        engine->SetLogCallback(&log);
        EXPECT_FALSE(engine->Init(true, false, false));
        EXPECT_TRUE(log.Contains("2 Failed to get Config Manager: e001003d"));
        EXPECT_TRUE(installation.Record().empty());
    });
}

// Without a store the engine runs, only without reloads.
TEST(KivAspamEngine, InitWithoutStore)
{
    RunInChild([] {
        AspamInstallation installation;
        LogCollector log;
        Engine engine;
        engine->SetServerMode(true);
        engine->SetLogCallback(&log);
        ASSERT_TRUE(engine->Init(true, false, false));
        // Both lines carry the same code: the failed connection is also the reason why the reload
        // handlers cannot start. Init logs the two failures and still returns true, so a caller
        // learns of missing reloads from the log only.
        EXPECT_TRUE(log.Contains("2 Watchdog connection failed (0xe0018ef3)"));
        EXPECT_TRUE(log.Contains("2 Antispam reload config initialization failed (0xe0018ef3)"));
        EXPECT_TRUE(log.Contains("0 MailShell Anti-Spam, version 4.2.0 stand-in, last rules update  - not yet"));
    });
}

// Each line holds the kind, the points, the rule's name and the text to look for, divided by tabs.
// The points are chosen so that a sum tells which rules matched: 45 can only be 5 and 40, and 100
// or more means that the late marker was read.
const char kRules[] =
    "score\t5\tcheap\tcheap pills\n"
    "score\t40\tlottery\tyou won the lottery\n"
    "score\t100\tlate\tLATE-MARKER\n";

TEST(KivAspamEngine, ScoresRulesAndListedSenders)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Write("var/antispam/rules.txt", kRules);
        // Instance 2 is the server's own and instance 1 is the shared one. The lists of both reach
        // the library, the own ones first: an address on a black list is added with 200, one on a
        // white list with -200.
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 2, 1,
                            {"87116872\t1\tlist\tblack list\tbad@example.com", "7700a393\t1\tlist\twhite list\tfriend@example.com"});
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 1, 2,
                            {"87116872\t2\tlist\tblack list\tworse@example.com", "7700a393\t2\tlist\twhite list"});
        Engine engine;
        engine->SetServerMode(true);
        ASSERT_TRUE(engine->Init(false, false, false));
        const Calls added = installation.Calls("Mailshell_addAddress");
        const Calls expected = {{"200", "bad@example.com"}, {"-200", "friend@example.com"}, {"200", "worse@example.com"}};
        EXPECT_EQ(added, expected);
        const struct {
            const char* from;
            const char* body;
            int score;
        } mails[] = {
            {"x@example.com", "nothing here", 0},
            {"x@example.com", "cheap pills and you won the lottery", 45},
            {"bad@example.com", "cheap pills", 205},
            {"worse@example.com", "hello", 200},
            {"friend@example.com", "cheap pills", -195},
        };
        for (const auto& m : mails) {
            EXPECT_EQ(ScoreWith(engine.Get(), Mail(m.from, m.body)), m.score) << m.from << " " << m.body;
        }
        // Nothing changed: nothing to save.
        EXPECT_FALSE(engine->SaveAddressList());
    });
}

TEST(KivAspamEngine, FileScoringAndItsLimit)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Write("var/antispam/rules.txt", kRules);
        std::string big(150000, 'x');
        // Both markers have 11 characters and replace as many, so the file keeps its 150000 bytes.
        // The first lies within the first 100000 bytes and the second, at 120000, behind them.
        // Reading the whole file would score 5 + 100 = 105 and not 5.
        big.replace(50000, 11, "cheap pills");
        big.replace(120000, 11, "LATE-MARKER");
        installation.Write("big.eml", big);
        installation.Write("empty.eml", "");
        Engine engine;
        ASSERT_TRUE(engine->Init(false, false, false));
        OneMailProcessor* processor = nullptr;
        ASSERT_TRUE(engine->CreateOneMailProcessor(processor));
        EXPECT_TRUE(processor->ProcessFile((installation.Root() + "/big.eml").c_str()));
        EXPECT_EQ(processor->GetLastSpamScore(), 5);
        EXPECT_EQ(installation.Calls("MailshellMsg_computeScore").back(), std::vector<std::string>{"100000"});
        // An empty file is scored, not refused. Its 0 also replaces the 5 of the message before,
        // as the same processor is used again.
        EXPECT_TRUE(processor->ProcessFile((installation.Root() + "/empty.eml").c_str()));
        EXPECT_EQ(processor->GetLastSpamScore(), 0);
        EXPECT_FALSE(processor->ProcessFile((installation.Root() + "/missing.eml").c_str()));
        EXPECT_EQ(processor->GetLastError(), static_cast<unsigned int>(KIV_E_FILE_NOT_FOUND));
        EXPECT_STREQ(processor->GetLastErrorString(), "File not found");
        EXPECT_FALSE(processor->ProcessStream(nullptr));
        // A null stream has its own code, different from the one a missing file leaves just above,
        // so callers can tell the two failures apart.
        EXPECT_EQ(processor->GetLastError(), static_cast<unsigned int>(KIV_E_NOT_SUPPORTED));
        processor->Release();

        // The engine's own scoring keeps the results, and its failure keeps the old ones.
        EXPECT_TRUE(engine->ProcessFile((installation.Root() + "/big.eml").c_str()));
        EXPECT_EQ(engine->GetLastSpamScore(), 5);
        EXPECT_STREQ(engine->GetSpamInfo(), "score=5 rules=cheap");
        EXPECT_FALSE(engine->ProcessFile((installation.Root() + "/missing.eml").c_str()));
        EXPECT_EQ(engine->GetLastError(), static_cast<unsigned int>(KIV_E_FILE_NOT_FOUND));
        // The 5 comes from the earlier success. A caller has to look at the return value first,
        // because the score alone does not show that the last file was never read.
        EXPECT_EQ(engine->GetLastSpamScore(), 5);
        EXPECT_FALSE(engine->ProcessStream(nullptr));
        EXPECT_FALSE(engine->TrainStream(nullptr, true, false));
        EXPECT_EQ(engine->GetLastError(), static_cast<unsigned int>(KIV_E_NOT_SUPPORTED));
    });
}

// Only the exact status "yes" is phishing; a network error still scores.
TEST(KivAspamEngine, PhishingStatusAndNetworkError)
{
    const struct {
        const char* status;
        bool phishing;
    } cases[] = {{"yes", true}, {"YES", false}, {"yes ", false}, {"no", false}};
    for (const auto& c : cases) {
        RunInChild([&c] {
            AspamInstallation installation;
            // The phishing rule has a text of its own, while the score and the failure rule share
            // one. The same rules file thus serves the status check with one message and the
            // network error with the other.
            installation.Write("var/antispam/rules.txt", std::string("phishing\t") + c.status +
                                                             "\tbank\tverify your account\n"
                                                             "score\t7\tpills\tcheap pills\n"
                                                             "fail\t10016\tnet\tcheap pills\n");
            Engine engine;
            ASSERT_TRUE(engine->Init(false, false, false));
            // Starts with the opposite of what is expected, so a result that is never written
            // fails the check and cannot pass by luck.
            bool phishing = !c.phishing;
            EXPECT_EQ(ScoreWith(engine.Get(), Mail("a@example.com", "verify your account"), &phishing), 0);
            EXPECT_EQ(phishing, c.phishing) << "status '" << c.status << "'";
            // 10016 from the library: the score and texts still count.
            OneMailProcessor* processor = nullptr;
            ASSERT_TRUE(engine->CreateOneMailProcessor(processor));
            // The length 11 counts the letters and the blank, without the ending zero.
            EXPECT_TRUE(processor->ProcessBuffer("cheap pills", 11));
            EXPECT_EQ(processor->GetLastSpamScore(), 7);
            // The 10016 is swallowed completely: the call returns true and leaves no error behind.
            // A trace of it remains in the rule names, where net stands beside pills, while the
            // explanation holds only the rule that gave points.
            EXPECT_EQ(processor->GetLastError(), 0u);
            EXPECT_STREQ(processor->GetSpamInfo(), "score=7 rules=pills,net");
            EXPECT_STREQ(processor->GetSpamExplanation(), "pills 7\n");
            processor->Release();
        });
    }
}

TEST(KivAspamEngine, EnvelopeOnlyWithFileScoring)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Write("mail.eml", "hello");
        Engine engine;
        ASSERT_TRUE(engine->Init(false, false, false));
        // Both values are kept in the engine and reach the library with a later message, not at
        // once. The buffer is scored first because it must not pass them on, and the file
        // afterwards shows that they were still remembered.
        engine->SetSmtpEnvelope("MAIL FROM:<a@example.com>");
        engine->SetSmtpIPaddr("192.0.2.1");
        EXPECT_TRUE(engine->ProcessBuffer("hello", 5));
        EXPECT_TRUE(installation.Calls("MailshellMsg_setSmtpEnvelope").empty());
        EXPECT_TRUE(engine->ProcessFile((installation.Root() + "/mail.eml").c_str()));
        EXPECT_EQ(installation.Calls("MailshellMsg_setSmtpEnvelope"), Calls{{"MAIL FROM:<a@example.com>"}});
        EXPECT_EQ(installation.Calls("MailshellMsg_setSmtpIPaddr"), Calls{{"192.0.2.1"}});
        // Every message object made was destroyed again.
        EXPECT_EQ(installation.Calls("MailshellMsg_constructor").size(),
                  installation.Calls("MailshellMsg_destructor").size());
    });
}

// Outside training mode the six training options are set around the
// training call and set back afterwards.
TEST(KivAspamEngine, TrainingOptionsAroundTrainBuffer)
{
    RunInChild([] {
        AspamInstallation installation;
        // Only three of the six training options have a configured value, each different from the
        // training one. The other three show what is set back when the configuration has nothing
        // to offer.
        installation.Config(KIV_CONFIG_ROOT_ANTISPAM_OPTIONS, 0, 1,
                            {"1\t1\tbool\taspam.enable_rbl_check\tyes", "2\t1\tstring\taspam.rbl_list\tr.example",
                             "3\t1\tbool\taspam.use_score_history\tno"});
        Engine engine;
        ASSERT_TRUE(engine->Init(false, false, false));
        // Drops the calls made by Init, so the whole record can be compared and the order across
        // different library functions is checked too.
        installation.ClearRecord();
        EXPECT_TRUE(engine->TrainBuffer("spam", 4, true, true));
        // The configured options return to yes, no and r.example. Without a configured value,
        // enable_word_training goes back to yes and the two lists to empty texts. Each block ends
        // with a reload of the options, so the message is added between the two. Its call reads
        // 200 for spam, 4 bytes, and 1 for the last argument being true.
        const Calls expected = {
            {"Mailshell_setOption", "enable_rbl_check", "no"},
            {"Mailshell_setOption", "enable_word_training", "yes"},
            {"Mailshell_setOption", "use_score_history", "yes"},
            {"Mailshell_setOption", "rbl_list", ""},
            {"Mailshell_setOption", "dnsbl_list", ""},
            {"Mailshell_setOption", "livefeed", ""},
            {"Mailshell_reloadOptions"},
            {"Mailshell_addMessage", "200", "4", "1"},
            {"Mailshell_setOption", "enable_rbl_check", "yes"},
            {"Mailshell_setOption", "enable_word_training", "yes"},
            {"Mailshell_setOption", "use_score_history", "no"},
            {"Mailshell_setOption", "rbl_list", "r.example"},
            {"Mailshell_setOption", "dnsbl_list", ""},
            {"Mailshell_setOption", "livefeed", ""},
            {"Mailshell_reloadOptions"},
        };
        EXPECT_EQ(installation.Record(), expected);
    });
}

TEST(KivAspamEngine, TrainingResultIsTheLibrarys)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Control("fail\tMailshell_addMessage\t1001");
        installation.Write("ham.eml", "ham");
        LogCollector log;
        Engine engine;
        engine->SetLogCallback(&log);
        ASSERT_TRUE(engine->Init(false, false, true));
        // Init has set the training options already. Clearing them away lets the check below prove
        // that TrainFile adds no option call of its own, neither before the message nor after the
        // failure.
        installation.ClearRecord();
        // The file holds three bytes and is trained as no spam, which gives -200, 3 and 0 in the
        // record. The library's 1001 comes back unchanged as the last error, so a failed training
        // is not hidden by a file that was read well.
        EXPECT_FALSE(engine->TrainFile((installation.Root() + "/ham.eml").c_str(), false, false));
        EXPECT_EQ(engine->GetLastError(), 1001u);
        EXPECT_TRUE(log.Contains("2 Adding message failed. [1001]"));
        // In training mode the options stay as they are.
        EXPECT_EQ(installation.Record(), Calls({{"Mailshell_addMessage", "-200", "3", "0"}}));
    });
}

TEST(KivAspamEngine, ProxyFromTheUpdateRoot)
{
    RunInChild([] {
        AspamInstallation installation;
        // Mode 1 switches the proxy on. Server and port are joined to p.example:3128, and login
        // and password to u:pw.
        installation.Config(KIV_CONFIG_ROOT_UPDATE, 0, 1,
                            {"643e0034\t1\tint\tmode\t1", "7f2a10b6\t1\tint\ttype\t2", "440c64e4\t1\tstring\tserver\tp.example",
                             "b0651a53\t1\tint\tport\t3128", "ac93c567\t1\tbool\tuse login\tyes",
                             "ca4bb182\t1\tstring\tlogin\tu", "f150ab7d\t1\tstring\tpassword\tpw"});
        LogCollector log;
        Engine engine;
        engine->SetLogCallback(&log);
        ASSERT_TRUE(engine->Init(true, false, false));
        const Calls options = installation.Calls("Mailshell_setOption");
        Calls proxy;
        for (const std::vector<std::string>& call : options) {
            if (call[0].compare(0, 6, "proxy_") == 0) {
                proxy.push_back(call);
            }
        }
        EXPECT_EQ(proxy, Calls({{"proxy_host", "p.example:3128"}, {"proxy_userpwd", "u:pw"}}));
        EXPECT_TRUE(log.Contains("0 Antispam configured to use proxy. (Host p.example, port 3128, user u.)"));
        // The log may name the host, the port and the user, but not the password. The search
        // covers all collected lines, so any new log text that contains the letters pw for another
        // reason would fail here as well.
        for (const std::string& line : log.Lines()) {
            EXPECT_EQ(line.find("pw"), std::string::npos) << line;
        }
    });
    // With mode 0 no proxy option is set at all, not even to an empty text. This differs from
    // SetProxy, which passes both options each time.
    RunInChild([] {
        AspamInstallation installation;
        installation.Config(KIV_CONFIG_ROOT_UPDATE, 0, 1, {"643e0034\t1\tint\tmode\t0"});
        LogCollector log;
        Engine engine;
        engine->SetLogCallback(&log);
        ASSERT_TRUE(engine->Init(true, false, false));
        EXPECT_TRUE(log.Contains("0 Proxy is switched off for antispam. Proxy mode = 0"));
        for (const std::vector<std::string>& call : installation.Calls("Mailshell_setOption")) {
            EXPECT_NE(call[0].compare(0, 6, "proxy_"), 0) << call[0];
        }
    });
}

TEST(KivAspamEngine, SetProxyTexts)
{
    RunInChild([] {
        AspamInstallation installation;
        Engine engine;
        ASSERT_TRUE(engine->Init(false, false, false));
        // A port of 0 is left out, as is an empty or null password together with its colon. A
        // password without a user is dropped, and so is a port without a host: port 8080 with no
        // host gives an empty text and not ":8080".
        const struct {
            const char* host;
            unsigned int port;
            const char* user;
            const char* password;
            const char* hostText;
            const char* userText;
        } cases[] = {
            {"h.example", 8080, "u", "p", "h.example:8080", "u:p"},
            {"h.example", 0, "u", "", "h.example", "u"},
            {"h.example", 1, "", "p", "h.example:1", ""},
            {"", 8080, "u", nullptr, "", "u"},
        };
        for (const auto& c : cases) {
            // The four cases share one engine, so the calls of the case before have to go first.
            // Each SetProxy sets both options, even to empty texts, which replaces the values of
            // the previous call, and then reloads the options once.
            installation.ClearRecord();
            EXPECT_TRUE(engine->SetProxy(c.host, c.port, c.user, c.password));
            EXPECT_EQ(installation.Calls("Mailshell_setOption"),
                      Calls({{"proxy_host", c.hostText}, {"proxy_userpwd", c.userText}}))
                << c.host << " " << c.port;
            EXPECT_EQ(installation.Calls("Mailshell_reloadOptions").size(), 1u);
        }
    });
}

// Single list changes, saving (kept for later when the save fails) and the
// deletion of addresses the newer version no longer holds.
TEST(KivAspamEngine, AddressListChangesAndSave)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 0, 1,
                            {"87116872\t1\tlist\tblack\told@example.com\tkept@example.com", "7700a393\t1\tlist\twhite"});
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 0, 2,
                            {"87116872\t2\tlist\tblack\tkept@example.com", "7700a393\t1\tlist\twhite"});
        Engine engine;
        ASSERT_TRUE(engine->Init(false, false, false));
        EXPECT_EQ(installation.Calls("Mailshell_deleteAddress"), Calls{{"old@example.com"}});
        // The deletion done by Init is no change to the lists, so there is nothing to save yet.
        // The next two calls are refused as well: an address that is on no list cannot be removed,
        // and an empty one cannot be added.
        EXPECT_FALSE(engine->SaveAddressList());
        EXPECT_FALSE(engine->RemoveAddressFromList("nobody@example.com"));
        EXPECT_FALSE(engine->AddAddressToList("", true));

        installation.ClearRecord();
        EXPECT_TRUE(engine->AddAddressToList("w@example.com", false));
        // Moves the address from the white list to the black one. The library gets just a second
        // add with the new value 200, with no deletion in between.
        EXPECT_TRUE(engine->AddAddressToList("w@example.com", true));
        EXPECT_TRUE(engine->RemoveAddressFromList("kept@example.com"));
        EXPECT_EQ(installation.Record(), Calls({{"Mailshell_addAddress", "-200", "w@example.com"},
                                                {"Mailshell_addAddress", "200", "w@example.com"},
                                                {"Mailshell_deleteAddress", "kept@example.com"}}));

        // While this file exists the save fails. The second save, made after its removal, succeeds
        // without any new change in between, so the failed one must have kept the changes. The
        // third finds nothing left.
        installation.Write("cfg/save.fail", "");
        EXPECT_FALSE(engine->SaveAddressList());
        unlink((installation.Root() + "/cfg/save.fail").c_str());
        EXPECT_TRUE(engine->SaveAddressList());
        EXPECT_FALSE(engine->SaveAddressList());
        // The name ends in instance 0 and version 3, the one after the current 2.
        std::ifstream saved(installation.Root() + "/cfg/abef2cc3-0-3.cfg");
        std::stringstream text;
        text << saved.rdbuf();
        EXPECT_EQ(text.str(), "7700a393\t1\tlist\twhite\n87116872\t3\tlist\tblack\tw@example.com\n");
    });
}

// The library knows an address whatever the case of its letters: a previous
// version's spelling that is gone deletes nothing the lists still hold in
// another case, in the same instance or in the shared one.
TEST(KivAspamEngine, PreviousListsDeleteNoAddressListedInAnotherCase)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 0, 1,
                            {"87116872\t1\tlist\tblack\tBad@Example.com\tgone@example.com",
                             "7700a393\t1\tlist\twhite\tFriend@Example.COM"});
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 0, 2,
                            {"87116872\t2\tlist\tblack\tbad@example.com\tfriend@example.com\tboth@example.com",
                             "7700a393\t2\tlist\twhite"});
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 1, 3,
                            {"87116872\t3\tlist\tblack\tBoth@Example.com", "7700a393\t3\tlist\twhite"});
        installation.Config(KIV_CONFIG_ROOT_ADDRESS_LISTS, 1, 4,
                            {"87116872\t4\tlist\tblack", "7700a393\t4\tlist\twhite"});
        Engine engine;
        ASSERT_TRUE(engine->Init(false, false, false));
        EXPECT_EQ(installation.Calls("Mailshell_deleteAddress"), Calls{{"gone@example.com"}});
        // The scores show what the library holds in the end, not just which calls it got. The
        // former white list sender has 200 and not -200, and only the deleted address is back at
        // 0.
        const struct {
            const char* from;
            int score;
        } senders[] = {
            {"bad@example.com", 200},
            {"friend@example.com", 200},
            {"both@example.com", 200},
            {"gone@example.com", 0},
        };
        for (const auto& sender : senders) {
            EXPECT_EQ(ScoreWith(engine.Get(), Mail(sender.from, "hello")), sender.score) << sender.from;
        }
    });
}

TEST(KivAspamEngine, RulesFetchProgressAndReload)
{
    RunInChild([] {
        AspamInstallation installation;
        // The installed rule gives 1 point and the fetched one 9 for the same word, so a score
        // tells which rules are in use. Both sides have the same release time.
        installation.Write("var/antispam/rules.txt", "score\t1\tword\tcheap\n");
        installation.Write("var/antispam/rules.time", "1700000000");
        installation.Write("update/rules.txt", "score\t9\tword\tcheap\n");
        installation.Write("update/rules.time", "1700000000");
        Engine engine;
        ASSERT_TRUE(engine->Init(false, false, false));
        int seconds = 0;
        EXPECT_TRUE(engine->GetLastRuleUpdateTime(seconds));
        EXPECT_EQ(seconds, 1700000000);

        class Progress final : public MPDownloadCallback {
        public:
            // The return value decides whether the fetch goes on. It is false at first, so the
            // fetch stops after the first file, and UpdateRules fails with 10011.
            bool OnDownloadProgress(const char* file, int done, int total) override
            {
                seen.push_back(std::string(file) + " " + std::to_string(done) + "/" + std::to_string(total));
                return go;
            }
            std::vector<std::string> seen;
            bool go = false;
        } progress;
        ASSERT_TRUE(engine->SetDownloadCallback(&progress));
        EXPECT_FALSE(engine->UpdateRules());
        EXPECT_EQ(engine->GetLastError(), 10011u);
        EXPECT_EQ(progress.seen, std::vector<std::string>{"sc1.bin 19/19"});

        // The same release time: fetched, nothing to publish.
        progress.go = true;
        progress.seen.clear();
        EXPECT_TRUE(engine->UpdateRules());
        // The sizes are those of the files in the update folder: 19 bytes for the rules line with
        // its tabs and line end, and 10 for the digits of the time.
        EXPECT_EQ(progress.seen, std::vector<std::string>({"sc1.bin 19/19", "sc2.bin 10/10"}));
        // A successful fetch alone does not change the scoring, as the release time is the same.
        // The old rules answer with 1 until ReloadRules is called, and then the fetched ones give
        // 9.
        EXPECT_EQ(ScoreWith(engine.Get(), "cheap"), 1);
        EXPECT_TRUE(engine->ReloadRules());
        EXPECT_EQ(ScoreWith(engine.Get(), "cheap"), 9);

        // A time of 0 counts as no time known. The call returns false without setting an error and
        // leaves the caller's variable untouched, so seconds still holds the value read earlier.
        installation.Write("var/antispam/rules.time", "0");
        EXPECT_FALSE(engine->GetLastRuleUpdateTime(seconds));
        EXPECT_EQ(engine->GetLastError(), 0u);
        EXPECT_EQ(seconds, 1700000000);
    });
}

// The rename list is applied before the library starts.
TEST(KivAspamEngine, RenameListAtInit)
{
    RunInChild([] {
        AspamInstallation installation;
        installation.Write("var/antispam/a", "new");
        installation.Write("var/antispam/a.2old", "");
        // The line stands for two steps: files starting with a.2 are deleted, then a becomes a.b.
        // The list itself is removed afterwards, so the next start does not apply it again.
        installation.Write("var/antispam/scbin.txt", "a b\n");
        Engine engine;
        ASSERT_TRUE(engine->Init(false, false, false));
        EXPECT_TRUE(installation.Exists("var/antispam/a.b"));
        EXPECT_FALSE(installation.Exists("var/antispam/a.2old"));
        EXPECT_FALSE(installation.Exists("var/antispam/scbin.txt"));
    });
}

}  // namespace
