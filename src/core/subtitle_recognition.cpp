// Speech recognised in the RTC room: both routes (SDK subtitle messages and binary "subv" room
// messages) end in OnSubtitle, which tells the host, restarts the idle time, merges final results
// within the window and moves the conversation on.
#include "core/ai_voice_helper.h"
#include "core/host_call.h"

#include "rtc/subtitles.h"
#include "util/logger.h"
#include "util/peer_text.h"

namespace talven {

// Turns the local user's subtitles into JSON for the host and into state changes. Binary frames
// are decoded into entries and SDK messages are read from an array; each then passes through
// OnSubtitle, where asr_cached_text collects the final texts of one merge window under
// asr_merge_mutex. The host is called with no lock of this code held, and the state is moved
// afterwards. A final result starts a model round, while an interim one only marks that speech has
// begun.
void ai_voice_helper::OnSubtitleBinaryMessage(const char*, int size, const unsigned char* data) {
    // The room's thread may still deliver while the assistant is destroyed.
    if (size < 0 || !alive.load()) return;
    const std::optional<std::string_view> payload =
        DecodeSubtitleFrame(data, static_cast<std::size_t>(size));
    if (!payload) return;
    for (const SubtitleEntry& entry : ParseSubtitlePayload(*payload)) {
        if (entry.text.empty()) continue;
        Log(LogLevel::DEBUG, "【字幕】 user_id:", PeerTextForLog(entry.user_id),
            " msg:", PeerTextForLog(entry.text), " roundId:", entry.round_id);
        OnSubtitle(entry.text, entry.definite, entry.user_id, entry.round_id);
    }
}

void ai_voice_helper::OnSubtitleMessages(const bytertc::SubtitleMessage* messages, int count) {
    if (!messages || !alive.load()) return;
    for (int i = 0; i < count; ++i) {
        const bytertc::SubtitleMessage& m = messages[i];
        // Null texts become empty strings, since std::string must not be built from null. The 0
        // leaves round_id as it is, because OnSubtitle stores only positive values.
        OnSubtitle(m.text ? m.text : "", m.definite, m.user_id ? m.user_id : "", 0);
    }
}

void ai_voice_helper::OnSubtitle(const std::string& text, bool definite, const std::string& user_id,
                                 std::int64_t subtitle_round_id) {
    Log(LogLevel::INFO, "[ai_voice_helper] Subtitle: text=\"", PeerTextForLog(text),
        "\", definite=", definite ? 1 : 0, ", user=", PeerTextForLog(user_id),
        ", round_id=", subtitle_round_id);
    if (subtitle_round_id > 0) round_id.store(subtitle_round_id);
    bool local;
    {
        std::lock_guard lock(rtc_texts_mutex);
        local = user_id == uid;
    }
    if (!local) {
        Log(LogLevel::DEBUG,
            "[ai_voice_helper] Ignore subtitle from non-local user: ", PeerTextForLog(user_id));
        return;
    }
    const std::int32_t current = state.load();
    if (current == kClosed) return;
    ResetTimeoutTimer();

    std::string out = text;
    bool merged = false;
    bool arm = false;
    {
        std::lock_guard lock(asr_merge_mutex);
        if (asr_merge_pending && !definite) {
            asr_has_new = true;
            if (!text.empty() && !asr_cached_text.empty()) {
                out = asr_cached_text + text;
                merged = true;
            }
        } else if (asr_merge_pending && !text.empty()) {
            out = asr_cached_text + text;
            merged = true;
            asr_cached_text = out;
            asr_has_new = false;
            arm = true;
            Log(LogLevel::INFO,
                "[ai_voice_helper] ASR merge: definite in window, merged_len=", out.size());
        } else if (definite && !text.empty()) {
            asr_cached_text = text;
            asr_merge_pending = true;
            asr_has_new = false;
            arm = true;
            Log(LogLevel::INFO,
                "[ai_voice_helper] ASR merge: window started, cached_len=", text.size());
        }
    }
    if (arm) ArmAsrMergeTimer(timings_.asr_merge_window.count());

    ASRCallback callback;
    void* user_data;
    {
        std::lock_guard lock(host_callbacks_mutex);
        callback = asr_callback;
        user_data = asr_user_data;
    }
    if (callback) {
        const std::string json = BuildAsrJson(out, definite, user_id, merged);
        CallHost("ASRCallback", [&] { callback(json.c_str(), user_data); });
    }

    // The state was read before the host was called, which may have changed it since: each
    // step happens only from the state it was decided on.
    if (definite && current == kWaitingForInput) {
        if (!ChangeStateFrom(kWaitingForInput, kSpeechInput, kNormal)) return;
        ResetRoundGuards();
        ChangeStateFrom(kSpeechInput, kModelResponse, kNormal);
    } else if (definite && current == kSpeechInput) {
        ResetRoundGuards();
        ChangeStateFrom(kSpeechInput, kModelResponse, kNormal);
    } else if (!definite && current == kWaitingForInput) {
        ChangeStateFrom(kWaitingForInput, kSpeechInput, kNormal);
    } else if (current == kSpeechInput) {
        // The user is still speaking: the bound on SpeechInput starts again.
        ArmRoundDeadline(RoundDeadline::kSpeech);
    }
}

void ai_voice_helper::OnSubtitleState(bytertc::SubtitleState subtitle_state,
                                      bytertc::SubtitleErrorCode error,
                                      const std::string& message) {
    if (error != bytertc::SubtitleErrorCode::Success) {
        Log(LogLevel::ERROR,
            "[ai_voice_helper] Subtitle error: state=", static_cast<int>(subtitle_state),
            ", error=", static_cast<int>(error), ", msg=", PeerTextForLog(message));
    } else {
        Log(LogLevel::INFO, "[ai_voice_helper] Subtitle state: ", static_cast<int>(subtitle_state));
    }
}

}  // namespace talven
