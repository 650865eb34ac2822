// What the host's log callback receives for each host operation: the exact "[ai_voice_helper] ",
// "[voice_api] " and "[main] " lines, with their levels, in order. Other components' lines are not
// compared here; the idle timer's thread announces itself on its own schedule and is left out.
#include "core/ai_voice_helper.h"
#include "dev_service.h"
#include "log_capture.h"
#include "pump_until.h"
#include "util/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <rtcsim/control.h>
#include <talven/voice_helper.h>

#include <functional>
#include <string>
#include <vector>

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kInfo = LogLevel::INFO;
constexpr int kWarn = LogLevel::WARN;
constexpr int kError = LogLevel::ERROR;

void NoState(int, int, void*) {}
void NoComplete(void*) {}
void NoText(const char*, void*) {}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

struct Row {
    const char* what;
    std::function<void(ai_voice_helper&)> run;
    std::vector<LogLine> lines;
};

class LogConformanceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        rtcsim::Reset();
        helper = std::make_unique<ai_voice_helper>();
    }
    void TearDown() override {
        helper.reset();
        rtcsim::Reset();
    }

    // Lines of threads that run on their own schedule (the idle timer, the room's audio pull,
    // the RTC SDK's notifications) are not ordered against the operation's own lines.
    static bool OnItsOwnSchedule(std::string_view text) {
        for (const std::string_view prefix :
             {"[ai_voice_helper] Timeout check thread",
              "[ai_voice_helper] RTC audio pull thread started",
              "[ai_voice_helper] RTC audio pull thread priority: ",
              "[ai_voice_helper] RTC audio pull thread stopped, total pulls=",
              "[ai_voice_helper] Room state changed: ", "[ai_voice_helper] User joined: ",
              "[ai_voice_helper] User leave: ", "[ai_voice_helper] Subtitle state: ",
              // Written by the HTTP worker when the answer comes, in no order with the close.
              "[main] CallStopVoiceChat response:"}) {
            if (text.starts_with(prefix)) return true;
        }
        return false;
    }

    std::vector<LogLine> OwnLines() const {
        std::vector<LogLine> out;
        for (const LogLine& line : log.Lines()) {
            const std::string_view text = line.message;
            if (OnItsOwnSchedule(text)) continue;
            if (text.starts_with("[ai_voice_helper] ") || text.starts_with("[voice_api] ") ||
                text.starts_with("[main] ")) {
                out.push_back(line);
            }
        }
        return out;
    }

    // Runs each row on a cleared log; {room} in an expected line stands for the room id the
    // assistant holds after the row.
    void Check(const std::vector<Row>& rows, const std::string* task = nullptr) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            log.Clear();
            row.run(*helper);
            std::vector<LogLine> expected = row.lines;
            std::string room;
            {
                std::lock_guard lock(helper->rtc_texts_mutex);
                room = helper->room_id;
            }
            for (LogLine& line : expected) {
                line.message = Replace(line.message, "{room}", room);
                if (task) line.message = Replace(line.message, "{task}", *task);
            }
            if (!expected.empty()) {
                EXPECT_TRUE(log.WaitFor(expected.back().message, 5s));
            }
            EXPECT_EQ(OwnLines(), expected);
        }
    }

    LogCapture log;
    std::unique_ptr<ai_voice_helper> helper;
};

TEST_F(LogConformanceTest, EntryPointsLogCreationAndDestruction) {
    log.Clear();
    IVoiceHelper* created = CreateVoiceHelper();
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(OwnLines(), (std::vector<LogLine>{
                              {kInfo, "[voice_api] CreateVoiceHelper called (RTC version)"},
                              {kInfo, "[ai_voice_helper] RTC version created"},
                              {kInfo, "[voice_api] Voice helper instance created successfully"},
                          }));
    log.Clear();
    DestroyVoiceHelper(created);
    const std::vector<LogLine> destroyed = OwnLines();
    ASSERT_GE(destroyed.size(), 3u);
    EXPECT_EQ(destroyed.front(), (LogLine{kInfo, "[voice_api] DestroyVoiceHelper called"}));
    EXPECT_EQ(destroyed[destroyed.size() - 2],
              (LogLine{kInfo, "[ai_voice_helper] RTC version destroyed"}));
    EXPECT_EQ(destroyed.back(), (LogLine{kInfo, "[voice_api] Voice helper instance destroyed"}));
    log.Clear();
    DestroyVoiceHelper(nullptr);
    EXPECT_EQ(OwnLines(), (std::vector<LogLine>{{kInfo, "[voice_api] DestroyVoiceHelper called"}}));
}

// Registration, configuration and the setters, on an assistant with nothing initialised.
TEST_F(LogConformanceTest, SettersAndOperationsBeforeInitialisation) {
    const AIConfig empty{};
    const AIConfig config{"en-US", "wss://model", "opt", 0.5f, 7, "voice-9", 1.5f};
    const OpenAPIAuth auth{"c1", "c2"};
    const RTCConfig no_vek{"app", nullptr, "room", "uid", nullptr, nullptr, "", "", ""};
    Check({
        {"TTS complete callback set",
         [](ai_voice_helper& h) { h.SetTTSCompleteCallback(&NoComplete, nullptr); },
         {{kInfo, "[ai_voice_helper] TTS complete callback set"}}},
        {"TTS complete callback cleared",
         [](ai_voice_helper& h) { h.SetTTSCompleteCallback(nullptr, nullptr); },
         {{kInfo, "[ai_voice_helper] TTS complete callback cleared"}}},
        {"LLM callback set",
         [](ai_voice_helper& h) { h.SetLLMCallback(&NoText, nullptr); },
         {{kInfo, "[ai_voice_helper] LLM callback set"}}},
        {"LLM callback cleared",
         [](ai_voice_helper& h) { h.SetLLMCallback(nullptr, nullptr); },
         {{kInfo, "[ai_voice_helper] LLM callback cleared"}}},
        {"state and ASR callbacks log at DEBUG only",
         [](ai_voice_helper& h) {
             h.SetStateChangedCallback(&NoState, nullptr);
             h.SetASRCallback(&NoText, nullptr);
         },
         {}},
        {"voice error callback set and cleared",
         [](ai_voice_helper& h) {
             h.SetVoiceErrorCallback(&NoText, nullptr);
             h.SetVoiceErrorCallback(nullptr, nullptr);
         },
         {{kInfo, "[ai_voice_helper] Voice error callback set"},
          {kInfo, "[ai_voice_helper] Voice error callback cleared"}}},
        {"null AI config",
         [](ai_voice_helper& h) { h.SetAIConfig(nullptr); },
         {{kWarn, "[ai_voice_helper] SetAIConfig: config is null"}}},
        {"AI config of null strings",
         [&](ai_voice_helper& h) { h.SetAIConfig(&empty); },
         {{kInfo, "[ai_voice_helper] AI config set: llm_endpoint=, tts_voice="}}},
        {"AI config",
         [&](ai_voice_helper& h) { h.SetAIConfig(&config); },
         {{kInfo, "[ai_voice_helper] AI config set: llm_endpoint=wss://model, tts_voice=voice-9"}}},
        {"OpenAPI auth",
         [&](ai_voice_helper& h) {
             h.SetOpenAPIAuth(nullptr);
             h.SetOpenAPIAuth(&auth);
         },
         {{kWarn, "[ai_voice_helper] SetOpenAPIAuth: auth is null"},
          {kInfo, "[ai_voice_helper] OpenAPI auth set"}}},
        {"invalid RTC configs",
         [&](ai_voice_helper& h) {
             EXPECT_FALSE(h.InitializeRTC(nullptr));
             EXPECT_FALSE(h.InitializeRTC(&no_vek));
         },
         {{kError, "[ai_voice_helper] InitializeRTC: invalid config"},
          {kError, "[ai_voice_helper] InitializeRTC: invalid config"}}},
        {"VAD timeout suppression, logged when it changes",
         [](ai_voice_helper& h) {
             h.SetVADTimeoutSuppressed(true);
             h.SetVADTimeoutSuppressed(true);
             h.SetVADTimeoutSuppressed(false);
         },
         {{kInfo, "[ai_voice_helper] VAD timeout suppressed: true"},
          {kInfo, "[ai_voice_helper] VAD timeout suppressed: false"}}},
        {"signal suppression",
         [](ai_voice_helper& h) {
             h.SetSignalSuppressed("quit", true);
             h.SetSignalSuppressed("quit", false);
         },
         {{kInfo, "[ai_voice_helper] Signal 'quit' suppressed: true"},
          {kInfo, "[ai_voice_helper] Signal 'quit' suppressed: false"}}},
        {"remote audio, logged when it changes",
         [](ai_voice_helper& h) {
             h.SetRemoteAudioMuted(false);
             h.SetRemoteAudioMuted(true);
             h.SetRemoteAudioMuted(false);
         },
         {{kInfo, "[ai_voice_helper] Remote audio muted"},
          {kInfo, "[ai_voice_helper] Remote audio unmuted"}}},
        {"microphone mute logs nothing",
         [](ai_voice_helper& h) {
             h.SetMicrophoneMuted(true);
             h.SetMicrophoneMuted(false);
         },
         {}},
        {"model initialisation without host",
         [](ai_voice_helper& h) { EXPECT_FALSE(h.InitializeLLM(nullptr, 1, "/ws", "", false)); },
         {{kError, "[ai_voice_helper] InitializeLLM: invalid params"}}},
        {"queries before the model is initialised",
         [](ai_voice_helper& h) {
             EXPECT_FALSE(h.SendQueryToLLM(R"({"type":"text"})"));
             EXPECT_FALSE(h.SendQueryWithImageToLLM("q", "AA==", nullptr, nullptr));
         },
         {{kWarn, "[ai_voice_helper] SendQueryToLLM: LLM not initialized"},
          {kWarn, "[ai_voice_helper] SendQueryWithImageToLLM: LLM not initialized"}}},
        {"auth token update: its length, never the token",
         [](ai_voice_helper& h) {
             h.UpdateAuthToken("");
             h.UpdateAuthToken("sid=1234");
         },
         {{kInfo, "[ai_voice_helper] UpdateAuthToken: token updated, length=8"}}},
        {"speech initialisation without app id",
         [](ai_voice_helper& h) { EXPECT_FALSE(h.InitializeTTS(nullptr, "key", "v")); },
         {{kError, "[ai_voice_helper] InitializeTTS: invalid params"}}},
        {"speech before initialisation",
         [](ai_voice_helper& h) {
             h.SendTextToTTS(R"({"text":"hi"})");
             EXPECT_FALSE(h.PlayMp3File(""));
             EXPECT_FALSE(h.PlayMp3File("cue.mp3"));
             EXPECT_FALSE(h.SetOutputVolume(0.5f));
             EXPECT_FALSE(h.SetOutputMute(true));
             h.SetSessionDisplayName("");
             h.SetSessionDisplayName("Talven");
             h.SetSessionIconPath("icon.png");
             h.StopTTS();
         },
         {{kWarn, "[ai_voice_helper] SendTextToTTS: TTS not initialized"},
          {kWarn, "[ai_voice_helper] PlayMp3File: empty path"},
          {kWarn, "[ai_voice_helper] PlayMp3File: TTS not initialized (PCMPlayer unavailable)"},
          {kWarn, "[ai_voice_helper] SetOutputVolume: TTS 尚未初始化，volume=0.5"},
          {kWarn, "[ai_voice_helper] SetOutputMute: TTS 尚未初始化，mute=1"},
          {kWarn, "[ai_voice_helper] SetSessionDisplayName: TTS 尚未初始化"},
          {kWarn, "[ai_voice_helper] SetSessionIconPath: TTS 尚未初始化"}}},
        {"playback done reported while closed",
         [](ai_voice_helper& h) { h.SetTTSPlaybackDone(true); },
         {{kInfo, "[ai_voice_helper] SetTTSPlaybackDone: true"},
          {kInfo,
           "[ai_voice_helper] TryTransitionToWaiting: llm_done=0, tts_done=1, state=Closed"}}},
        {"manual close while closed",
         [](ai_voice_helper& h) { h.OnManualClose(); },
         {{kInfo, "[ai_voice_helper] OnManualClose skipped, already closed or tearing down"}}},
    });
}

// Queries against the model peer. Its answers are scripted empty, so the routing of answers
// adds no lines of its own; the voice chat's answer is withheld for the same reason.
TEST_F(LogConformanceTest, QueriesAndTheVoiceChatRequest) {
    DevService model{"model_service.py"};
    ASSERT_NE(model.port(), 0);
    const RTCConfig rtc{"app-1", nullptr, "room-0", "user-1", nullptr, "vek-1", "", "", ""};
    ASSERT_TRUE(helper->InitializeRTC(&rtc));
    const std::string port = std::to_string(model.port());
    constexpr const char* kRtcInfo =
        R"("rtc_info":{"game_id":"","room_id":"{room}","round_id":0,"user_id":"user-1"})";
    // The logged request is the host's query with the session's identity; the model client
    // completes it with the service defaults only on its way out.
    const std::string passthrough_sent =
        R"({"instruction_info":"research_report","q":"x",)" + std::string(kRtcInfo) +
        R"(,"sim":{"reply":[],"rtc":{"drop":true}},"type":"instruction"})";
    const std::string passthrough_query =
        R"({"type":"instruction","instruction_info":"research_report","q":"x","sim":{"reply":[],"rtc":{"drop":true}}})";
    const auto typed = [](const std::string& members) {
        return R"({"query":"q",)" + std::string(kRtcInfo) + R"(,"sim":{"reply":[]})" + members +
               R"(,"type":"text"})";
    };
    Check({
        {"model initialised",
         [&](ai_voice_helper& h) {
             EXPECT_TRUE(h.InitializeLLM("127.0.0.1", model.port(), "/ws", "sid=1", false));
             EXPECT_TRUE(PumpUntil([&] { return h.llm_client->IsConnected(); }, 5s));
         },
         {{kInfo, "[ai_voice_helper] Independent LLM initialized: 127.0.0.1:" + port + "/ws"}}},
        {"pass-through while closed",
         [&](ai_voice_helper& h) { EXPECT_TRUE(h.SendQueryToLLM(passthrough_query.c_str())); },
         {{kInfo,
           "[ai_voice_helper] SendQueryToLLM passthrough [type=instruction,instruction_info="
           "research_report], state=Closed (bypass Closed, no state change, no trace): " +
               passthrough_sent}}},
        {"queries refused while closed",
         [](ai_voice_helper& h) {
             EXPECT_FALSE(h.SendQueryToLLM(R"({"type":"text","query":"q"})"));
             EXPECT_FALSE(h.SendQueryWithImageToLLM("q", "AA==", nullptr, nullptr));
         },
         {{kWarn, "[ai_voice_helper] SendQueryToLLM: ignored in Closed state"},
          {kWarn, "[ai_voice_helper] SendQueryWithImageToLLM: ignored in Closed state"}}},
        {"silent wake: the voice chat request",
         [&](ai_voice_helper& h) {
             h.OnWakeEvent(true);
             // The model client's own line of the same request.
             std::string room;
             {
                 std::lock_guard lock(h.rtc_texts_mutex);
                 room = h.room_id;
             }
             EXPECT_TRUE(log.Contains(
                 kInfo,
                 R"([LLMClient] SendPreVolcanoRtc: {"account_type":"orva","from_src":"game_voice_chat","game_id":2002052,"instruction_info":"pre_volcano_rtc","room_id":")" +
                     room + R"(","type":"instruction","user_id":"user-1"})"));
         },
         {{kInfo, "[ai_voice_helper] VAD timeout detection enabled"},
          {kInfo,
           R"([ai_voice_helper] CallStartVoiceChat req:{"account_type":"orva","from_src":"game_voice_chat","game_id":2002052,"instruction_info":"pre_volcano_rtc","room_id":"{room}","type":"instruction","user_id":"user-1"})"}}},
        {"traced query",
         [](ai_voice_helper& h) {
             EXPECT_TRUE(h.SendQueryToLLM(
                 R"({"type":"text","query":"q","trace_id":"t1","sim":{"reply":[]}})"));
         },
         {{kInfo, "[ai_voice_helper] VAD timeout detection disabled"},
          {kInfo, "[ai_voice_helper] SendQueryToLLM request: " + typed(R"(,"trace_id":"t1")")},
          {kInfo, "[ai_voice_helper] LLM request traced, trace_id=t1, side_query=0"}}},
        {"next round supersedes the first",
         [](ai_voice_helper& h) {
             EXPECT_TRUE(h.SendQueryToLLM(
                 R"({"type":"text","query":"q","trace_id":"t2","sim":{"reply":[]}})"));
         },
         {{kInfo, "[ai_voice_helper] SendQueryToLLM request: " + typed(R"(,"trace_id":"t2")")},
          {kInfo, "[ai_voice_helper] LLM request traced, trace_id=t2, side_query=0"},
          {kInfo, "[ai_voice_helper] round superseded: t1 -> t2"}}},
        {"side query",
         [](ai_voice_helper& h) {
             EXPECT_TRUE(h.SendQueryToLLM(
                 R"({"type":"text","query":"q","trace_id":"t3","image":"a.png","sim":{"reply":[]}})"));
         },
         {{kInfo,
           "[ai_voice_helper] SendQueryToLLM request: " +
               Replace(typed(R"(,"trace_id":"t3")"), R"({"query")", R"({"image":"a.png","query")")},
          {kInfo, "[ai_voice_helper] LLM request traced, trace_id=t3, side_query=1"}}},
        {"untraced query",
         [](ai_voice_helper& h) {
             EXPECT_TRUE(h.SendQueryToLLM(R"({"type":"text","query":"q","sim":{"reply":[]}})"));
         },
         {{kInfo, "[ai_voice_helper] SendQueryToLLM request: " + typed("")}}},
        {"query with a picture logs no request",
         [](ai_voice_helper& h) {
             EXPECT_TRUE(h.SendQueryWithImageToLLM("q", "AA==", nullptr, nullptr));
         },
         {}},
        {"pass-through with a picture",
         [&](ai_voice_helper& h) {
             EXPECT_TRUE(
                 h.SendQueryWithImageToLLM(passthrough_query.c_str(), "AA==", "a.png", "s-1"));
         },
         {{kInfo,
           "[ai_voice_helper] SendQueryWithImageToLLM passthrough [type=instruction,"
           "instruction_info=research_report], state=ModelResponse (bypass Closed, no state "
           "change): " +
               passthrough_sent}}},
    });
}

// A voice session from its configuration to the close, with the voice chat's start and stop.
TEST_F(LogConformanceTest, VoiceSessionFromConfigurationToClose) {
    DevService model{"model_service.py"};
    DevService stop_endpoint{"http_peer.py", {"--reply", R"({"code":0})"}};
    ASSERT_NE(model.port(), 0);
    ASSERT_NE(stop_endpoint.port(), 0);
    const std::string url =
        "http://127.0.0.1:" + std::to_string(stop_endpoint.port()) + "/voice/stop";
    const RTCConfig rtc{"app-1", nullptr, "room-0", "user-1",   nullptr,
                        "vek-1", "",      "",       url.c_str()};
    const RTCConfig no_url{"app-1", nullptr, "room-0", "user-1", nullptr, "vek-1", "", "", nullptr};
    // App pings every 100 ms: a pong handled after the session started shows that the model
    // connection's thread has finished with the voice chat's answer.
    CoreTimings timings;
    timings.llm_client.heartbeat_interval = 100ms;
    helper = std::make_unique<ai_voice_helper>(timings);
    const auto answer_handled = [&] {
        bool started = false;
        for (const LogLine& line : log.Lines()) {
            if (line.message == "[ai_voice_helper] RTC session started successfully")
                started = true;
            if (started && line.message.starts_with("[LLMClient] handled app pong")) return true;
        }
        return false;
    };
    std::string task;
    Check(
        {
            {"RTC configured without a stop URL",
             [&](ai_voice_helper& h) { EXPECT_TRUE(h.InitializeRTC(&no_url)); },
             {{kWarn,
               "[ai_voice_helper] InitializeRTC: stop_voice_chat_url is empty; StopVoiceChat will "
               "be "
               "skipped when triggered"},
              {kInfo, "[ai_voice_helper] RTC engine created (module-level)"},
              {kInfo,
               "[ai_voice_helper] RTC config set: app_id=app-1, room_id=room-0, uid=user-1"}}},
            {"RTC configured",
             [&](ai_voice_helper& h) { EXPECT_TRUE(h.InitializeRTC(&rtc)); },
             {{kInfo, "[ai_voice_helper] InitializeRTC: stop_voice_chat_url=" + url},
              {kInfo,
               "[ai_voice_helper] RTC config set: app_id=app-1, room_id=room-0, uid=user-1"}}},
            {"model initialised",
             [&](ai_voice_helper& h) {
                 EXPECT_TRUE(h.InitializeLLM("127.0.0.1", model.port(), "/ws", "sid=1", false));
                 EXPECT_TRUE(PumpUntil([&] { return h.llm_client->IsConnected(); }, 5s));
             },
             {{kInfo, "[ai_voice_helper] Independent LLM initialized: 127.0.0.1:" +
                          std::to_string(model.port()) + "/ws"}}},
            {"wake: the voice chat starts and the room is joined",
             [&](ai_voice_helper& h) {
                 h.OnWakeEvent(false);
                 EXPECT_TRUE(PumpUntil(answer_handled, 5s));
                 std::lock_guard lock(h.rtc_texts_mutex);
                 task = h.task_id;
             },
             {{kInfo, "[ai_voice_helper] VAD timeout detection enabled"},
              {kInfo,
               R"([ai_voice_helper] CallStartVoiceChat req:{"account_type":"orva","from_src":"game_voice_chat","game_id":2002052,"instruction_info":"pre_volcano_rtc","room_id":"{room}","type":"instruction","user_id":"user-1"})"},
              {kInfo,
               R"([ai_voice_helper] PreVolcanoRtc(ws) response:{"result":{"error_code":0},"task_id":"{task}","token":"***"})"},
              {kInfo, "[ai_voice_helper] Got token, starting RTC session..."},
              {kInfo, "[ai_voice_helper] Starting RTC session..."},
              {kInfo, "[ai_voice_helper] Audio capture started"},
              {kInfo, "[ai_voice_helper] Screen audio capture started"},
              {kInfo, "[ai_voice_helper] Joining room: {room}"},
              {kInfo, "[ai_voice_helper] Subtitle (ASR) started"},
              {kInfo, "[ai_voice_helper] setAudioRenderType(External) returned: 0"},
              {kInfo, "[ai_voice_helper] RTC audio pull thread launched"},
              {kInfo, "[ai_voice_helper] RTC session started successfully"}}},
            {"close: the session and the voice chat are stopped",
             [&](ai_voice_helper& h) { h.OnManualClose(); },
             {{kInfo, "[ai_voice_helper] VAD timeout detection disabled"},
              {kInfo, "[ai_voice_helper] Stopping RTC session..."},
              {kWarn, "[ai_voice_helper] CallStopVoiceChat: task_id={task}"},
              {kInfo,
               R"([main] CallStopVoiceChat req:{"game_id":2002052,"head":{"vek_id":"vek-1"},"room_id":"{room}","task_id":"{task}"})"},
              {kInfo, "[ai_voice_helper] CallStopVoiceChat url:" + url},
              {kInfo, "[ai_voice_helper] Stopping RTC audio pull thread..."},
              {kInfo, "[ai_voice_helper] RTC audio pull thread stopped"},
              {kInfo, "[ai_voice_helper] RTC session stopped"}}},
        },
        &task);
    EXPECT_TRUE(log.WaitFor(R"([main] CallStopVoiceChat response:{"code":0})", 5s));
    EXPECT_EQ(log.LinesStartingWith("[main] CallStopVoiceChat response:"),
              (std::vector<LogLine>{{kInfo, R"([main] CallStopVoiceChat response:{"code":0})"}}));
    // The pull thread's own last line, once it has left.
    EXPECT_TRUE(PumpUntil(
        [&] {
            return !log.LinesStartingWith(
                           "[ai_voice_helper] RTC audio pull thread stopped, total pulls=")
                        .empty();
        },
        5s));
}

// The speech commands once speech output is up (the virtual audio device plays).
TEST_F(LogConformanceTest, SpeechCommands) {
    TestPki pki;
    ASSERT_TRUE(pki.ok());
    DevService speech{"tts_service.py",
                      {"--cert", pki.File("server.pem"), "--key", pki.File("server.key")}};
    ASSERT_NE(speech.port(), 0);
    ScopedEnv trust{"TALVEN_CA_FILE", pki.File("ca.pem")};
    ScopedEnv backend{"TALVEN_AUDIO_BACKEND", "virtual"};
    ScopedEnv host{"TALVEN_TTS_HOST", "localhost:" + std::to_string(speech.port())};
    Check({
        {"speech initialised",
         [](ai_voice_helper& h) { EXPECT_TRUE(h.InitializeTTS("app-1", "key-1", "voice-1")); },
         {{kInfo, "[ai_voice_helper] Independent TTS initialized, voice_type=voice-1"}}},
        {"texts that are not a JSON object or array",
         [](ai_voice_helper& h) {
             h.SendTextToTTS("not json");
             h.SendTextToTTS("42");
             h.SendTextToTTS(nullptr);
         },
         {{kError, "[ai_voice_helper] SendTextToTTS: invalid JSON"},
          {kError, "[ai_voice_helper] SendTextToTTS: invalid JSON"},
          {kError, "[ai_voice_helper] SendTextToTTS: invalid JSON"}}},
        {"volume clamped, mute",
         [](ai_voice_helper& h) {
             h.SetOutputVolume(2.5f);
             h.SetOutputVolume(0.5f);
             h.SetOutputMute(true);
             h.SetOutputMute(false);
         },
         {{kInfo, "[ai_voice_helper] SetOutputVolume(1) -> OK"},
          {kInfo, "[ai_voice_helper] SetOutputVolume(0.5) -> OK"},
          {kInfo, "[ai_voice_helper] SetOutputMute(true) -> OK"},
          {kInfo, "[ai_voice_helper] SetOutputMute(false) -> OK"}}},
        {"audio session name and icon",
         [](ai_voice_helper& h) {
             h.SetSessionDisplayName("Talven 助手");
             h.SetSessionIconPath("/usr/share/icons/talven.png");
             h.SetSessionIconPath("");
         },
         {{kInfo, "[ai_voice_helper] SetSessionDisplayName: Talven 助手"},
          {kInfo, "[ai_voice_helper] SetSessionIconPath: /usr/share/icons/talven.png"}}},
        {"stop logs at DEBUG only", [](ai_voice_helper& h) { h.StopTTS(); }, {}},
    });

    // The decoder's thread may report before the submitting call has logged: the two lines
    // come in either order.
    log.Clear();
    EXPECT_TRUE(helper->PlayMp3File("/nonexistent/cue.mp3"));
    ASSERT_TRUE(
        log.WaitFor("[ai_voice_helper] PlayMp3File: decode failed, path=/nonexistent/cue.mp3", 5s));
    EXPECT_THAT(
        OwnLines(),
        ::testing::UnorderedElementsAre(
            LogLine{
                kInfo,
                "[ai_voice_helper] PlayMp3File: decode task submitted, path=/nonexistent/cue.mp3"},
            LogLine{kError,
                    "[ai_voice_helper] PlayMp3File: decode failed, path=/nonexistent/cue.mp3"}));
}

// Voice chat starts that fail, and a stop without its endpoint.
TEST_F(LogConformanceTest, VoiceChatStartFailuresAndAStopWithoutEndpoint) {
    const RTCConfig no_url{"app-1", nullptr, "room-0", "user-1", nullptr, "vek-1", "", "", ""};
    constexpr const char* kRequest =
        R"([ai_voice_helper] CallStartVoiceChat req:{"account_type":"orva","from_src":"game_voice_chat","game_id":2002052,"instruction_info":"pre_volcano_rtc","room_id":"{room}","type":"instruction","user_id":"user-1"})";
    Check({
        {"wake without RTC configuration",
         [](ai_voice_helper& h) { h.OnWakeEvent(false); },
         {{kInfo, "[ai_voice_helper] VAD timeout detection enabled"},
          {kError, "[ai_voice_helper] CallStartVoiceChat: RTC not initialized"},
          {kError, "[ai_voice_helper] Failed to call StartVoiceChat"},
          {kError, "[ai_voice_helper] RTC start failed, fallback to Closed"},
          {kInfo, "[ai_voice_helper] VAD timeout detection disabled"}}},
        {"silent wake without RTC configuration",
         [](ai_voice_helper& h) { h.OnWakeEvent(true); },
         {{kInfo, "[ai_voice_helper] VAD timeout detection enabled"},
          {kError, "[ai_voice_helper] CallStartVoiceChat: RTC not initialized"},
          {kError, "[ai_voice_helper] Failed to call StartVoiceChat"},
          {kError,
           "[ai_voice_helper] Silent wake: RTC start failed, staying in WaitingForInput "
           "(LLM-only mode)"}}},
        {"close of the typed-only session: no RTC session to stop",
         [](ai_voice_helper& h) { h.OnManualClose(); },
         {{kInfo, "[ai_voice_helper] VAD timeout detection disabled"}}},
        {"wake with RTC but no model client",
         [&](ai_voice_helper& h) {
             EXPECT_TRUE(h.InitializeRTC(&no_url));
             log.Clear();
             h.OnWakeEvent(false);
         },
         {{kInfo, "[ai_voice_helper] VAD timeout detection enabled"},
          {kInfo, kRequest},
          {kError, "[ai_voice_helper] CallStartVoiceChat: LLM(ws) not initialized"},
          {kError, "[ai_voice_helper] RTC start failed, fallback to Closed"},
          {kInfo, "[ai_voice_helper] VAD timeout detection disabled"},
          {kError, "[ai_voice_helper] Failed to call StartVoiceChat"},
          {kError, "[ai_voice_helper] RTC start failed, fallback to Closed"}}},
    });

    DevService refusing{"model_service.py", {"--rtc-error", "5"}};
    ASSERT_NE(refusing.port(), 0);
    ASSERT_TRUE(helper->InitializeLLM("127.0.0.1", refusing.port(), "/ws", "", false));
    ASSERT_TRUE(PumpUntil([&] { return helper->llm_client->IsConnected(); }, 5s));
    log.Clear();
    helper->OnWakeEvent(false);
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] VAD timeout detection disabled", 5s));
    ASSERT_TRUE(PumpUntil([&] { return helper->GetState() == 0; }, 5s));
    std::vector<LogLine> refused = OwnLines();
    ASSERT_EQ(refused.size(), 6u);
    EXPECT_TRUE(refused[2].message.starts_with(
        R"([ai_voice_helper] PreVolcanoRtc(ws) response:{"result":{"error_code":5},"task_id":")"))
        << refused[2].message;
    EXPECT_TRUE(refused[2].message.ends_with(R"(","token":"***"})")) << refused[2].message;
    refused.erase(refused.begin() + 2);
    std::string room;
    {
        std::lock_guard lock(helper->rtc_texts_mutex);
        room = helper->room_id;
    }
    EXPECT_EQ(refused, (std::vector<LogLine>{
                           {kInfo, "[ai_voice_helper] VAD timeout detection enabled"},
                           {kInfo, Replace(kRequest, "{room}", room)},
                           {kError, "[ai_voice_helper] PreVolcanoRtc: server error"},
                           {kError, "[ai_voice_helper] RTC start failed, fallback to Closed"},
                           {kInfo, "[ai_voice_helper] VAD timeout detection disabled"},
                       }));

    DevService model{"model_service.py"};
    ASSERT_NE(model.port(), 0);
    ASSERT_TRUE(helper->InitializeLLM("127.0.0.1", model.port(), "/ws", "", false));
    ASSERT_TRUE(PumpUntil([&] { return helper->llm_client->IsConnected(); }, 5s));
    helper->OnWakeEvent(false);
    ASSERT_TRUE(log.WaitFor("[ai_voice_helper] RTC session started successfully", 5s));
    std::string task;
    {
        std::lock_guard lock(helper->rtc_texts_mutex);
        task = helper->task_id;
    }
    ASSERT_FALSE(task.empty());
    Check(
        {
            {"close: without an endpoint the voice chat stays open",
             [](ai_voice_helper& h) { h.OnManualClose(); },
             {{kInfo, "[ai_voice_helper] VAD timeout detection disabled"},
              {kInfo, "[ai_voice_helper] Stopping RTC session..."},
              {kError,
               "[ai_voice_helper] CallStopVoiceChat: stop url not provided by caller (set "
               "RTCConfig::stop_voice_chat_url before InitializeRTC), task_id={task}"},
              {kInfo, "[ai_voice_helper] Stopping RTC audio pull thread..."},
              {kInfo, "[ai_voice_helper] RTC audio pull thread stopped"},
              {kInfo, "[ai_voice_helper] RTC session stopped"}}},
        },
        &task);
}

}  // namespace
}  // namespace talven::testing
