// Tests of the command protocol's messages: the byte form of every class in
// both formats against the python3 command client as an independent encoder,
// loads of those bytes, refused formats, hostile counts and flags, the
// argument lists' joining, the statistic blob and the debug records.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "component/KivCommandProtocolMessages.h"
#include "component/KivTcpdStatistic.h"
#include "server/KivBasPipeTestSupport.h"
#include "support/KivTestLogger.h"
#include "support/KivTestPython.h"

namespace {

using detail::KivBasCommMessageStorage;
using kivtest::Bytes;
using kivtest::Hex;
using kivtest::StorageBytes;

// Gives the whole message as hex, keyword first and then the parameters. A failed store is
// reported but does not stop the caller, which then compares whatever bytes were written.
std::string Stored(const KivCommandProtocolMessage& message, unsigned short format)
{
    KivBasCommMessageStorage storage;
    EXPECT_EQ(message.StoreMessage(storage, format), 0);
    return Hex(StorageBytes(storage));
}

// Makes the storage look as if the bytes had just been received, ready for a load from the start.
// The ASSERT leaves only this helper, so after a failure the calling test goes on.
void Fill(KivBasCommMessageStorage& storage, const std::string& bytes)
{
    ASSERT_EQ(storage.PrepareReceivedData(static_cast<unsigned int>(bytes.size())), 0);
    // The storage shows its buffer as const, hence the cast in the copy. Empty input skips the
    // copy, so no pointer to an empty buffer reaches memcpy.
    if (!bytes.empty())
        std::memcpy(const_cast<unsigned char*>(storage.GetDataBuffer()), bytes.data(), bytes.size());
}

// Runs the python client once for all messages: one JSON array per input line, one line of hex per
// message in the output, in the same order. The caller matches the results by index.
std::vector<std::string> Encoded(const std::vector<std::string>& jsonLines)
{
    std::string output;
    kivtest::TempFolder folder;
    const std::string input = folder / "in.json";
    FILE* file = std::fopen(input.c_str(), "w");
    for (const std::string& line : jsonLines)
        std::fprintf(file, "%s\n", line.c_str());
    // Closing flushes the buffered lines; the command started below reads the file by its name and
    // would otherwise see it incomplete.
    std::fclose(file);
    const std::string command = "python3 '" KIV_COMMAND_CLIENT_PY "' encode < '" + input + "'";
    const std::string text = kivtest::CommandOutput(command);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        // Expects each output line to end in a newline, the last one included. For "ab\ncd\n"
        // start moves from 0 to 3 to 6, which is the size, and the lines are "ab" and "cd".
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

using Factory = std::function<std::unique_ptr<KivCommandProtocolMessage>()>;

// One message in two notations: fill sets it through the C++ class, fields gives the same values
// as JSON for the python encoder, and the two must be kept in step. The class is held as a factory
// because the tests need several fresh objects of it per case.
struct WireCase {
    const char* name;
    Factory empty;
    std::function<void(KivCommandProtocolMessage&)> fill;
    // The fields as the encoder takes them, after keyword and format.
    std::string fields;
};

// Wraps the construction of one concrete class behind the common base, so that cases of different
// classes fit into one table.
template <class M>
Factory Make()
{
    return [] { return std::make_unique<M>(); };
}

// Lets a case be written against its concrete class. The downcast is unchecked, so M has to be the
// class that the same case's factory creates.
template <class M, class F>
std::function<void(KivCommandProtocolMessage&)> Set(F f)
{
    return [f](KivCommandProtocolMessage& m) { f(static_cast<M&>(m)); };
}

// For messages that carry only a name. The raw string keeps its inner quotes, so the encoder
// receives a JSON string.
template <class M>
WireCase NameCase(const char* name)
{
    return {name, Make<M>(), Set<M>([](M& m) { EXPECT_EQ(m.SetName("TcpDaemon"), 0); }), R"("TcpDaemon")"};
}

// For responses that carry only a result. The encoder is given the code as an unsigned number:
// 3758162008 is 0xe0010058, which as an int would be negative.
template <class M>
WireCase ResultCase(const char* name)
{
    return {name, Make<M>(), Set<M>([](M& m) { EXPECT_EQ(m.SetResult(KIV_E_ACCESS_DENIED), 0); }), "3758162008"};
}

// For messages that carry one integer; a negative value shows that the sign survives on both
// sides.
template <class M>
WireCase ArgumentCase(const char* name)
{
    return {name, Make<M>(), Set<M>([](M& m) { m.SetArgument(-7); }), "-7"};
}

// For messages without parameters. The empty field text also makes the caller leave out the comma
// after the format.
template <class M>
WireCase EmptyCase(const char* name)
{
    return {name, Make<M>(), [](KivCommandProtocolMessage&) {}, ""};
}

// The table behind both the encoder comparison and the refused formats test. A class appears more
// than once where its content changes the shape of the bytes, such as an empty list or a refusal;
// a new message class needs an entry here to be covered by either test.
std::vector<WireCase> AllClasses()
{
    // Static, because the lambda that uses it runs after this function has returned; that also
    // lets the lambda name it without a capture. The values cover a negative number and the
    // largest int, 2147483647.
    static const int shm[] = {1, -2, 0x7FFFFFFF};
    return {
        NameCase<KivCommandProtocolStopMessage>("Stop"),
        ResultCase<KivCommandProtocolStopResponse>("StopResponse"),
        NameCase<KivCommandProtocolStartMessage>("Start"),
        ResultCase<KivCommandProtocolStartResponse>("StartResponse"),
        EmptyCase<KivCommandProtocolStatisticMessage>("Statistic"),
        {"StatisticResponse", Make<KivCommandProtocolStatisticResponse>(),
         Set<KivCommandProtocolStatisticResponse>([](KivCommandProtocolStatisticResponse& m) {
             // The two increments appear in the expected blob as the first and the last of its six
             // eight-byte little-endian counters; the four between stay zero. The statistic is
             // gone when the message is stored, so SetParameters must have taken over its content
             // by then.
             KivTcpdStatistic statistic;
             statistic.IncrementChecked();
             statistic.IncrementDropped();
             EXPECT_EQ(m.SetParameters(0, &statistic), 0);
         }),
         R"(0, ")" "a0000000" "01000000" "0100000000000000" "0000000000000000" "0000000000000000"
         "0000000000000000" "0000000000000000" "0100000000000000" R"(")"},
        {"StatisticResponse refused", Make<KivCommandProtocolStatisticResponse>(),
         Set<KivCommandProtocolStatisticResponse>(
             [](KivCommandProtocolStatisticResponse& m) { EXPECT_EQ(m.SetParameters(KIV_E_NOT_SUPPORTED, nullptr), 0); }),
         "3758161980"},
        {"Kill", Make<KivCommandProtocolKillMessage>(),
         Set<KivCommandProtocolKillMessage>(
             [](KivCommandProtocolKillMessage& m) { EXPECT_EQ(m.SetParameters("AntiSpam", 0xFFFFFFF0u), 0); }),
         R"("AntiSpam", 4294967280)"},
        ResultCase<KivCommandProtocolKillResponse>("KillResponse"),
        {"RunUpdate", Make<KivCommandProtocolRunUpdateMessage>(),
         Set<KivCommandProtocolRunUpdateMessage>(
             [](KivCommandProtocolRunUpdateMessage& m) { EXPECT_EQ(m.SetParameters("-antispam", false), 0); }),
         R"(["-antispam"], 0)"},
        {"RunUpdate two with flag", Make<KivCommandProtocolRunUpdateMessage>(),
         Set<KivCommandProtocolRunUpdateMessage>([](KivCommandProtocolRunUpdateMessage& m) {
             // A blank inside one text does not split it: the encoder is given two arguments, "-a
             // b" and "c". The second call adds to the list instead of replacing it.
             EXPECT_EQ(m.SetParameters("-a b", true), 0);
             EXPECT_EQ(m.SetParameters("c", true), 0);
         }),
         R"(["-a b", "c"], 1)"},
        {"RunUpdate empty", Make<KivCommandProtocolRunUpdateMessage>(),
         [](KivCommandProtocolMessage&) {}, R"([], 0)"},
        ResultCase<KivCommandProtocolRunUpdateResponse>("RunUpdateResponse"),
        NameCase<KivCommandProtocolRestartMessage>("Restart"),
        ResultCase<KivCommandProtocolRestartResponse>("RestartResponse"),
        {"RunPrevalence", Make<KivCommandProtocolRunPrevalenceMessage>(),
         Set<KivCommandProtocolRunPrevalenceMessage>([](KivCommandProtocolRunPrevalenceMessage& m) {
             EXPECT_EQ(m.AddArgument("one"), 0);
             // An empty text counts as an argument and has to keep its place between the other
             // two.
             EXPECT_EQ(m.AddArgument(""), 0);
             EXPECT_EQ(m.AddArgument("three"), 0);
         }),
         R"(["one", "", "three"])"},
        {"RunPrevalence empty", Make<KivCommandProtocolRunPrevalenceMessage>(),
         [](KivCommandProtocolMessage&) {}, "[]"},
        ResultCase<KivCommandProtocolRunPrevalenceResponse>("RunPrevalenceResponse"),
        NameCase<KivReloadJOVMessage>("ReloadJOV"),
        ResultCase<KivReloadJOVResponse>("ReloadJOVResponse"),
        EmptyCase<KivJOVVersionMessage>("JOVVersion"),
        {"JOVVersionResponse refused", Make<KivJOVVersionResponse>(),
         Set<KivJOVVersionResponse>([](KivJOVVersionResponse& m) {
             // Unlike the statistic response, this one carries its value with a failed result too:
             // the encoder gets both the code and 133137664270475810, which is 0x01D9000011112222.
             EXPECT_EQ(m.SetParameters(KIV_E_FAILED, 0x01D9000011112222ull), 0);
         }),
         "3758161952, 133137664270475810"},
        ArgumentCase<KivCommandProtocolUbodLoadMessage>("UbodLoad"),
        ResultCase<KivCommandProtocolUbodLoadResponse>("UbodLoadResponse"),
        ArgumentCase<KivCommandProtocolUbodUnloadMessage>("UbodUnload"),
        ResultCase<KivCommandProtocolUbodUnloadResponse>("UbodUnloadResponse"),
        ArgumentCase<KivCommandProtocolUbodReloadMessage>("UbodReload"),
        ResultCase<KivCommandProtocolUbodReloadResponse>("UbodReloadResponse"),
        ArgumentCase<KivCommandProtocolUbodUboVersionMessage>("UbodUboVersion"),
        {"UbodUboVersionResponse", Make<KivCommandProtocolUbodUboVersionResponse>(),
         Set<KivCommandProtocolUbodUboVersionResponse>([](KivCommandProtocolUbodUboVersionResponse& m) {
             // The empty last text is still a field of its own and is not left out.
             EXPECT_EQ(m.SetParameters(0, "8.5.850", ""), 0);
         }),
         R"(0, "8.5.850", "")"},
        ArgumentCase<KivCommandProtocolUbodShmGetMessage>("UbodShmGet"),
        {"UbodShmGetResponse", Make<KivCommandProtocolUbodShmGetResponse>(),
         Set<KivCommandProtocolUbodShmGetResponse>(
             [](KivCommandProtocolUbodShmGetResponse& m) { EXPECT_EQ(m.SetParameters(0, shm, 3), 0); }),
         "0, 1, -2, 2147483647"},
        {"UbodShmGetResponse empty", Make<KivCommandProtocolUbodShmGetResponse>(),
         [](KivCommandProtocolMessage&) {}, "0"},
    };
}

TEST(KivCommandProtocolMessages, EveryClassMatchesTheIndependentEncoderAndLoadsBack)
{
    const std::vector<WireCase> cases = AllClasses();
    std::vector<std::string> stored;
    std::vector<std::string> jsonLines;
    for (const WireCase& c : cases) {
        // Pushes format 1 and then format 2 for each case; the index arithmetic in the second loop
        // depends on this order.
        for (unsigned short format : {1, 2}) {
            std::unique_ptr<KivCommandProtocolMessage> message = c.empty();
            c.fill(*message);
            stored.push_back(Stored(*message, format));
            // Builds the encoder's input. RunUpdate with one argument in format 2 becomes [122, 2,
            // ["-antispam"], 0]; a message without fields ends after the format.
            jsonLines.push_back("[" + std::to_string(message->GetKeyword()) + ", " + std::to_string(format) +
                                (c.fields.empty() ? "" : ", " + c.fields) + "]");
        }
    }
    const std::vector<std::string> expected = Encoded(jsonLines);
    // Has to be fatal, since the loop below indexes both vectors with the same i.
    ASSERT_EQ(expected.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
        // Undoes the order of the first loop: i = 5 is case 2 (5 / 2) in format 2 (5 % 2 + 1).
        const WireCase& c = cases[i / 2];
        const unsigned short format = static_cast<unsigned short>(i % 2 + 1);
        EXPECT_EQ(stored[i], expected[i]) << c.name << " format " << format;

        // A fresh message loads the bytes whole and stores them again alike.
        KivBasCommMessageStorage storage;
        Fill(storage, Bytes(stored[i]));
        std::unique_ptr<KivCommandProtocolMessage> loaded = c.empty();
        const unsigned short keyword = loaded->GetKeyword();
        // Cleared so that the keyword check below can pass only if LoadMessage took the keyword
        // from the bytes.
        loaded->SetKeyword(0);
        EXPECT_EQ(loaded->LoadMessage(storage, format), 0) << c.name << " format " << format;
        // A load that stopped early would still succeed, so what is left in the storage is checked
        // separately.
        EXPECT_TRUE(storage.WasAllDataRead()) << c.name;
        EXPECT_EQ(loaded->GetKeyword(), keyword) << c.name;
        // Storing again compares every field at once, without a getter for each class.
        EXPECT_EQ(Stored(*loaded, format), stored[i]) << c.name << " format " << format;
    }
}

// Pins the bytes by hand, independent of the python encoder. Format 2 has the keyword 0x7a, an
// eight-byte count of 1, an eight-byte length of 9, nine UTF-16 little-endian units and the flag
// byte. Format 1 has no count, because its arguments travel as a single text.
TEST(KivCommandProtocolMessages, RunUpdateForTheWatchdogHasTheAgreedBytes)
{
    KivCommandProtocolRunUpdateMessage message;
    ASSERT_EQ(message.SetParameters("-antispam", false), 0);
    const std::string antispam = "2d0061006e00740069007300700061006d00";
    EXPECT_EQ(Stored(message, 2), "7a00" "0100000000000000" "0900000000000000" + antispam + "00");
    EXPECT_EQ(Stored(message, 1), "7a00" "0900000000000000" + antispam + "00");
}

TEST(KivCommandProtocolMessages, OtherFormatsAreRefusedWithoutTouchingTheStream)
{
    for (const WireCase& c : AllClasses()) {
        std::unique_ptr<KivCommandProtocolMessage> message = c.empty();
        c.fill(*message);
        const std::string before = Stored(*message, 2);
        KivBasCommMessageStorage storage;
        // LoadParameters starts behind the keyword, so its two bytes are cut off the stored
        // message.
        Fill(storage, Bytes(before).substr(2));
        // The values directly below and above the two known formats. The same filled storage
        // serves both refusals and the good load after them, so a single byte consumed by a
        // refusal would make that load fail.
        for (unsigned short format : {0, 3}) {
            KivBasCommMessageStorage empty;
            EXPECT_EQ(message->StoreParameters(empty, format), KIV_E_INVALID_ARG) << c.name << " " << format;
            EXPECT_EQ(empty.GetDataSize(), 0u) << c.name;
            EXPECT_EQ(message->LoadParameters(storage, format), KIV_E_INVALID_ARG) << c.name << " " << format;
        }
        // Nothing was read: the whole parameters still load.
        EXPECT_EQ(message->LoadParameters(storage, 2), 0) << c.name;
        EXPECT_TRUE(storage.WasAllDataRead()) << c.name;
        // The forms without a format are refused by every class, since the layout cannot be chosen
        // without one.
        EXPECT_EQ(message->Store(storage), KIV_E_NOT_AVAILABLE);
        EXPECT_EQ(message->Load(storage), KIV_E_NOT_AVAILABLE);
    }
}

TEST(KivCommandProtocolMessages, FormatOneJoinsArgumentsAndLoadsAppend)
{
    KivCommandProtocolRunUpdateMessage sent;
    KivCommandArgumentList list;
    for (const char* text : {"-antispam", "-force"}) {
        KivBasStringBase<char> item;
        ASSERT_EQ(item.Assign(text), 0);
        ASSERT_EQ(list.PushBack(item), 0);
    }
    // The list is exchanged, not copied: the two arguments move into the message and the caller's
    // variable gets what the message held before.
    ASSERT_EQ(sent.SetParameters(list, true), 0);
    EXPECT_TRUE(list.IsEmpty()) << "the caller receives the message's previous, empty list";
    // A null text adds nothing, so the size stays 2. The cast is there to choose the overload that
    // takes a text.
    ASSERT_EQ(sent.SetParameters(static_cast<const char*>(nullptr), true), 0);
    ASSERT_EQ(sent.GetArguments().GetSize(), 2u);

    struct Expect {
        unsigned short format;
        std::vector<std::string> arguments;
    };
    // The same two arguments arrive differently: format 1 joins them with a blank into one text
    // and the receiver cannot separate them again, while format 2 keeps them as two.
    for (const Expect& e : {Expect{1, {"-antispam -force"}}, Expect{2, {"-antispam", "-force"}}}) {
        KivBasCommMessageStorage storage;
        Fill(storage, Bytes(Stored(sent, e.format)));
        KivCommandProtocolRunUpdateMessage received;
        // Gives the receiver an argument and a cleared flag beforehand. The load has to put the
        // new arguments behind "kept" but overwrite the flag.
        ASSERT_EQ(received.SetParameters("kept", false), 0);
        ASSERT_EQ(received.LoadMessage(storage, e.format), 0);
        EXPECT_EQ(received.GetFormat(), e.format);
        EXPECT_TRUE(received.GetFlag());
        std::vector<std::string> got;
        for (unsigned int i = 0; i < received.GetArguments().GetSize(); ++i)
            got.push_back(received.GetArguments()[i].GetValue());
        std::vector<std::string> want = {"kept"};
        want.insert(want.end(), e.arguments.begin(), e.arguments.end());
        EXPECT_EQ(got, want) << "format " << e.format;
    }
}

TEST(KivCommandProtocolMessages, HostileFieldsAreRefused)
{
    // Little-endian 0xffffffff: it fits into 32 bits, so the check for an upper half lets it pass
    // and only the limit on the count can refuse it.
    const std::string bigCount = "ffffffff00000000";
    struct Case {
        const char* name;
        Factory empty;
        std::string parameters;
        int expected;
    };
    // Counts are eight bytes, lowest first. "0000000001000000" is 2 to the power of 32 and reports
    // an overflow, while "0110000000000000" is 4097, which fits 32 bits but is refused as invalid
    // data. The cut cases announce more than follows: the blob claims 8 bytes and has 4, the name
    // claims 5 characters and has one.
    const std::vector<Case> cases = {
        {"count with an upper half", Make<KivCommandProtocolRunPrevalenceMessage>(), "0000000001000000", KIV_E_VALUE_OVERFLOW},
        {"count beyond the limit", Make<KivCommandProtocolRunPrevalenceMessage>(), "0110000000000000", KIV_E_INVALID_DATA},
        {"fewer texts than counted", Make<KivCommandProtocolRunUpdateMessage>(), "0200000000000000" "0000000000000000", KIV_E_END_OF_STREAM},
        {"flag byte 2", Make<KivCommandProtocolRunUpdateMessage>(), "0000000000000000" "02", KIV_E_INVALID_DATA},
        {"flag missing", Make<KivCommandProtocolRunUpdateMessage>(), "0000000000000000", KIV_E_END_OF_STREAM},
        {"shm values beyond the limit", Make<KivCommandProtocolUbodShmGetResponse>(), "00000000" + bigCount, KIV_E_INVALID_DATA},
        {"shm values cut", Make<KivCommandProtocolUbodShmGetResponse>(), "00000000" "0200000000000000" "01000000", KIV_E_END_OF_STREAM},
        {"blob beyond the limit", Make<KivCommandProtocolStatisticResponse>(), "00000000" + bigCount, KIV_E_INVALID_DATA},
        {"blob cut", Make<KivCommandProtocolStatisticResponse>(), "00000000" "0800000000000000" "a0000000", KIV_E_END_OF_STREAM},
        {"name cut", Make<KivCommandProtocolStopMessage>(), "0500000000000000" "4100", KIV_E_END_OF_STREAM},
    };
    for (const Case& c : cases) {
        KivBasCommMessageStorage storage;
        Fill(storage, Bytes(c.parameters));
        std::unique_ptr<KivCommandProtocolMessage> message = c.empty();
        // Format 2, because only there do argument lists have a count to falsify. The bytes hold
        // no keyword, so the parameters are loaded directly.
        EXPECT_EQ(message->LoadParameters(storage, 2), c.expected) << c.name;
    }
}

TEST(KivCommandProtocolMessages, FailedLoadsKeepKeywordAndValues)
{
    // The parameters fail: the message keeps its own keyword.
    KivCommandProtocolStopMessage stop;
    KivBasCommMessageStorage cut;
    // The bytes start with keyword 102, which is not Stop's own, and announce a name of three
    // characters that never come. The keyword has been read by the time the name fails, so the
    // message must not keep it.
    Fill(cut, Bytes("6600" "0300000000000000"));
    EXPECT_TRUE(KIV_FAILED(stop.LoadMessage(cut, 2)));
    EXPECT_EQ(stop.GetKeyword(), KIV_COMMAND_STOP);

    // A cut array leaves the previous values in place.
    KivCommandProtocolUbodShmGetResponse response;
    const int old[] = {5, 6};
    ASSERT_EQ(response.SetParameters(0, old, 2), 0);
    KivBasCommMessageStorage storage;
    // Announces three values and delivers two. Both could be read before the end is noticed, so a
    // load that wrote them straight into the message would have replaced 5 and 6.
    Fill(storage, Bytes("00000000" "0300000000000000" "01000000" "02000000"));
    EXPECT_TRUE(KIV_FAILED(response.LoadParameters(storage, 2)));
    int values[3] = {};
    unsigned int count = 0;
    // Room for one value where two are held: the call fails and reports a count of 0 instead of
    // filling in a part.
    EXPECT_EQ(response.GetValues(values, 1, count), KIV_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(response.GetValues(values, 3, count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(values[0], 5);
    EXPECT_EQ(values[1], 6);
}

TEST(KivCommandProtocolMessages, StatisticBlobTravelsWholeOnlyAfterSuccess)
{
    KivTcpdStatistic counters;
    counters.IncrementChecked();
    // Counted twice so that checked and spam differ, and a mix-up of the two counters would show.
    counters.IncrementSpam();
    counters.IncrementSpam();
    KivCommandProtocolStatisticResponse sent;
    ASSERT_EQ(sent.SetParameters(0, &counters), 0);
    ASSERT_EQ(sent.GetStatisticStream().GetLength(), KivTcpdStatistic::BLOB_SIZE);

    KivBasCommMessageStorage storage;
    Fill(storage, Bytes(Stored(sent, 2)));
    KivCommandProtocolStatisticResponse received;
    ASSERT_EQ(received.LoadMessage(storage, 2), 0);
    EXPECT_EQ(received.GetResult(), 0);
    KivTcpdStatistic copy;
    // Goes through a second statistic object, so the blob is proved readable and not merely of the
    // right length.
    ASSERT_EQ(copy.Load(received.GetStatisticStream()), 0);
    EXPECT_EQ(copy.GetCounters().checked, 1u);
    EXPECT_EQ(copy.GetCounters().spam, 2u);

    // A refusal carries the result alone and leaves the stream empty.
    KivCommandProtocolStatisticResponse refused;
    // Counters are passed along on purpose: with a failed result they have to be ignored.
    ASSERT_EQ(refused.SetParameters(KIV_E_NOT_SUPPORTED, &counters), 0);
    EXPECT_EQ(refused.GetStatisticStream().GetLength(), 0u);
    // Six bytes in all: keyword 105 and the result 0xe001003c, both little-endian, with not even a
    // length for the missing blob. The load below has to accept a message that ends there.
    EXPECT_EQ(Stored(refused, 2), "6900" "3c0001e0");
    KivBasCommMessageStorage refusedBytes;
    Fill(refusedBytes, Bytes("6900" "3c0001e0"));
    KivCommandProtocolStatisticResponse afterRefusal;
    ASSERT_EQ(afterRefusal.LoadMessage(refusedBytes, 2), 0);
    EXPECT_EQ(afterRefusal.GetResult(), KIV_E_NOT_SUPPORTED);
    EXPECT_EQ(afterRefusal.GetStatisticStream().GetLength(), 0u);
}

TEST(KivCommandProtocolMessages, DebugRecordsCarryThePrefixAndTheMessagesItems)
{
    KivCommandProtocolStopMessage stop;
    ASSERT_EQ(stop.SetName("TcpDaemon"), 0);
    KivCommandProtocolStopResponse stopResponse;
    stopResponse.SetResult(KIV_E_ACCESS_DENIED);
    KivCommandProtocolKillMessage kill;
    ASSERT_EQ(kill.SetParameters("AntiSpam", 9), 0);
    KivCommandProtocolRunUpdateMessage runUpdate;
    ASSERT_EQ(runUpdate.SetParameters("-antispam", false), 0);
    KivCommandProtocolUbodShmGetResponse shm;

    struct Case {
        const KivCommandProtocolMessage* message;
        std::vector<std::string> pieces;  // expected in the record's text, in order
    };
    // The pieces for the last two messages are only the prefix, since their lists are left out of
    // the record.
    const std::vector<Case> cases = {
        {&stop, {"Sending message: ", "TcpDaemon"}},
        {&stopResponse, {"Sending message: ", "e0010058"}},
        {&kill, {"Sending message: ", "AntiSpam", "9"}},
        {&runUpdate, {"Sending message: "}},
        {&shm, {"Sending message: "}},
    };
    for (const Case& c : cases) {
        // A new logger for each message, so that exactly one record is expected and it belongs to
        // this message.
        kivtest::TestLogger logger("KIV8.TEST", KIV_LOG_LEVEL_DEBUG);
        c.message->Log(&logger, "Sending message: ");
        const std::vector<kivtest::LogRecord> records = logger.Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, KIV_LOG_LEVEL_DEBUG);
        EXPECT_EQ(records[0].sourceFileId, "KIV8.LINUX.CMDPROT");
        EXPECT_FALSE(records[0].hasFormat);
        size_t position = 0;
        for (const std::string& piece : c.pieces) {
            // Each search starts where the previous piece was found, which enforces the order: the
            // "9" of the kill message has to come after "AntiSpam" starts. After a miss the
            // position is npos and the remaining pieces fail as well.
            position = records[0].message.find(piece, position);
            EXPECT_NE(position, std::string::npos) << piece << " in " << records[0].message;
        }
        EXPECT_EQ(records[0].message.find("-antispam"), std::string::npos) << "lists are not logged";

        // A logger that stops at the info level must receive nothing, because the record is a
        // debug one.
        kivtest::TestLogger quiet("KIV8.TEST", KIV_LOG_LEVEL_INFO);
        c.message->Log(&quiet, "Sending message: ");
        EXPECT_TRUE(quiet.Records().empty());
    }
    // Without a logger the call has to do nothing; getting past this line is the whole check.
    stop.Log(nullptr, "Sending message: ");
}

}  // namespace
