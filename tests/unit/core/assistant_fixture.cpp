/*
 * Builds a live helper for a test, records what its callbacks report and brings it to a starting
 * state. The static callbacks recover the recorder from the user pointer and append under its
 * mutex, and waiters are woken for state changes.
 */
#include "assistant_fixture.h"

namespace talven::testing {

void HostRecorder::Attach(ai_voice_helper& helper) {
    helper.SetStateChangedCallback(&HostRecorder::OnState, this);
    helper.SetVoiceErrorCallback(&HostRecorder::OnVoiceError, this);
}

void HostRecorder::OnState(int state, int reason, void* user) {
    auto* self = static_cast<HostRecorder*>(user);
    {
        std::lock_guard lock(self->mutex_);
        self->states_.push_back({state, reason});
    }
    // Notifying after the scope has released the mutex lets a woken waiter take it at once.
    self->changed_.notify_all();
}

void HostRecorder::OnVoiceError(const char* json, void* user) {
    auto* self = static_cast<HostRecorder*>(user);
    std::lock_guard lock(self->mutex_);
    self->voice_errors_.emplace_back(json);
}

std::vector<StateChange> HostRecorder::StateChanges() const {
    std::lock_guard lock(mutex_);
    return states_;
}

std::vector<std::string> HostRecorder::VoiceErrors() const {
    std::lock_guard lock(mutex_);
    return voice_errors_;
}

void HostRecorder::ClearStateChanges() {
    std::lock_guard lock(mutex_);
    states_.clear();
}

bool HostRecorder::WaitForStateChange(StateChange change, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a change recorded earlier also counts; on
    // timeout the result is false.
    return changed_.wait_for(lock, timeout, [&] {
        for (const StateChange& s : states_) {
            if (s == change) return true;
        }
        return false;
    });
}

void AssistantTest::Create(CoreTimings timings) {
    // The old helper is destroyed first, so two never report to the same recorder.
    helper.reset();
    helper = std::make_unique<ai_voice_helper>(timings);
    idle_thread_announced = false;
    host.Attach(*helper);
    log.Clear();
}

void AssistantTest::Open() {
    Put(kWaitingForInput);
}

void AssistantTest::Put(std::int32_t target) {
    helper->ChangeState(target, kNormal);
    // Entering WaitingForInput may have started it: its line must not land in the next check.
    if (helper->timeout_thread_running.load() && !idle_thread_announced) {
        // If this wait times out the flag stays false, and the next Put waits again.
        idle_thread_announced =
            log.WaitFor("[ai_voice_helper] Timeout check thread started", std::chrono::seconds(5));
    }
    host.ClearStateChanges();
    log.Clear();
}

}  // namespace talven::testing
