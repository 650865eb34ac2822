// Routing of model messages: which belong to the conversation, which pass through to the host as
// they are, which carry signals, how they move the state, and the texts the host receives.
#include "core/ai_voice_helper.h"
#include "core/host_call.h"

#include "util/clock.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/peer_text.h"
#include "util/text.h"

namespace talven {
namespace {

// Ten characters go out whole, while eleven go out in six runs: five of two characters and one of
// a single character.
constexpr std::size_t kSplitAboveChars = 10;
constexpr std::size_t kCharsPerRun = 2;

// The received message as the model client parsed it (records made by hand are parsed here),
// or null when it is not JSON.
Json::Value RawValue(const LLMResponse& r) {
    // Returns a copy, so callers can move from it or edit it without touching the message.
    if (r.raw_value) return *r.raw_value;
    Json::Value value;
    return ParseJson(r.raw, value) ? value : Json::Value();
}

std::string WriteForHost(const Json::Value& value) {
    std::string text = WriteJson(value);
    // Relies on WriteJson ending its text with a line feed; without one, this would cut off the
    // closing brace.
    text.pop_back();  // the host gets no trailing line feed
    return text;
}

Json::Value AnswerPiece(const LLMResponse& r) {
    Json::Value piece(Json::objectValue);
    piece["type"] = "";
    piece["content"] = r.content;
    piece["reasoning_content"] = r.reasoning_content;
    piece["is_done"] = r.is_done;
    if (!r.emotion.empty()) piece["emotion"] = r.emotion;
    Json::Value raw = RawValue(r);
    // The value comes from the parsed message, so the host gets it in its original JSON form. It
    // has to be read before `raw` is moved into the piece below.
    if (!r.multimodal.empty() && raw.isObject() && raw.isMember("multimodal")) {
        piece["multimodal"] = raw["multimodal"];
    }
    if (!r.lane_type.empty()) piece["lane_type"] = r.lane_type;
    if (!r.plan_id.empty()) piece["plan_id"] = r.plan_id;
    if (!raw.isNull()) piece["raw"] = std::move(raw);
    return piece;
}

}  // namespace

void ai_voice_helper::DeliverToHost(const std::string& text) {
    LLMCallback callback;
    void* user_data;
    {
        std::lock_guard lock(host_callbacks_mutex);
        callback = llm_callback;
        user_data = llm_user_data;
    }
    if (callback) CallHost("LLMCallback", [&] { callback(text.c_str(), user_data); });
}

bool ai_voice_helper::HasLLMCallback() {
    std::lock_guard lock(host_callbacks_mutex);
    return llm_callback != nullptr;
}

// Long text goes to the host in runs of two characters, each a complete answer piece.
void ai_voice_helper::DeliverAnswer(Json::Value& piece, const LLMResponse& r) {
    const std::size_t chars = Utf8CharCount(r.content);
    if (r.is_done || !r.send_client_action.empty() || chars <= kSplitAboveChars) {
        const std::string text = WriteForHost(piece);
        Log(LogLevel::INFO, "[ai_voice_helper] llm_callback_: ", PeerTextForLog(text));
        DeliverToHost(text);
    } else {
        Log(LogLevel::INFO, "[ai_voice_helper] Large content detected (chars=", chars,
            "), splitting into chunks");
        const std::uint64_t closes_before = closes.load();
        for (std::size_t pos = 0; pos < r.content.size();) {
            // The host may close (or replace the round) from inside a run's callback, and wake
            // the assistant again there; the rest of the piece belongs to a round that is over.
            if (pos > 0 && (state.load() == kClosed || closes.load() != closes_before ||
                            !IsCurrentRound(r.trace_id))) {
                Log(LogLevel::INFO,
                    "[ai_voice_helper] round ended during delivery, rest of the piece dropped");
                return;
            }
            // The model's next message waits while the host takes the runs of this one: that
            // time is not the model's silence.
            if (pos > 0 && state.load() == kModelResponse) ArmRoundDeadline(RoundDeadline::kAnswer);
            const std::size_t span = Utf8ByteSpan(r.content, pos, kCharsPerRun);
            const std::string run = r.content.substr(pos, span);
            piece["content"] = run;
            piece["is_done"] = false;
            if (piece.isMember("raw") && piece["raw"].isObject()) piece["raw"]["content"] = run;
            DeliverToHost(WriteForHost(piece));
            pos += span;
        }
    }
}

void ai_voice_helper::onLLMResponse(const LLMResponse& r) {
    // 1-4: pass-through kinds and the closed assistant.
    if (r.type == "report") {
        Log(LogLevel::INFO, "[ai_voice_helper] report type, pass-through only (no state change)");
        Json::Value report(Json::objectValue);
        report["type"] = "report";
        report["raw"] = RawValue(r);
        DeliverToHost(WriteForHost(report));
        return;
    }
    if (!r.send_client_popup.empty()) {
        Log(LogLevel::INFO, "[ai_voice_helper] send_client_popup pass-through: ",
            PeerTextForLog(r.send_client_popup),
            ", conversation_id=", PeerTextForLog(r.conversation_id));
        Json::Value popup(Json::objectValue);
        popup["type"] = r.type;
        popup["send_client_popup"] = r.send_client_popup;
        if (!r.conversation_id.empty()) popup["conversation_id"] = r.conversation_id;
        popup["raw"] = RawValue(r);
        DeliverToHost(WriteForHost(popup));
        return;
    }
    if (state.load() == kClosed) {
        Log(LogLevel::WARN, "[ai_voice_helper] onLLMResponse ignored, in Closed state");
        return;
    }
    if (!r.sensitive_info.empty()) {
        Log(LogLevel::INFO,
            "[ai_voice_helper] sensitive_info hit, pass-through only (no state change)");
        Json::Value notice(Json::objectValue);
        notice["type"] = "sensitive_word_hit";
        notice["sensitive_info"] = r.sensitive_info;
        notice["raw"] = RawValue(r);
        DeliverToHost(WriteForHost(notice));
        return;
    }

    // 5: late messages of a round the user closed.
    {
        std::lock_guard lock(trace_mutex);
        if (!stale_trace_id.empty() && !r.trace_id.empty() && stale_trace_id == r.trace_id) {
            Log(LogLevel::WARN, "[ai_voice_helper] onLLMResponse ignored, stale trace_id: ",
                PeerTextForLog(r.trace_id));
            return;
        }
    }

    // Any message of the conversation shows the answer is on its way.
    if (state.load() == kModelResponse) ArmRoundDeadline(RoundDeadline::kAnswer);

    // 6: signals. Those of a round the host has replaced since are as stale as its pieces: a
    // "stop" meant for the old answer must not silence the new one.
    const bool signal_of_current_round = IsCurrentRound(r.trace_id);
    if ((r.send_client_action == "stop" || r.send_client_action == "quit") &&
        !signal_of_current_round) {
        Log(LogLevel::WARN, "[ai_voice_helper] signal of superseded round ignored: ",
            PeerTextForLog(r.send_client_action), ", trace_id=", PeerTextForLog(r.trace_id));
        return;
    }
    if (r.send_client_action == "stop") {
        HandleStopSignal();
        return;
    }
    if (r.send_client_action == "quit") {
        HandleQuitSignal();
        return;
    }
    if (r.send_client_action == "is_question") return;

    // 7: typed messages pass through and may open a round.
    if (!r.type.empty()) {
        if (state.load() == kWaitingForInput) {
            Log(LogLevel::INFO,
                "[ai_voice_helper] New round detected in pass-through branch, reset to "
                "ModelResponse");
            ResetRoundGuards();
            tts_done.store(true);
            ChangeStateFrom(kWaitingForInput, kModelResponse, kNormal);
        }
        Json::Value typed(Json::objectValue);
        typed["type"] = r.type;
        typed["raw"] = RawValue(r);
        DeliverToHost(WriteForHost(typed));
        return;
    }

    // 8: slow lane and recovery of the current round.
    bool slow_lane_for_this_message = false;
    if (!r.is_done) {
        if (r.lane_type == "slow_lane" && r.plan_id.empty()) {
            if (!slow_lane.exchange(true)) {
                Log(LogLevel::INFO,
                    "[ai_voice_helper] slow lane entered (lane_type=", PeerTextForLog(r.lane_type),
                    ")");
            }
            slow_lane_for_this_message = true;
        } else {
            const bool wanted = r.lane_type == "slow_lane";
            if (slow_lane.exchange(wanted) != wanted) {
                Log(LogLevel::INFO, "[ai_voice_helper] slow lane ", wanted ? "entered" : "exited",
                    " (lane_type=", PeerTextForLog(r.lane_type), ")");
            }
        }
        if (!r.content.empty() && state.load() == kWaitingForInput && !llm_done.load() &&
            IsCurrentRound(r.trace_id)) {
            Log(LogLevel::WARN,
                "[ai_voice_helper] active round text arrived in WaitingForInput, recover to "
                "ModelResponse, trace_id=",
                PeerTextForLog(r.trace_id));
            ChangeStateFrom(kWaitingForInput, kModelResponse, kNormal);
        }
    }

    // 9: only a round that expects text takes it, unless the slow lane bypasses the check.
    const bool in_slow_lane = slow_lane.load();
    const std::int32_t current = state.load();
    if (current != kModelResponse && current != kTTSPlaying) {
        if (!in_slow_lane) {
            Log(LogLevel::WARN,
                "[ai_voice_helper] onLLMResponse dropped, not in ModelResponse/TTSPlaying "
                "state, current: ",
                StateName(current), ", trace_id=", PeerTextForLog(r.trace_id),
                ", type=", PeerTextForLog(r.type), ", is_done=", r.is_done ? 1 : 0);
            return;
        }
        Log(LogLevel::DEBUG,
            "[ai_voice_helper] 慢车道模式，绕过状态校验 (state=", StateName(current),
            ", lane_type=slow_lane)");
    }

    // 10: new slow-lane text interrupts the answer being spoken.
    if (in_slow_lane && !r.is_done && !r.content.empty() && current == kTTSPlaying) {
        Log(LogLevel::INFO, "[ai_voice_helper] 慢车道抢占: 新文本到达，打断当前TTS播放");
        StopTTS();
        first_chunk_received.store(false);
        ResetTTSFirstAudio();
        ResetRoundGuards();
        ChangeStateFrom(kTTSPlaying, kModelResponse, kNormal);
    }

    // 11: first piece of the answer and first-token latency.
    if (!r.is_done) {
        if (!first_chunk_received.exchange(true)) {
            Log(LogLevel::INFO, "[ai_voice_helper] LLM first chunk received");
            ResetTTSFirstAudio();
        }
        if (!r.content.empty() && IsCurrentRound(r.trace_id)) {
            round_latency.FirstToken(SteadyNowNs());
        }
        if (!r.content.empty() && !r.trace_id.empty()) {
            std::lock_guard lock(trace_send_times_mutex);
            if (auto it = trace_send_times.find(r.trace_id); it != trace_send_times.end()) {
                Log(LogLevel::INFO, "[ai_voice_helper] LLM first token latency: ",
                    (SteadyNowNs() - it->second) / 1'000'000,
                    "ms, trace_id=", PeerTextForLog(r.trace_id));
                trace_send_times.erase(it);
            }
        }
    }

    // 12: the answer piece; an action ends the round before anything is delivered.
    Json::Value piece = AnswerPiece(r);
    if (!r.send_client_action.empty()) {
        piece["send_client_action"] = r.send_client_action;
        if (signal_of_current_round) {
            HandleActionSignal(r);
        } else {
            Log(LogLevel::WARN, "[ai_voice_helper] signal of superseded round ignored: ",
                PeerTextForLog(r.send_client_action), ", trace_id=", PeerTextForLog(r.trace_id));
        }
    }

    // 13: delivery.
    if (r.is_done) {
        if (!IsCurrentRound(r.trace_id)) {
            Log(LogLevel::WARN, "[ai_voice_helper] drop [done] from superseded round, trace_id=",
                PeerTextForLog(r.trace_id));
            return;
        }
        onTTSComplete();
    }
    if (HasLLMCallback()) DeliverAnswer(piece, r);

    // 14: a slow lane without a plan lasts one message.
    if (slow_lane_for_this_message) {
        slow_lane.store(false);
        Log(LogLevel::INFO,
            "[ai_voice_helper] slow lane cleared (plan_id empty, lane_type=slow_lane)");
    }
}

}  // namespace talven
