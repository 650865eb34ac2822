#include "script.h"

#include "wav_level.h"

#include <rtcsim/control.h>

#include <cstdio>
#include <string>
#include <vector>

namespace talven_chat {

// The adjacent raw strings join into one JSON text. Its last entry has no content, just the stop
// action, so two sentences are sent for speaking before the interruption.
const char kInterruptedStory[] =
    R"({"delay_ms":3000,"reply":[)"
    R"({"content":"Long ago the old kingdom stood between two wide rivers, and its people built )"
    R"(tall towers of white stone to watch the water rise every spring. "},)"
    R"({"content":"When the floods came, the towers kept the people dry and the grain safe. "},)"
    R"({"content":"","send_client_action":"stop"}]})";

namespace {

using namespace std::chrono_literals;

struct Step {
    std::string name;
    bool ok;
    std::string detail;
};

// Negative means not measured and shows as a dash; 0 is a real figure.
std::string Ms(long long value) {
    return value < 0 ? "-" : std::to_string(value);
}

std::string Seconds(Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f s", std::chrono::duration<double>(d).count());
    return text;
}

// Waits for the round just opened to end.
const Round* FinishRound(Chat& chat, std::size_t index, std::chrono::milliseconds timeout) {
    // The size is tested before indexing, since the round may not exist yet. A round that times
    // out is still returned with its end at kOpen, so callers must check the end; null means that
    // no round was opened.
    chat.PumpUntil(
        [&] { return chat.rounds().size() > index && chat.rounds()[index].end != RoundEnd::kOpen; },
        timeout);
    return chat.rounds().size() > index ? &chat.rounds()[index] : nullptr;
}

void PrintTable(const Chat& chat, Printer& printer) {
    printer.Line("");
    printer.Line("round  kind   end          first token  first audio   round time");
    for (const Round& r : chat.rounds()) {
        // Figures from the library take precedence over the host's own, decided row by row.
        const Latency& l = r.library_reported ? r.library : r.host;
        const char* end = r.end == RoundEnd::kCompleted     ? "completed"
                          : r.end == RoundEnd::kInterrupted ? "interrupted"
                          : r.end == RoundEnd::kClosed      ? "closed"
                                                            : "open";
        char line[160];
        std::snprintf(line, sizeof line, "%5d  %-5s  %-11s  %8s ms  %8s ms  %8s ms", r.number,
                      r.kind == RoundKind::kTyped ? "typed" : "voice", end,
                      Ms(l.first_token_ms).c_str(), Ms(l.first_audio_ms).c_str(),
                      Ms(l.round_ms).c_str());
        printer.Line(line);
    }
    const bool library = !chat.rounds().empty() && chat.rounds().front().library_reported;
    printer.Line(library ? "(figures reported by the library; - not measured)"
                         : "(figures measured by this host from its callbacks; - not measured)");
}

}  // namespace

int RunScript(Chat& chat, const Options& options, Printer& printer) {
    std::vector<Step> steps;
    auto record = [&](std::string name, bool ok, std::string detail) {
        printer.Line(std::string(ok ? "  -> ok: " : "  -> FAILED: ") + name +
                     (detail.empty() ? "" : " (" + detail + ")"));
        steps.push_back({std::move(name), ok, std::move(detail)});
        return ok;
    };

    // 0. Connected, awake (silently) and in the room.
    printer.Line("== start");
    const bool connected = chat.PumpUntil([&] { return chat.model_connected(); }, 15s);
    chat.Wake(true);
    const bool joined = connected && chat.WaitForRoom(0, 15s);
    if (!record("connect and wake", connected && joined,
                !connected ? "the model socket did not connect"
                           : (!joined ? "the room was not joined" : ""))) {
        return 1;
    }

    // 1. A typed round: the answer is spoken through the speech service.
    printer.Line("== typed round");
    const int completions = chat.tts_completions();
    printer.Line("you> hello");
    chat.Ask("hello");
    if (const Round* r = FinishRound(chat, 0, 60s); !r) {
        record("typed round", false, "no round");
    } else {
        // The host hears of the end of playback right after the state change.
        chat.PumpUntil([&] { return chat.tts_completions() > completions; }, 5s);
        const bool ok = r->end == RoundEnd::kCompleted && !r->answer.empty() &&
                        r->library.first_audio_ms >= 0 && chat.tts_completions() > completions;
        record("typed round", ok,
               ok ? ""
                  : "answer \"" + r->answer + "\", first audio " + Ms(r->library.first_audio_ms) +
                        ", playback completions " +
                        std::to_string(chat.tts_completions() - completions));
    }

    // 2. A voice round: close, wake, speak in the room; the bot answers in the room.
    printer.Line("== voice round");
    chat.Close();
    chat.PumpUntil([&] { return chat.state() == kClosed; }, 10s);
    const int finals = chat.asr_finals();
    printer.Line("you (speaking)> tell me about the boss");
    const std::size_t voice_index = chat.rounds().size();
    if (!chat.Say("tell me about the boss")) {
        record("voice round", false, "the speech did not reach the room");
    } else if (!chat.PumpUntil([&] { return chat.rounds().size() > voice_index; }, 15s)) {
        record("voice round", false, "no recognised speech reached the host");
    } else {
        const Round* r = FinishRound(chat, voice_index, 60s);
        const rtcsim::Observed room = rtcsim::Observe();
        const bool ok = r && r->kind == RoundKind::kVoice && r->end == RoundEnd::kCompleted &&
                        !r->answer.empty() && r->room_voice_seconds > 0.5 &&
                        chat.asr_finals() > finals && rtcsim::PendingRemoteAudioBytes() == 0 &&
                        !room.join_token.empty();
        record("voice round", ok,
               ok ? ""
                  : std::string("end ") +
                        (r && r->end == RoundEnd::kCompleted ? "completed" : "not completed") +
                        ", bot voice " + std::to_string(r ? r->room_voice_seconds : 0) +
                        " s, unplayed " + std::to_string(rtcsim::PendingRemoteAudioBytes()) +
                        " bytes");
    }

    // 3. The model service interrupts a spoken answer with its stop signal.
    printer.Line("== interrupted by the model's stop signal");
    printer.Line("you> tell me a long story");
    const std::size_t story_index = chat.rounds().size();
    chat.Ask("tell me a long story", kInterruptedStory);
    if (const Round* r = FinishRound(chat, story_index, 60s); !r) {
        record("stop signal", false, "no round");
    } else {
        const bool ok = r->end == RoundEnd::kInterrupted && !r->answer_done && !r->answer.empty() &&
                        r->library.first_audio_ms >= 0 && chat.state() == kWaitingForInput;
        record("stop signal", ok,
               ok ? "speech had started after " + Ms(r->library.first_audio_ms) + " ms"
                  : "the round did not end by the stop signal while speaking");
    }
    const Clock::time_point idle_from =
        chat.states().empty() ? Clock::now() : chat.states().back().at;

    // 4. An MP3 cue through the same output.
    printer.Line("== MP3 cue");
    if (options.cue_mp3.empty()) {
        record("mp3 cue", false, "no --cue file given");
    } else {
        // The library tells only whether it took the file; the recording checked at the end
        // shows that it was heard.
        const bool accepted = chat.PlayMp3(options.cue_mp3);
        record("mp3 cue", accepted, accepted ? "" : "PlayMp3File refused it");
    }

    // 5. Nobody says anything: notice after 5 s, close after 10 s, the voice chat is stopped.
    printer.Line("== idle");
    const bool closed = chat.PumpUntil(
        [&] {
            for (const StateChange& s : chat.states()) {
                if (s.at >= idle_from && s.state == kClosed && s.reason == kIdleClose) return true;
            }
            return false;
        },
        30s);
    // The idle period starts at the last entry into WaitingForInput before the notice.
    Clock::time_point entered = idle_from, notice{}, close{};
    for (const StateChange& s : chat.states()) {
        if (s.at < idle_from) continue;
        if (s.state == kWaitingForInput && s.reason != kIdleNotice &&
            notice == Clock::time_point{}) {
            entered = s.at;
        }
        if (s.reason == kIdleNotice && notice == Clock::time_point{}) notice = s.at;
        if (s.reason == kIdleClose) close = s.at;
    }
    const bool notice_ok =
        notice != Clock::time_point{} && notice - entered >= 4800ms && notice - entered <= 8000ms;
    const bool close_ok = closed && close - entered >= 9800ms && close - entered <= 14000ms;
    // The close is reported before the session is stopped: wait for the room to be left.
    const bool left = chat.PumpUntil([] { return !rtcsim::Observe().joined; }, 10s);
    record("idle close", notice_ok && close_ok && left,
           "notice after " +
               (notice == Clock::time_point{} ? std::string("-") : Seconds(notice - entered)) +
               ", closed after " + (closed ? Seconds(close - entered) : std::string("-")) +
               (left ? "" : ", still in the room"));

    if (chat.voice_errors() > 0)
        record("no voice errors", false, std::to_string(chat.voice_errors()));

    PrintTable(chat, printer);
    int failed = 0;
    for (const Step& s : steps) failed += s.ok ? 0 : 1;
    printer.Line(failed == 0 ? "script: every step did what it should"
                             : "script: " + std::to_string(failed) + " step(s) failed");
    return failed == 0 ? 0 : 1;
}

int CheckRecording(const Chat& chat, Printer& printer) {
    // An empty path means there is no recording to judge, which counts as a pass.
    if (chat.recording().empty()) return 0;
    // The level is empty when the file cannot be measured, which is a failure here because a path
    // was reported.
    const std::optional<WavLevel> level = MeasureWav(chat.recording());
    if (!level) {
        printer.Line("recording: FAILED, " + chat.recording() + " is not a readable WAV file");
        return 1;
    }
    char line[256];
    std::snprintf(line, sizeof line, "recording: %s, %.1f s, %.1f s of it sound, peak %.2f",
                  chat.recording().c_str(), level->seconds, level->loud_seconds, level->peak);
    printer.Line(line);
    // Two spoken answers and a cue went out: seconds of sound, not a click.
    if (level->loud_seconds < 2.0) {
        printer.Line("recording: FAILED, too little sound was rendered");
        return 1;
    }
    return 0;
}

}  // namespace talven_chat
