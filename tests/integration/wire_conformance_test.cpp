// What the peers receive, byte for byte: every message the assistant writes to the model service,
// the speech service and the stop endpoint, against the message formats the library promises.
// The peers (tools/devservices, run with --record-raw) report the exact bytes of each message.
#include "audio_support.h"
#include "core/ai_voice_helper.h"
#include "dev_service.h"
#include "log_capture.h"
#include "pump_until.h"
#include "util/clock.h"
#include "util/json.h"

#include <gtest/gtest.h>
#include <rtcsim/control.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

// Drives a real ai_voice_helper against locally started peer processes and compares what they
// report with text built by hand. The fixture sets up certificates, environment and peers before a
// test creates the helper. A test notes the peer's current line count, triggers a send, then waits
// for the matching report from that point and decodes its hex into bytes. Values that differ from
// run to run, such as room ids, UUIDs and task ids, are read back from the message, checked for
// form where it matters and put into the expected text, so the final comparison still covers the
// whole message.
std::string FromHex(const std::string& hex) {
    std::string out;
    // Two digits make one byte, so "7b7d" gives "{}"; an odd digit at the end is ignored.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Most significant byte first, as the speech frames and the subtitle message need it: 258 gives 00
// 00 01 02.
std::string BigEndian32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// Characters of `text` from `pos` on, `count` of them, all in `allowed`.
bool AllOf(const std::string& text, std::size_t pos, std::size_t count, std::string_view allowed) {
    // Checked before any access, so callers may name a range past the end of a short message and
    // get false.
    if (pos + count > text.size()) return false;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (allowed.find(text[i]) == std::string_view::npos) return false;
    }
    return true;
}

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kHexDigits = "0123456789abcdef";

// Lower-case 8-4-4-4-12.
bool IsUuid(const std::string& text) {
    // The exact length comes first because the dash positions below, up to index 23, are read
    // without a further check.
    if (text.size() != 36) return false;
    for (const std::size_t dash : {8, 13, 18, 23}) {
        if (text[dash] != '-') return false;
    }
    // The groups start one past each dash, at 0, 9, 14, 19 and 24; the last ends at 24 + 12 = 36.
    // Upper-case hex digits fail.
    return AllOf(text, 0, 8, kHexDigits) && AllOf(text, 9, 4, kHexDigits) &&
           AllOf(text, 14, 4, kHexDigits) && AllOf(text, 19, 4, kHexDigits) &&
           AllOf(text, 24, 12, kHexDigits);
}

// <game>_room_<13-digit ms>_vek-1_<8 hex digits>.
bool IsRoomId(const std::string& room, const std::string& game) {
    const std::string head = game + "_room_";
    const std::string vek = "_vek-1_";
    // The total length is compared first, which keeps the later offsets inside the string. For
    // game "77" it is 8 + 13 + 7 + 8 = 36 characters.
    return room.size() == head.size() + 13 + vek.size() + 8 && room.rfind(head, 0) == 0 &&
           AllOf(room, head.size(), 13, kDigits) &&
           room.compare(head.size() + 13, vek.size(), vek) == 0 &&
           AllOf(room, head.size() + 13 + vek.size(), 8, kHexDigits);
}

// The string value of the first "key":"..." member in `text`.
std::string MemberText(const std::string& text, const std::string& key) {
    // A plain text search, so it also works on a whole speech frame with binary bytes in front of
    // the JSON. It needs the compact form, with no space after the colon.
    const std::string start = "\"" + key + "\":\"";
    const std::size_t pos = text.find(start);
    if (pos == std::string::npos) return {};
    // The value ends at the next quote and escapes are not decoded, which is enough for the UUIDs
    // read with it.
    const std::size_t end = text.find('"', pos + start.size());
    return end == std::string::npos ? std::string()
                                    : text.substr(pos + start.size(), end - pos - start.size());
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains `from` is not
    // replaced again.
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// One message a peer received: its bytes and whether it came as a binary frame.
struct Received {
    std::string bytes;
    bool binary = false;
};

// GoogleTest builds a new fixture for each test, so each one gets its own peers, captured log and
// line counts starting afresh.
class WireConformanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pki.ok());
        // Port 0 is treated as a peer that did not start; a fatal failure here keeps the test body
        // from running.
        ASSERT_NE(model.port(), 0);
        ASSERT_NE(speech.port(), 0);
        ASSERT_NE(stop_endpoint.port(), 0);
        rtcsim::Reset();
        // Set here because the speech peer's port is known only once that peer is running. It has
        // to be in place before a test creates the helper.
        tts_host.emplace("TALVEN_TTS_HOST", "localhost:" + std::to_string(speech.port()));
    }

    void TearDown() override {
        // The helper goes first, while the simulator and the peers it talks to still exist; the
        // simulator's state is cleared afterwards.
        helper.reset();
        rtcsim::Reset();
    }

    // The new helper is built before the assignment destroys an old one. Tests that create a
    // second helper therefore reset the first themselves, or both would be alive for a moment.
    void Create(CoreTimings timings = {}) { helper = std::make_unique<ai_voice_helper>(timings); }

    std::string StopUrl() const {
        return "http://127.0.0.1:" + std::to_string(stop_endpoint.port()) + "/voice/stop";
    }

    void InitializeRtc(const char* game_id = "", const char* account_type = "") {
        // The configuration holds a bare pointer into this string, so it must stay a named local
        // that outlives the InitializeRTC call.
        const std::string url = StopUrl();
        // "room-0" is not the room the requests are expected to name: the tests read a generated
        // id from the pre_volcano_rtc request instead.
        const RTCConfig rtc{"app-1", nullptr, "room-0",     "user-1",   nullptr,
                            "vek-1", game_id, account_type, url.c_str()};
        ASSERT_TRUE(helper->InitializeRTC(&rtc));
    }

    void InitializeModel(const char* auth_token = "sid=xyz") {
        ASSERT_TRUE(helper->InitializeLLM("127.0.0.1", model.port(), "/ws", auth_token, false));
        // A true result from InitializeLLM is not taken as a finished connection. Waiting here
        // keeps the following sends from racing the connection set-up.
        ASSERT_TRUE(PumpUntil([&] { return helper->llm_client->IsConnected(); }, 5s));
    }

    // Opens a voice session; the room id the assistant made, as the pre_volcano_rtc request
    // carried it.
    std::string WakeIntoRoom() {
        // Counted before the wake, so the request cannot slip in ahead of the starting point and
        // an earlier session's request is not picked up.
        const std::size_t from = model.LineCount();
        helper->OnWakeEvent(true);
        const Received request = NextModelMessage(from, "pre_volcano_rtc");
        // The request leaves before the session is up; callers rely on a started session, so the
        // log line is awaited too. EXPECT is used because ASSERT cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
        Json::Value value;
        EXPECT_TRUE(ParseJson(request.bytes, value));
        // If no request came, the value is null and this gives an empty string, which the caller
        // can test for.
        return value["room_id"].asString();
    }

    // The first message the model peer reported from line `from` on whose text contains
    // `needle` (pings skipped unless asked for).
    Received NextModelMessage(std::size_t from, const std::string& needle = "") {
        // Filled by the predicate as a side effect when it accepts a line. After a time-out it
        // stays empty, a failure is recorded and the test carries on with empty bytes.
        Received out;
        const auto line = model.WaitForLine(
            [&](const std::string& l) {
                Json::Value event;
                if (!ParseJson(l, event) || event["event"].asString() != "message") return false;
                const std::string bytes = FromHex(event["raw"].asString());
                const bool ping = bytes.rfind(R"({"type":"ping")", 0) == 0;
                // Heartbeats can arrive between any two messages. The needle "ping" accepts
                // nothing but heartbeats, and every other needle, the empty one included, skips
                // them.
                if (ping != (needle == "ping")) return false;
                if (bytes.find(needle) == std::string::npos) return false;
                out = {bytes, event["binary"].asBool()};
                return true;
            },
            5s, from);
        EXPECT_TRUE(line) << "no model message containing " << needle;
        return out;
    }

    // The next speech frame with the given event number from line `from` on.
    Received NextSpeechFrame(std::size_t& from, int event_no) {
        Received out;
        const auto line = speech.WaitForLine(
            [&](const std::string& l) {
                Json::Value event;
                if (!ParseJson(l, event) || event["event"].asString() != "frame" ||
                    event["event_no"].asInt() != event_no) {
                    return false;
                }
                out = {FromHex(event["raw"].asString()), true};
                return true;
            },
            10s, from);
        EXPECT_TRUE(line) << "no speech frame with event " << event_no;
        // The wait returns the line's text and not its index, so the line is looked up again. The
        // first equal line from `from` on is the accepted one, since an equal line before it would
        // have been accepted too.
        const std::vector<std::string> lines = speech.Lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            // After a time-out there is no line, and the cursor stays where it was.
            if (line && lines[i] == *line) {
                from = i + 1;
                break;
            }
        }
        return out;
    }

    // Members are built in this order: the certificate files must exist before `trust` and
    // `speech` name them, and the environment must be set before a helper is created.
    TestPki pki;
    AudioTempDir scratch;
    ScopedEnv trust{"TALVEN_CA_FILE", pki.File("ca.pem")};
    ScopedEnv backend{"TALVEN_AUDIO_BACKEND", "virtual"};
    ScopedEnv format{"TALVEN_VIRTUAL_AUDIO_FORMAT", "48000:1:s16"};
    LogCapture log;
    // "--record-raw" makes the peer report the "raw" hex that NextModelMessage decodes.
    DevService model{"model_service.py", {"--piece-ms", "2", "--record-raw"}};
    DevService speech{
        "tts_service.py",
        {"--cert", pki.File("server.pem"), "--key", pki.File("server.key"), "--record-raw"}};
    DevService stop_endpoint{"http_peer.py", {"--reply", R"({"code":0})"}};
    std::optional<ScopedEnv> tts_host;
    // Null until a test calls Create.
    std::unique_ptr<ai_voice_helper> helper;
};

// Typed queries, queries with a picture and pass-through queries, as the model service gets
// them: the host's members, the session's "rtc_info", the service defaults for queries that are
// not of type "text", one JSON writer's bytes (keys in byte order, non-ASCII unescaped) and the
// closing line feed, in a binary frame. {rtc} stands for the session's "rtc_info" member.
TEST_F(WireConformanceTest, QueriesAreSentAsTheirCompletedJsonText) {
    Create();
    InitializeRtc();
    InitializeModel();
    const std::string room = WakeIntoRoom();
    ASSERT_FALSE(room.empty());
    // The game id stays the empty string it was configured with, although the voice chat requests
    // replace an empty one by a number.
    const std::string rtc_info =
        R"("rtc_info":{"game_id":"","room_id":")" + room + R"(","round_id":0,"user_id":"user-1"})";
    // These three keys are neighbours in byte order only when nothing sorts between them.
    // "image_base64" and "instruction_info" fall between "filename" and "location", so rows with
    // those members spell the defaults out. "scene" and "type" sort after "rtc_info" and are
    // written separately in each row.
    constexpr const char* kDefaults =
        R"("filename":"voice_query.jpg","location":"forward","model":"active",)";

    struct Row {
        const char* what;
        std::function<bool(ai_voice_helper&)> send;
        std::string needle;  // picks the message out of the peer's stream
        std::string sent;
    };
    const auto query = [](const char* json) {
        // Captures the bare pointer, which is fine for the string literals passed below because
        // they live as long as the program.
        return [json](ai_voice_helper& h) { return h.SendQueryToLLM(json); };
    };
    // The type comparison is case-sensitive: "Text" receives the defaults that "text" does not.
    // Defaults fill in absent members and leave present ones alone, so "scene":null survives,
    // while a missing type becomes "image". "rtc_info" is the exception, since the host's own
    // value is replaced.
    const Row rows[] = {
        {"traced text query", query(R"({"type":"text","query":"q1","trace_id":"t1"})"), "q1",
         R"({"done":true,"query":"q1",{rtc},"trace_id":"t1","type":"text"})"},
        {"text query without a trace id", query(R"({"type":"text","query":"q2"})"), "q2",
         R"({"done":true,"query":"q2",{rtc},"type":"text"})"},
        {"side query with an image",
         query(R"({"type":"text","query":"q3","trace_id":"t3","image":"shot.png"})"), "q3",
         R"({"done":true,"image":"shot.png","query":"q3",{rtc},"trace_id":"t3","type":"text"})"},
        {"done given by the host", query(R"({"type":"text","query":"q4","done":false})"), "q4",
         R"({"done":false,"query":"q4",{rtc},"type":"text"})"},
        {"host rtc_info replaced",
         query(R"({"type":"text","query":"q5","rtc_info":{"user_id":"host","x":1}})"), "q5",
         R"({"done":true,"query":"q5",{rtc},"type":"text"})"},
        {"no type: service defaults", query(R"({"query":"q6","trace_id":"t6"})"), "q6",
         std::string(R"({"done":true,)") + kDefaults +
             R"("query":"q6",{rtc},"scene":"boss","trace_id":"t6","type":"image"})"},
        {"other type and a null member kept", query(R"({"type":"Text","scene":null,"q":"q7"})"),
         "q7",
         std::string(R"({"done":true,)") + kDefaults +
             R"("q":"q7",{rtc},"scene":null,"type":"Text"})"},
        {"non-ASCII text unescaped, boolean trace id",
         query(R"({"type":"text","query":"q8 你好","trace_id":true})"), "q8 你好",
         R"({"done":true,"query":"q8 你好",{rtc},"trace_id":true,"type":"text"})"},
        {"pass-through",
         query(R"({"type":"instruction","instruction_info":"research_report","q":"q9"})"), "q9",
         R"({"done":true,"filename":"voice_query.jpg","instruction_info":"research_report","location":"forward","model":"active","q":"q9",{rtc},"scene":"boss","type":"instruction"})"},
        {"query with a picture",
         [](ai_voice_helper& h) {
             // Null for the file name gives "voice_query.png", and null for the session leaves
             // "session_id" out altogether; the empty strings of q12 have the same effect.
             return h.SendQueryWithImageToLLM("q10", "aGVsbG8=", nullptr, nullptr);
         },
         "q10",
         R"({"done":true,"filename":"voice_query.png","image_base64":"aGVsbG8=","location":"forward","model":"active","query":"q10",{rtc},"scene":"boss","type":"image"})"},
        {"query with a picture, file name and session",
         [](ai_voice_helper& h) {
             return h.SendQueryWithImageToLLM("q11", "AA==", "cap.jpg", "s-1");
         },
         "q11",
         R"({"done":true,"filename":"cap.jpg","image_base64":"AA==","location":"forward","model":"active","query":"q11",{rtc},"scene":"boss","session_id":"s-1","type":"image"})"},
        {"query with an empty picture",
         [](ai_voice_helper& h) { return h.SendQueryWithImageToLLM("q12", "", "", ""); }, "q12",
         R"({"done":true,"filename":"voice_query.png","location":"forward","model":"active","query":"q12",{rtc},"scene":"boss","type":"image"})"},
        {"pass-through with a picture: the picture stays behind",
         [](ai_voice_helper& h) {
             // The query text is itself a pass-through query, so it is completed like q9. The
             // picture, "x.png" and "s-2" leave no trace, and the file name is the ordinary
             // default.
             return h.SendQueryWithImageToLLM(
                 R"({"type":"instruction","instruction_info":"research_report","q":"q13"})",
                 "AA==", "x.png", "s-2");
         },
         "q13",
         R"({"done":true,"filename":"voice_query.jpg","instruction_info":"research_report","location":"forward","model":"active","q":"q13",{rtc},"scene":"boss","type":"instruction"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::size_t from = model.LineCount();
        ASSERT_TRUE(row.send(*helper));
        // The quotes around the needle keep "q1" from matching "q10" to "q13".
        const Received got = NextModelMessage(from, "\"" + row.needle + "\"");
        EXPECT_EQ(got.bytes, Replace(row.sent, "{rtc}", rtc_info) + "\n");
        EXPECT_TRUE(got.binary);
    }
}

// The session's identity as it stands: empty before any RTC configuration, and the round id of
// the room's latest subtitle.
TEST_F(WireConformanceTest, RtcInfoCarriesTheSessionAsItStands) {
    Create();
    InitializeModel();
    helper->OnWakeEvent(true);  // no RTC configuration: typed queries only
    std::size_t from = model.LineCount();
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"r1"})"));
    EXPECT_EQ(
        NextModelMessage(from, "r1").bytes,
        R"({"done":true,"query":"r1","rtc_info":{"game_id":"","room_id":"","round_id":0,"user_id":""},"type":"text"})"
        "\n");

    // Ends the first helper and its connection before the second is built, so that only one is
    // ever talking to the model peer.
    helper.reset();
    Create();
    InitializeRtc("31");
    InitializeModel();
    const std::string room = WakeIntoRoom();
    // A subtitle that is not yet definite still moves the round id on.
    const std::string payload =
        R"({"data":[{"definite":false,"text":"hey","userId":"user-1","roundId":7}]})";
    // Four letters, a big-endian length, then the JSON. The payload here is 72 bytes, so the
    // length is 00 00 00 48.
    const std::string message = "subv" + BigEndian32(payload.size()) + payload;
    ASSERT_TRUE(rtcsim::InjectBinaryMessage("bot-1", message.data(), message.size()));
    // The subtitle has to be handled before the query is built; otherwise "round_id" could still
    // be 0.
    ASSERT_TRUE(rtcsim::Flush());
    from = model.LineCount();
    ASSERT_TRUE(helper->SendQueryToLLM(R"({"type":"text","query":"r2"})"));
    EXPECT_EQ(NextModelMessage(from, "r2").bytes,
              R"({"done":true,"query":"r2","rtc_info":{"game_id":"31","room_id":")" + room +
                  R"(","round_id":7,"user_id":"user-1"},"type":"text"})"
                  "\n");
}

// The voice chat's start over the model connection and its stop at the host's endpoint: the
// request bodies, and the stop's headers in the order they went out.
TEST_F(WireConformanceTest, VoiceChatStartAndStopRequests) {
    struct Row {
        const char* game_id;
        const char* account_type;
        const char* auth_token;
        // Goes into the expected JSON without quotes, because these requests carry the game id as
        // a number, unlike the string in "rtc_info".
        std::string numeric_game_id;
        std::string sent_account_type;
    };
    // The first row leaves game id and account type empty to get the defaults, 2002052 and "orva".
    // The second sets both and has an empty token, which must drop the Cookie header.
    const Row rows[] = {
        {"", "", "sid=xyz", "2002052", "orva"},
        {"77", "vip", "", "77", "vip"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.numeric_game_id);
        Create();
        InitializeRtc(row.game_id, row.account_type);
        InitializeModel(row.auth_token);
        const std::size_t from = model.LineCount();
        helper->OnWakeEvent(true);
        const Received start = NextModelMessage(from, "pre_volcano_rtc");
        Json::Value value;
        ASSERT_TRUE(ParseJson(start.bytes, value));
        const std::string room = value["room_id"].asString();
        // The id contains a time and hex digits that change with each run, so its form is checked
        // before it is used in the expected bytes.
        EXPECT_TRUE(IsRoomId(room, row.numeric_game_id)) << room;
        EXPECT_EQ(start.bytes, R"({"account_type":")" + row.sent_account_type +
                                   R"(","from_src":"game_voice_chat","game_id":)" +
                                   row.numeric_game_id +
                                   R"(,"instruction_info":"pre_volcano_rtc","room_id":")" + room +
                                   R"(","type":"instruction","user_id":"user-1"})"
                                   "\n");
        EXPECT_TRUE(start.binary);
        // The session must be up before it is closed, since the second half of the test expects a
        // stop request for it.
        ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));

        const std::size_t stop_from = stop_endpoint.LineCount();
        helper->OnManualClose();
        const auto line = stop_endpoint.WaitForLineContaining("\"request\"", 5s, stop_from);
        ASSERT_TRUE(line);
        Json::Value event;
        ASSERT_TRUE(ParseJson(*line, event));
        EXPECT_EQ(event["method"].asString(), "POST");
        EXPECT_EQ(event["path"].asString(), "/voice/stop");
        const std::string body = event["body"].asString();
        Json::Value stop;
        ASSERT_TRUE(ParseJson(body, stop));
        // The task id is not known in advance: its prefix is checked, then the id read back
        // completes the expected body.
        const std::string task = stop["task_id"].asString();
        EXPECT_EQ(task.rfind("task-", 0), 0u) << task;
        EXPECT_EQ(body, R"({"game_id":)" + row.numeric_game_id + R"(,"head":{"vek_id":"vek-1"},)" +
                            R"("room_id":")" + room + R"(","task_id":")" + task + R"("})" + "\n");
        // A vector of pairs keeps order, repeated names and letter case, all of which the
        // comparison below covers.
        std::vector<std::pair<std::string, std::string>> headers;
        for (const Json::Value& header : event["headers"]) {
            headers.emplace_back(header[0].asString(), header[1].asString());
        }
        const std::string origin = "http://127.0.0.1:" + std::to_string(stop_endpoint.port());
        std::vector<std::pair<std::string, std::string>> expected = {
            {"Pragma", "no-cache"},
            {"Cache-Control", "no-cache"},
            {"Host", "127.0.0.1:" + std::to_string(stop_endpoint.port())},
            {"connection", "close"},  // no connection is reused
            {"Referer", origin + "/"},
            {"Content-Type", "application/json"},
        };
        // An empty token means no Cookie header at all, not an empty one. When present it stands
        // before Content-Length.
        if (*row.auth_token) expected.emplace_back("Cookie", row.auth_token);
        // The length counts the body's closing line feed as well.
        expected.emplace_back("Content-Length", std::to_string(body.size()));
        EXPECT_EQ(headers, expected);
        // Without this the next row's Create would build a second helper while this one is still
        // alive.
        helper.reset();
    }
}

// The app heartbeat: {"type":"ping","timestamp":<wall-clock ms>} without a line feed.
TEST_F(WireConformanceTest, AppHeartbeatPing) {
    CoreTimings timings;
    // Short enough for a heartbeat to arrive well inside the five seconds NextModelMessage waits.
    timings.llm_client.heartbeat_interval = 200ms;
    Create(timings);
    // Read before the connection exists, so that it is a true lower bound for the timestamp.
    const std::int64_t before = UnixTimeMs();
    InitializeModel();
    const Received ping = NextModelMessage(0, "ping");
    const std::int64_t after = UnixTimeMs();
    const std::string head = R"({"type":"ping","timestamp":)";
    // Guarantees at least one digit and keeps the unsigned subtraction below from wrapping on a
    // short message.
    ASSERT_GT(ping.bytes.size(), head.size() + 1) << ping.bytes;
    // What remains without the head and the closing brace: a 13-digit time makes 41 bytes, and 41
    // - 27 - 1 = 13.
    const std::size_t digits = ping.bytes.size() - head.size() - 1;
    ASSERT_EQ(ping.bytes.substr(0, head.size()), head);
    ASSERT_TRUE(AllOf(ping.bytes, head.size(), digits, kDigits)) << ping.bytes;
    ASSERT_EQ(ping.bytes.back(), '}') << ping.bytes;
    const std::int64_t stamp = std::stoll(ping.bytes.substr(head.size(), digits));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_TRUE(ping.binary);
}

// Every speech frame kind: header 11 14 10 00, the event, the session id block for session
// events, then the payload's length and bytes. Identifiers are fresh UUIDs; the rest is fixed.
TEST_F(WireConformanceTest, SpeechFramesOfAConnectionAndItsSessions) {
    Create();
    const auto frame = [](std::int32_t event, const std::string& session,
                          const std::string& payload) {
        // The length is given because the header ends in a zero byte; without it the string would
        // stop after three bytes.
        std::string out("\x11\x14\x10\x00", 4);
        out += BigEndian32(static_cast<std::uint32_t>(event));
        // Events 1 and 2 concern the connection and have no session block. Event 1 with "{}" is
        // therefore 14 bytes: the header, 00 00 00 01, 00 00 00 02 and the two braces.
        if (event != 1 && event != 2) out += BigEndian32(session.size()) + session;
        return out + BigEndian32(payload.size()) + payload;
    };
    const auto session_json = [](int event, const std::string& uid, const std::string& context,
                                 const std::string* text) {
        // "additions" is JSON text inside a JSON string, so its inner quotes must reach the wire
        // with backslashes; the raw literals keep them as written.
        std::string additions = R"({)";
        // Present only when there is an emotion; it sorts ahead of the two fixed members.
        if (!context.empty()) additions += R"(\"context_texts\":[\")" + context + R"(\"],)";
        additions += R"(\"disable_markdown_filter\":true,\"use_tag_parser\":true})";
        return R"({"event":)" + std::to_string(event) +
               R"(,"namespace":"BidirectionalTTS","req_params":{"additions":")" + additions +
               R"(","audio_params":{"enable_timestamp":true,"format":"pcm","sample_rate":48000},"speaker":"voice-1")" +
               (text ? R"(,"text":")" + *text + "\"" : std::string()) + R"(},"user":{"uid":")" +
               uid + R"("}})";
    };
    // The session id of a session frame and the uid of its payload.
    const auto ids = [](const std::string& bytes) {
        std::pair<std::string, std::string> out;
        // A frame that never came has no bytes; the empty ids returned then fail the callers' UUID
        // checks.
        if (bytes.size() < 12) return out;
        // The session length takes bytes 8 to 11, after the header and the event. Its low byte is
        // enough for a 36-character UUID, which then fills bytes 12 to 47.
        const std::size_t length = static_cast<unsigned char>(bytes[11]);
        out.first = bytes.substr(12, length);
        out.second = MemberText(bytes, "uid");
        return out;
    };

    // One cursor for the whole test, so the frames must appear in the order in which they are
    // asked for.
    std::size_t from = 0;
    ASSERT_TRUE(helper->InitializeTTS("app-1", "speech-key", "voice-1"));
    EXPECT_EQ(NextSpeechFrame(from, 1).bytes, frame(1, "", "{}"));

    struct Row {
        const char* text_json;  // handed to SendTextToTTS
        std::vector<int> frames;
    };
    // A number as "text" is not text: nothing is sent for it.
    const Row first_reply[] = {
        {R"({"text":42})", {}},
        {R"({"text":"hello"})", {100, 200}},
        {R"({"text":"[done]"})", {102}},
    };
    std::string session;
    // The row without frames waits for nothing. A frame wrongly sent for it would be met by the
    // next row, whose comparison expects "hello".
    for (const Row& row : first_reply) {
        SCOPED_TRACE(row.text_json);
        helper->SendTextToTTS(row.text_json);
        for (const int event : row.frames) {
            const Received got = NextSpeechFrame(from, event);
            const auto [sid, uid] = ids(got.bytes);
            EXPECT_TRUE(IsUuid(sid)) << sid;
            // The session's first frame sets the id that the following frames of the reply must
            // repeat.
            if (event == 100) session = sid;
            EXPECT_EQ(sid, session);
            const std::string text = "hello";
            const std::string payload = event == 100   ? session_json(100, uid, "", nullptr)
                                        : event == 200 ? session_json(200, uid, "", &text)
                                                       : "{}";
            // The payload of event 102 is "{}" and has no uid to check.
            if (event != 102) {
                EXPECT_TRUE(IsUuid(uid)) << uid;
            }
            EXPECT_EQ(got.bytes, frame(event, session, payload));
        }
    }

    // The next reply: a fresh session, the emotion as context text, non-ASCII text as it is;
    // stopping it cancels the session.
    helper->SendTextToTTS(R"({"text":"你好","emotion":"happy"})");
    const Received start = NextSpeechFrame(from, 100);
    const auto [second, start_uid] = ids(start.bytes);
    EXPECT_TRUE(IsUuid(second));
    EXPECT_NE(second, session);
    EXPECT_EQ(start.bytes, frame(100, second, session_json(100, start_uid, "happy", nullptr)));
    const Received task = NextSpeechFrame(from, 200);
    const std::string text = "你好";
    EXPECT_EQ(task.bytes,
              frame(200, second, session_json(200, ids(task.bytes).second, "happy", &text)));
    // The uid is new for each frame, even within one session, so each expected payload takes it
    // from its own frame.
    EXPECT_NE(ids(task.bytes).second, start_uid);
    helper->StopTTS();
    // A stopped reply ends with event 101, where one finished by "[done]" ends with 102.
    EXPECT_EQ(NextSpeechFrame(from, 101).bytes, frame(101, second, "{}"));

    // Destroying the helper is what closes the speech connection, so event 2 is looked for
    // afterwards.
    helper.reset();
    EXPECT_EQ(NextSpeechFrame(from, 2).bytes, frame(2, "", "{}"));
}

}  // namespace
}  // namespace talven::testing
