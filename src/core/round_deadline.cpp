// Bounds on the two round states that only the peers end: the user stops speaking in the middle
// of an utterance (a partial subtitle with no definite one after it), and a question whose answer
// never comes (an empty final subtitle, a query the service dropped). No idle timing runs there,
// so without these the room stays joined and the microphone live indefinitely.
#include "core/ai_voice_helper.h"
#include "core/host_call.h"

#include "util/clock.h"
#include "util/logger.h"

#include <string>
#include <utility>

namespace talven {

void ai_voice_helper::SyncRoundDeadline(std::int32_t new_state) {
    if (new_state == kSpeechInput) {
        ArmRoundDeadline(RoundDeadline::kSpeech);
    } else if (new_state == kModelResponse) {
        ArmRoundDeadline(RoundDeadline::kAnswer);
    } else {
        // A change made on another thread may already have entered a new bounded state.
        const std::int32_t now = state.load();
        if (now != kSpeechInput && now != kModelResponse) ArmRoundDeadline(RoundDeadline::kNone);
    }
}

void ai_voice_helper::ArmRoundDeadline(RoundDeadline kind) {
    const std::int64_t after_ms = kind == RoundDeadline::kSpeech
                                      ? timings_.speech_input_silence.count()
                                      : timings_.answer_wait.count();
    {
        std::lock_guard lock(round_deadline_mutex);
        if (round_deadline_stop) return;
        round_deadline_kind = kind;
        round_deadline_ns = SteadyNowNs() + after_ms * 1'000'000;
        ++round_deadline_generation;
    }
    round_deadline_cv.notify_all();
}

void ai_voice_helper::RoundDeadlineLoop() {
    const LibraryThreadScope library_thread;
    std::unique_lock lock(round_deadline_mutex);
    while (!round_deadline_stop) {
        if (round_deadline_kind == RoundDeadline::kNone) {
            round_deadline_cv.wait(lock, [this] {
                return round_deadline_stop || round_deadline_kind != RoundDeadline::kNone;
            });
            continue;
        }
        const std::uint64_t generation = round_deadline_generation;
        const auto deadline =
            std::chrono::steady_clock::time_point(std::chrono::nanoseconds(round_deadline_ns));
        const auto unchanged = [&] {
            return !round_deadline_stop && round_deadline_generation == generation;
        };
        round_deadline_cv.wait_until(lock, deadline, [&] { return !unchanged(); });
        if (!unchanged() || std::chrono::steady_clock::now() < deadline) continue;
        const RoundDeadline kind = std::exchange(round_deadline_kind, RoundDeadline::kNone);
        lock.unlock();
        OnRoundDeadline(kind);
        lock.lock();
    }
}

void ai_voice_helper::OnRoundDeadline(RoundDeadline kind) {
    const std::int32_t current = state.load();
    if (kind == RoundDeadline::kSpeech && current == kSpeechInput) {
        Log(LogLevel::INFO, "[ai_voice_helper] No subtitle for ",
            timings_.speech_input_silence.count(), "ms in SpeechInput, back to WaitingForInput");
        CancelPendingASRMerge();
        ChangeStateFrom(kSpeechInput, kWaitingForInput, kQuiet);
    } else if (kind == RoundDeadline::kAnswer && current == kModelResponse) {
        Log(LogLevel::WARN, "[ai_voice_helper] No answer message for ",
            timings_.answer_wait.count(), "ms in ModelResponse, ending the round");
        PostSubsystemError("llm", "ANSWER_TIMEOUT",
                           "no answer from the model within " +
                               std::to_string(timings_.answer_wait.count()) + " ms");
    } else if (current == kSpeechInput || current == kModelResponse) {
        // Changes racing on other threads armed the bound of a state already left.
        SyncRoundDeadline(current);
    }
}

void ai_voice_helper::StopRoundDeadlineThread() {
    std::thread thread;
    {
        std::lock_guard lock(round_deadline_mutex);
        round_deadline_stop = true;
        thread = std::move(round_deadline_thread);
    }
    round_deadline_cv.notify_all();
    if (thread.joinable()) thread.join();
}

}  // namespace talven
