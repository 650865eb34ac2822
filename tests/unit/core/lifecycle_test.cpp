/*
 * Builds an assistant, calls its setters, registration functions and host events, and compares the
 * captured log, the stored fields and the state changes seen by the host. The first two tests
 * create their own log capture and assistant because they watch construction or destruction. The
 * others take helper, log and, for host events, host from the AssistantTest fixture. Many checks
 * compare the whole captured log, so an extra line or a changed order fails just as a missing line
 * does. For that reason the loops and multi-step tests call log.Clear() before the step they want
 * to observe.
 */
#include "assistant_fixture.h"
#include "dev_service.h"
#include "util/logger.h"

#include <functional>

namespace talven::testing {
namespace {

TEST(AssistantLifetime, CreateAndDestroyLogsAndLeavesNoWindow) {
    // The capture has to exist before the assistant, or lines written during construction would be
    // missed.
    LogCapture log;
    auto helper = std::make_unique<ai_voice_helper>();
    // The handle is copied out first because helper->window() cannot be asked once the assistant
    // is gone, and the copy shows that the window went with it.
    const platform::WindowHandle window = helper->window();
    EXPECT_TRUE(platform::IsWindow(window));
    EXPECT_EQ(helper->GetState(), kClosed);
    helper.reset();
    EXPECT_FALSE(platform::IsWindow(window));
    EXPECT_EQ(log.LinesStartingWith("[ai_voice_helper]"),
              (std::vector<LogLine>{{LogLevel::INFO, "[ai_voice_helper] RTC version created"},
                                    {LogLevel::INFO, "[ai_voice_helper] RTC version destroyed"}}));
    // The decoder thread started with the assistant and was joined with it.
    EXPECT_EQ(log.LinesStartingWith("[mp3_decoder]").size(), 2u);
}

// Destroying the assistant while it waits for input must shut things down in a fixed order: idle
// detection goes off, its thread stops, and the assistant reports itself destroyed after that.
TEST(AssistantLifetime, DestroyInWaitingForInputStopsIdleDetectionFirst) {
    LogCapture log;
    auto helper = std::make_unique<ai_voice_helper>();
    helper->ChangeState(kWaitingForInput, kNormal);
    helper.reset();
    const auto lines = log.LinesStartingWith("[ai_voice_helper] ");
    std::vector<std::string> order;
    for (const auto& l : lines) order.push_back(l.message);
    // Gives the index of the first line equal to m, or order.size() if there is none. A missing
    // left-hand message therefore fails its EXPECT_LT, since no index is larger than the size.
    const auto pos = [&](const std::string& m) {
        return std::find(order.begin(), order.end(), m) - order.begin();
    };
    EXPECT_LT(pos("[ai_voice_helper] VAD timeout detection disabled"),
              pos("[ai_voice_helper] Timeout check thread stopped"));
    // The thread-stopped line appears in both comparisons, which chains the three messages into
    // one order.
    EXPECT_LT(pos("[ai_voice_helper] Timeout check thread stopped"),
              pos("[ai_voice_helper] RTC version destroyed"));
}

using ConfigTest = AssistantTest;

// A null record is refused with a warning, and the values checked here are the ones a new
// assistant starts with.
TEST_F(ConfigTest, NullRecordsAreReportedAndChangeNothing) {
    helper->SetAIConfig(nullptr);
    helper->SetOpenAPIAuth(nullptr);
    EXPECT_EQ(helper->language, "zh-CN");
    EXPECT_FLOAT_EQ(helper->llm_option_real, 0.7f);
    EXPECT_EQ(helper->llm_option_int, 1024);
    EXPECT_TRUE(log.Contains(LogLevel::WARN, "[ai_voice_helper] SetAIConfig: config is null"));
    EXPECT_TRUE(log.Contains(LogLevel::WARN, "[ai_voice_helper] SetOpenAPIAuth: auth is null"));
}

TEST_F(ConfigTest, AIConfigWithNullStringsTakesDefaults) {
    // The record is filled by position: 0.25 reaches llm_option_real, 7 reaches llm_option_int and
    // 2.0 reaches tts_option_real, while every string is null. Numbers are taken as given, but a
    // null language becomes "zh-CN" and a null endpoint becomes an empty string.
    const AIConfig config{nullptr, nullptr, nullptr, 0.25f, 7, nullptr, 2.0f};
    helper->SetAIConfig(&config);
    EXPECT_EQ(helper->language, "zh-CN");
    EXPECT_EQ(helper->llm_endpoint, "");
    EXPECT_FLOAT_EQ(helper->llm_option_real, 0.25f);
    EXPECT_EQ(helper->llm_option_int, 7);
    EXPECT_FLOAT_EQ(helper->tts_option_real, 2.0f);
    // Null strings are logged as empty text after the equals sign.
    EXPECT_TRUE(
        log.Contains(LogLevel::INFO, "[ai_voice_helper] AI config set: llm_endpoint=, tts_voice="));
}

TEST_F(ConfigTest, OpenAPICredentialsAreKeptButNeverLogged) {
    // The second credential is null on purpose: it has to be stored as an empty string, not
    // rejected.
    const OpenAPIAuth auth{"secret-one", nullptr};
    helper->SetOpenAPIAuth(&auth);
    EXPECT_EQ(helper->openapi_credential1, "secret-one");
    EXPECT_EQ(helper->openapi_credential2, "");
    // Comparing the complete capture, not searching for one line, is what proves that no other
    // line carries a credential.
    EXPECT_EQ(log.Lines(),
              (std::vector<LogLine>{{LogLevel::INFO, "[ai_voice_helper] OpenAPI auth set"}}));
}

// InitializeRTC needs app_id, room_id, uid and vek_id. If one of them is null it returns false,
// logs a single error and stores nothing.
TEST_F(ConfigTest, RTCConfigRequiresItsFourFields) {
    const RTCConfig full{
        "app", nullptr, "room", "user", nullptr, "vek", nullptr, nullptr, "http://127.0.0.1/stop"};
    // Each entry nulls one required field, so a failure can be traced to that field alone.
    std::vector<std::function<void(RTCConfig&)>> break_one = {
        [](RTCConfig& c) { c.app_id = nullptr; }, [](RTCConfig& c) { c.room_id = nullptr; },
        [](RTCConfig& c) { c.uid = nullptr; }, [](RTCConfig& c) { c.vek_id = nullptr; }};
    EXPECT_FALSE(helper->InitializeRTC(nullptr));
    for (auto& breaker : break_one) {
        // A fresh copy per round keeps the earlier breakages from adding up.
        RTCConfig config = full;
        breaker(config);
        log.Clear();
        EXPECT_FALSE(helper->InitializeRTC(&config));
        EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{LogLevel::ERROR,
                                                      "[ai_voice_helper] InitializeRTC: invalid "
                                                      "config"}}));
        // app_id stays empty even when the null field is a later one such as vek_id, so the whole
        // record is checked before its first field is stored.
        EXPECT_EQ(helper->app_id, "");
    }
    // A null token is optional: the record is taken.
    log.Clear();
    // The return value is not asserted here. The test looks at the stored fields, where the null
    // token has become an empty string.
    helper->InitializeRTC(&full);
    EXPECT_EQ(helper->app_id, "app");
    EXPECT_EQ(helper->vek_id, "vek");
    EXPECT_EQ(helper->token, "");
    EXPECT_TRUE(log.Contains(LogLevel::INFO,
                             "[ai_voice_helper] InitializeRTC: stop_voice_chat_url="
                             "http://127.0.0.1/stop"));
}

using RegistrationTest = AssistantTest;

// Passing a function logs "set" and passing null logs "cleared", at the level that belongs to that
// registration.
TEST_F(RegistrationTest, EachRegistrationLogsSetOrClearedAtItsLevel) {
    struct Case {
        std::function<void(bool set)> call;
        int level;
        std::string text;
    };
    // These lambdas capture nothing, so the unary plus in the table can turn them into plain
    // function pointers. Without it the conditional expression would have no common type with
    // nullptr.
    auto state_cb = [](int, int, void*) {};
    auto tts_cb = [](void*) {};
    auto json_cb = [](const char*, void*) {};
    const std::vector<Case> cases = {
        {[&](bool s) { helper->SetStateChangedCallback(s ? +state_cb : nullptr, nullptr); },
         LogLevel::DEBUG, "[ai_voice_helper] State changed callback "},
        {[&](bool s) { helper->SetTTSCompleteCallback(s ? +tts_cb : nullptr, nullptr); },
         LogLevel::INFO, "[ai_voice_helper] TTS complete callback "},
        {[&](bool s) { helper->SetASRCallback(s ? +json_cb : nullptr, nullptr); }, LogLevel::DEBUG,
         "[ai_voice_helper] ASR callback "},
        {[&](bool s) { helper->SetLLMCallback(s ? +json_cb : nullptr, nullptr); }, LogLevel::INFO,
         "[ai_voice_helper] LLM callback "},
        {[&](bool s) { helper->SetVoiceErrorCallback(s ? +json_cb : nullptr, nullptr); },
         LogLevel::INFO, "[ai_voice_helper] Voice error callback "},
    };
    for (const Case& c : cases) {
        // Setting comes before clearing, so each callback is unregistered again when its case
        // ends.
        for (bool set : {true, false}) {
            log.Clear();
            c.call(set);
            // Registrations listed at DEBUG are expected to leave the capture empty, while those
            // at INFO must leave exactly one line. The TTS case, for example, gives "TTS complete
            // callback set" and then "TTS complete callback cleared".
            const std::vector<LogLine> expected =
                c.level == LogLevel::DEBUG
                    ? std::vector<LogLine>{}
                    : std::vector<LogLine>{{c.level, c.text + (set ? "set" : "cleared")}};
            EXPECT_EQ(log.Lines(), expected) << c.text << set;
        }
    }
}

// The callback is registered through the assistant but held by the process-wide Logger, so a line
// logged after helper.reset() still reaches it.
TEST_F(RegistrationTest, LogCallbackOutlivesTheAssistant) {
    std::vector<std::string> lines;
    helper->SetLogCallback(
        [](int, const char* m, void* user) {
            // user is the address of the local vector handed over at registration.
            static_cast<std::vector<std::string>*>(user)->push_back(m);
        },
        &lines);
    helper.reset();
    Log(LogLevel::INFO, "[main] after");
    EXPECT_EQ(lines.back(), "[main] after");
    // The logger would otherwise keep a pointer to lines after this test returns, and the next
    // logged message would write into a destroyed vector.
    Logger::Instance().SetCallback(nullptr, nullptr);
}

using LaterSubsystemTest = AssistantTest;

// With no LLM or TTS client set up, each call in the table must fail and log exactly one line, at
// the level given in its row.
TEST_F(LaterSubsystemTest, SlotsWithoutTheirClientFailWithTheirLine) {
    struct Case {
        std::function<bool()> call;
        int level;
        std::string text;
    };
    // Arguments are examined before the missing client: PlayMp3File(nullptr) reports an empty
    // path, while a real path reports that TTS is not initialized. The volume is limited before it
    // is logged, so a request for 2.5 appears as volume=1.
    const std::vector<Case> cases = {
        {[&] { return helper->InitializeLLM(nullptr, 80, "/", nullptr, false); }, LogLevel::ERROR,
         "[ai_voice_helper] InitializeLLM: invalid params"},
        {[&] { return helper->SendQueryToLLM("{}"); }, LogLevel::WARN,
         "[ai_voice_helper] SendQueryToLLM: LLM not initialized"},
        {[&] { return helper->SendQueryWithImageToLLM(nullptr, nullptr, nullptr, nullptr); },
         LogLevel::WARN, "[ai_voice_helper] SendQueryWithImageToLLM: LLM not initialized"},
        {[&] { return helper->InitializeTTS(nullptr, "t", "v"); }, LogLevel::ERROR,
         "[ai_voice_helper] InitializeTTS: invalid params"},
        {[&] { return helper->PlayMp3File(nullptr); }, LogLevel::WARN,
         "[ai_voice_helper] PlayMp3File: empty path"},
        {[&] { return helper->PlayMp3File("/tmp/a.mp3"); }, LogLevel::WARN,
         "[ai_voice_helper] PlayMp3File: TTS not initialized (PCMPlayer unavailable)"},
        {[&] { return helper->SetOutputVolume(2.5f); }, LogLevel::WARN,
         "[ai_voice_helper] SetOutputVolume: TTS 尚未初始化，volume=1"},
        {[&] { return helper->SetOutputMute(true); }, LogLevel::WARN,
         "[ai_voice_helper] SetOutputMute: TTS 尚未初始化，mute=1"},
        {[&] {
             // SendTextToTTS is called for its log line alone, and the fixed false lets it share
             // the EXPECT_FALSE check with the calls that return a result.
             helper->SendTextToTTS("{\"text\":\"hi\"}");
             return false;
         },
         LogLevel::WARN, "[ai_voice_helper] SendTextToTTS: TTS not initialized"},
        {[&] {
             helper->SetSessionDisplayName("TALVEN");
             return false;
         },
         LogLevel::WARN, "[ai_voice_helper] SetSessionDisplayName: TTS 尚未初始化"},
        {[&] {
             helper->SetSessionIconPath("/icon.png");
             return false;
         },
         LogLevel::WARN, "[ai_voice_helper] SetSessionIconPath: TTS 尚未初始化"},
    };
    for (const Case& c : cases) {
        log.Clear();
        EXPECT_FALSE(c.call()) << c.text;
        EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{c.level, c.text}}));
    }
    // The refused calls must not leave their values behind: mute still reads false although the
    // table asked for true.
    EXPECT_FLOAT_EQ(helper->GetOutputVolume(), 1.0f);
    EXPECT_FALSE(helper->GetOutputMute());
    log.Clear();
    // An empty name and a null path are dropped without a log line, so this check comes ahead of
    // the warning about missing TTS.
    helper->SetSessionDisplayName("");
    helper->SetSessionIconPath(nullptr);
    EXPECT_TRUE(log.Lines().empty());
}

// A null or empty token is ignored silently. For "sid=abcdef" the log gives only the length, 4 + 6
// = 10 characters, and the token itself is kept in auth_token.
TEST_F(LaterSubsystemTest, AuthTokenIsKeptAndOnlyItsLengthLogged) {
    helper->UpdateAuthToken(nullptr);
    helper->UpdateAuthToken("");
    EXPECT_TRUE(log.Lines().empty());
    helper->UpdateAuthToken("sid=abcdef");
    EXPECT_EQ(helper->auth_token, "sid=abcdef");
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{LogLevel::INFO,
                                                  "[ai_voice_helper] UpdateAuthToken: token "
                                                  "updated, length=10"}}));
}

using FlagsTest = AssistantTest;

// GetMicrophoneState gives -1 without a device, 0 when a device is present but muted, and 1 when
// it is present and open.
TEST_F(FlagsTest, MicrophoneStateFollowsDevicesAndMute) {
    {
        ScopedEnv none("TALVEN_AUDIO_BACKEND", "none");
        EXPECT_EQ(helper->GetMicrophoneState(), -1);
        // The missing device outranks the mute flag, so the state stays -1. The flag is still
        // remembered, which is why the first reading with the virtual device is 0.
        helper->SetMicrophoneMuted(true);
        EXPECT_EQ(helper->GetMicrophoneState(), -1);
    }
    ScopedEnv virtual_device("TALVEN_AUDIO_BACKEND", "virtual");
    EXPECT_EQ(helper->GetMicrophoneState(), 0);
    helper->SetMicrophoneMuted(true);
    EXPECT_TRUE(helper->IsMicrophoneMuted());
    helper->SetMicrophoneMuted(false);
    EXPECT_EQ(helper->GetMicrophoneState(), 1);
    EXPECT_TRUE(log.LinesStartingWith("[ai_voice_helper]").empty());
}

// Setting a flag to the value it already has logs nothing.
TEST_F(FlagsTest, SuppressionsLogOnlyRealChanges) {
    helper->SetRemoteAudioMuted(false);
    helper->SetVADTimeoutSuppressed(false);
    EXPECT_TRUE(log.Lines().empty());
    // The second identical call must add no line, so the five calls from here on produce four log
    // lines.
    helper->SetVADTimeoutSuppressed(true);
    helper->SetVADTimeoutSuppressed(true);
    helper->SetRemoteAudioMuted(true);
    helper->SetSignalSuppressed("quit", true);
    helper->SetSignalSuppressed(nullptr, true);
    EXPECT_EQ(log.Lines(),
              (std::vector<LogLine>{
                  {LogLevel::INFO, "[ai_voice_helper] VAD timeout suppressed: true"},
                  {LogLevel::INFO, "[ai_voice_helper] Remote audio muted"},
                  {LogLevel::INFO, "[ai_voice_helper] Signal 'quit' suppressed: true"},
                  {LogLevel::WARN, "[ai_voice_helper] SetSignalSuppressed: signal is null"}}));
    EXPECT_EQ(helper->suppressed_signals.count("quit"), 1u);
    // Lifting a suppression removes the name from the set, so the set holds just the signals
    // suppressed at the moment.
    helper->SetSignalSuppressed("quit", false);
    EXPECT_TRUE(helper->suppressed_signals.empty());
}

using HostEventTest = AssistantTest;

// A normal wake enters WaitingForInput first and then tries to start voice chat. Since RTC is not
// initialized the start fails and the state falls back to Closed, so the host sees both changes.
TEST_F(HostEventTest, WakeWithoutVoiceChatFallsBackUnlessSilent) {
    helper->OnWakeEvent(false);
    EXPECT_EQ(host.StateChanges(),
              (std::vector<StateChange>{{kWaitingForInput, kNormal}, {kClosed, kNormal}}));
    EXPECT_TRUE(
        log.Contains(LogLevel::ERROR, "[ai_voice_helper] CallStartVoiceChat: RTC not initialized"));
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[ai_voice_helper] Failed to call StartVoiceChat"));
    EXPECT_TRUE(
        log.Contains(LogLevel::ERROR, "[ai_voice_helper] RTC start failed, fallback to Closed"));

    host.ClearStateChanges();
    // The silent wake reports kQuiet and stays in WaitingForInput, because no failed voice chat
    // start closes it again.
    helper->OnWakeEvent(true);
    EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kWaitingForInput, kQuiet}}));
    EXPECT_EQ(helper->GetState(), kWaitingForInput);
}

// A wake during a model response changes no state, tells the host nothing and writes no log line.
TEST_F(HostEventTest, WakeWhileBusyIsIgnoredSilently) {
    Put(kModelResponse);
    helper->OnWakeEvent(false);
    EXPECT_EQ(helper->GetState(), kModelResponse);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(host.StateChanges().empty());
}

// Closing an assistant that is already closed only logs that it was skipped. Closing a running
// round moves its trace id from active_trace_id to stale_trace_id, by which late answers of that
// round can be recognized.
TEST_F(HostEventTest, ManualCloseMarksTheRoundStale) {
    helper->OnManualClose();
    EXPECT_EQ(log.Lines(), (std::vector<LogLine>{{LogLevel::INFO,
                                                  "[ai_voice_helper] OnManualClose skipped, "
                                                  "already closed or tearing down"}}));
    Put(kModelResponse);
    helper->active_trace_id = "t1";
    helper->OnManualClose();
    EXPECT_EQ(helper->GetState(), kClosed);
    EXPECT_EQ(helper->stale_trace_id, "t1");
    EXPECT_EQ(helper->active_trace_id, "");
    EXPECT_EQ(host.StateChanges(), (std::vector<StateChange>{{kClosed, kNormal}}));
}

}  // namespace
}  // namespace talven::testing
