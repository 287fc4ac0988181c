// The anti-spam messages as bytes: each message as stored against the same
// message built by a python3 oracle from the wire format alone, loads of the
// oracle's bytes, loads of broken or hostile bytes, and the scan-stream
// request that passes the mail's descriptor instead of its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>

#include "base/daemon/KivBasStreamToOtherProcess.h"
#include "server/KivBasPipeTestSupport.h"
#include "support/KivTestPython.h"
#include "support/KivTestTempFolder.h"
#include "tcpd/frontends/protocols/KivAntiSpamRequest.h"
#include "tcpd/frontends/protocols/KivAntiSpamResponse.h"
#include "tcpd/frontends/KivTcpdSpamRequest.h"

namespace {

using detail::KivBasCommMessageStorage;
using kivtest::Bytes;
using kivtest::Hex;

constexpr unsigned short kVersion = KIV_ANTISPAM_CLIENT_PROTOCOL_VERSION;

std::string Stored(const KivAntiSpamMessage& message, KivBasCommMessageStorage& storage)
{
    EXPECT_EQ(message.StoreMessage(storage, kVersion), 0);
    return Hex(kivtest::StorageBytes(storage));
}

std::string Stored(const KivAntiSpamMessage& message)
{
    KivBasCommMessageStorage storage;
    return Stored(message, storage);
}

// Loads a whole message (keyword first) from hex bytes.
int Load(KivAntiSpamMessage& message, const std::string& hex)
{
    const std::string bytes = Bytes(hex);
    KivBasCommMessageStorage storage;
    EXPECT_EQ(storage.PrepareReceivedData(static_cast<unsigned int>(bytes.size())), 0);
    std::memcpy(const_cast<unsigned char*>(storage.GetDataBuffer()), bytes.data(), bytes.size());
    return message.LoadMessage(storage, kVersion);
}

// The oracle's hex of each python expression, one per line.
std::vector<std::string> OracleHex(const std::vector<std::string>& expressions)
{
    std::string script = "import sys\nsys.path.insert(0, '" KIV_ANTISPAM_WIRE_DIR "')\n"
                         "from kiv_antispam_wire import *\n";
    for (const std::string& expression : expressions)
        script += "print((" + expression + ").hex())\n";
    return kivtest::RunPython(script);
}

TEST(KivAntiSpamMessage, EveryMessageMatchesThePythonWireFormatBothWays)
{
    static const unsigned char data[] = {'S', 'u', 'b', 0, 0xff};
    KivAntiSpamScanBufferRequest buffer;
    buffer.SetRequestId(0x01020304);
    buffer.SetBuffer(data, sizeof data);
    KivAntiSpamScanBufferRequest emptyBuffer;
    emptyBuffer.SetRequestId(2);
    KivAntiSpamGetRuleVersionRequest version;
    version.SetRequestId(0xfffffffe);
    KivAntiSpamScanResponse failed;
    failed.SetRequestId(5);
    failed.SetResult(KIV_E_OUT_OF_MEMORY);
    // A failed scan's score and phishing never travel, whatever they hold.
    failed.SetScore(9);
    failed.SetPhishing(true);
    KivAntiSpamScanResponse scored;
    scored.SetRequestId(6);
    scored.SetScore(7);
    scored.SetPhishing(true);
    KivAntiSpamScanResponse informed;
    informed.SetRequestId(7);
    informed.SetResult(0x60019312);
    informed.SetScore(255);
    KivAntiSpamGetRuleVersionResponse rules;
    rules.SetRequestId(8);
    rules.SetResult(KIV_E_NOT_AVAILABLE);
    ASSERT_EQ(rules.SetVersion("r\xc3\xa9gles 2.1"), 0);
    rules.SetReloadTime(133480000000000000ull);
    KivAntiSpamGetRuleVersionResponse noRules;
    noRules.SetRequestId(9);

    using Fresh = std::function<std::unique_ptr<KivAntiSpamMessage>()>;
    const Fresh freshScan = [] { return std::make_unique<KivAntiSpamScanResponse>(); };
    const Fresh freshRules = [] { return std::make_unique<KivAntiSpamGetRuleVersionResponse>(); };
    struct Case {
        const KivAntiSpamMessage& message;
        std::string python;
        Fresh fresh;
    };
    const std::vector<Case> cases = {
        // A loaded scan-buffer request keeps what it received apart from
        // what it sends: its load is checked below.
        {buffer, "scan_buffer_request(0x01020304, b'Sub\\x00\\xff')", nullptr},
        {emptyBuffer, "scan_buffer_request(2, b'')", nullptr},
        {version, "rule_version_request(0xfffffffe)",
         [] { return std::make_unique<KivAntiSpamGetRuleVersionRequest>(); }},
        {failed, "scan_response(5, 0xE0010001, 0, False)", freshScan},
        {scored, "scan_response(6, 0, 7, True)", freshScan},
        {informed, "scan_response(7, 0x60019312, 255, False)", freshScan},
        {rules, "rule_version_response(8, 0xE0010054, 'r\\u00e9gles 2.1', 133480000000000000)", freshRules},
        {noRules, "rule_version_response(9, 0, '', 0)", freshRules},
    };
    std::vector<std::string> expressions;
    for (const Case& item : cases)
        expressions.push_back(item.python);
    const std::vector<std::string> oracle = OracleHex(expressions);
    ASSERT_EQ(oracle.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].python);
        EXPECT_EQ(Stored(cases[i].message), oracle[i]);
        if (!cases[i].fresh)
            continue;
        // What loads from the oracle's bytes stores the same bytes again.
        std::unique_ptr<KivAntiSpamMessage> loaded = cases[i].fresh();
        ASSERT_EQ(Load(*loaded, oracle[i]), 0);
        EXPECT_EQ(loaded->GetKeyword(), cases[i].message.GetKeyword());
        EXPECT_EQ(Stored(*loaded), oracle[i]);
    }
    // The failed scan is exactly keyword, request id and result.
    EXPECT_EQ(oracle[3].size(), 2u * 10);

    KivAntiSpamScanBufferRequest received;
    ASSERT_EQ(Load(received, oracle[0]), 0);
    ASSERT_EQ(received.GetBuffer().GetSize(), sizeof data);
    EXPECT_EQ(std::memcmp(received.GetBuffer().Data(), data, sizeof data), 0);
    KivAntiSpamScanResponse scanned;
    scanned.SetScore(3);
    scanned.SetPhishing(true);
    ASSERT_EQ(Load(scanned, oracle[3]), 0);
    EXPECT_EQ(scanned.GetResult(), KIV_E_OUT_OF_MEMORY);
    EXPECT_EQ(scanned.GetScore(), 0);
    EXPECT_FALSE(scanned.GetPhishing());
    KivAntiSpamGetRuleVersionResponse version2;
    ASSERT_EQ(Load(version2, oracle[6]), 0);
    EXPECT_EQ(version2.GetResult(), KIV_E_NOT_AVAILABLE);
    EXPECT_STREQ(version2.GetVersion().GetValue(), "r\xc3\xa9gles 2.1");
    EXPECT_EQ(version2.GetReloadTime(), 133480000000000000ull);
}

TEST(KivAntiSpamMessage, BrokenOrHostileMessagesFailTheirLoad)
{
    const std::string versionOne = Hex(std::string("\x01\x00\x00\x00\x00\x00\x00\x00" "1\x00", 10));
    struct Case {
        const char* what;
        std::function<std::unique_ptr<KivAntiSpamMessage>()> fresh;
        std::string hex;
        int result;
    };
    const auto scan = [] { return std::make_unique<KivAntiSpamScanResponse>(); };
    const auto buffer = [] { return std::make_unique<KivAntiSpamScanBufferRequest>(); };
    const auto rules = [] { return std::make_unique<KivAntiSpamGetRuleVersionResponse>(); };
    const Case cases[] = {
        {"phishing neither 0 nor 1", scan, "6700" "01000000" "00000000" "07" "02", KIV_E_INVALID_DATA},
        {"score missing", scan, "6700" "01000000" "00000000", KIV_E_END_OF_STREAM},
        {"result cut", scan, "6700" "01000000" "0000", KIV_E_END_OF_STREAM},
        {"size with its upper half set", buffer, "6500" "01000000" "0100000001000000" "aa", KIV_E_VALUE_OVERFLOW},
        {"size above the limit", buffer, "6500" "01000000" "0100000400000000" "aa", KIV_E_INVALID_DATA},
        {"fewer bytes than the size", buffer, "6500" "01000000" "0300000000000000" "aaaa", KIV_E_END_OF_STREAM},
        {"version cut", rules, "6d00" "01000000" "00000000" "0200000000000000" "3100", KIV_E_END_OF_STREAM},
        {"time cut", rules, "6d00" "01000000" "00000000" + versionOne + "00000000", KIV_E_END_OF_STREAM},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.what);
        std::unique_ptr<KivAntiSpamMessage> message = item.fresh();
        EXPECT_EQ(Load(*message, item.hex), item.result);
    }
    // A failed load keeps what the response held.
    KivAntiSpamGetRuleVersionResponse kept;
    ASSERT_EQ(kept.SetVersion("old"), 0);
    kept.SetReloadTime(5);
    EXPECT_LT(Load(kept, "6d00" "01000000" "00000000" + versionOne + "0000"), 0);
    EXPECT_STREQ(kept.GetVersion().GetValue(), "old");
    EXPECT_EQ(kept.GetReloadTime(), 5u);
}

TEST(KivAntiSpamMessage, AScanStreamRequestPassesTheMailFileNotItsBytes)
{
    kivtest::TempFolder folder;
    ASSERT_TRUE(folder.Ok());
    const std::string path = folder / "mail";
    const std::string mail = "Subject: hello\r\n\r\nbody\r\n";
    std::ofstream(path) << mail;

    KivTcpdSpamRequest missing;
    EXPECT_LT(missing.OpenMail(4, (folder / "none").c_str()), 0);
    KivBasCommMessageStorage refused;
    // Without a stream, and over a connection that passes no descriptors.
    EXPECT_EQ(missing.StoreMessage(refused, kVersion), KIV_E_INVALID_ARG);

    KivTcpdSpamRequest request;
    ASSERT_EQ(request.OpenMail(0x0a0b0c0d, path.c_str()), 0);
    EXPECT_EQ(request.GetRequestId(), 0x0a0b0c0du);
    KivBasCommMessageStorage plain;
    EXPECT_EQ(request.StoreMessage(plain, kVersion), KIV_E_DESCRIPTOR_TRANSPORT_NOT_ALLOWED);

    KivBasCommMessageStorage sent;
    sent.SetDescriptorTransportAllowed(true);
    const std::string hex = Stored(request, sent);
    ASSERT_EQ(sent.GetDescriptorCount(), 1u);
    // Keyword, request id, the file's kind word and open flag; its rights,
    // two state values and asynchronous flag follow: no length, no mail.
    EXPECT_EQ(hex.substr(0, 18), "6600" "0d0c0b0a" "0400" "01");
    EXPECT_EQ(hex.size(), 2u * (2 + 4 + 2 + 1 + 1 + 8 + 8 + 1));

    // The receiver rebuilds the stream over the descriptor that came along.
    const std::string bytes = Bytes(hex);
    KivBasCommMessageStorage arrived;
    arrived.SetDescriptorTransportAllowed(true);
    ASSERT_EQ(arrived.PrepareReceivedData(static_cast<unsigned int>(bytes.size())), 0);
    std::memcpy(const_cast<unsigned char*>(arrived.GetDataBuffer()), bytes.data(), bytes.size());
    const int descriptor = fcntl(static_cast<int>(sent.GetNextDescriptorForSend()), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(arrived.PutReceivedDescriptor(static_cast<unsigned long long>(descriptor)), 0);
    KivAntiSpamScanStreamRequest loaded;
    ASSERT_EQ(loaded.LoadMessage(arrived, kVersion), 0);
    EXPECT_EQ(loaded.GetRequestId(), 0x0a0b0c0du);
    ASSERT_NE(loaded.GetStream().Get(), nullptr);
    long long size = 0;
    ASSERT_EQ(loaded.GetStream()->GetSize(size), 0);
    std::string text(static_cast<size_t>(size), '\0');
    ASSERT_EQ(static_cast<size_t>(size), mail.size());
    EXPECT_GE(loaded.GetStream()->Read(0, reinterpret_cast<unsigned char*>(text.data()), text.size()), 0);
    EXPECT_EQ(text, mail);

    // A record whose descriptor did not come along is refused.
    KivBasCommMessageStorage bare;
    bare.SetDescriptorTransportAllowed(true);
    ASSERT_EQ(bare.PrepareReceivedData(static_cast<unsigned int>(bytes.size())), 0);
    std::memcpy(const_cast<unsigned char*>(bare.GetDataBuffer()), bytes.data(), bytes.size());
    KivAntiSpamScanStreamRequest orphan;
    EXPECT_LT(orphan.LoadMessage(bare, kVersion), 0);
    EXPECT_EQ(orphan.GetStream().Get(), nullptr);
}

}  // namespace
