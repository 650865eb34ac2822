// A live assistant built on the test thread, with its host callbacks recorded.
#pragma once

#include "core/ai_voice_helper.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace talven::testing {

struct StateChange {
    int state;
    int reason;
    bool operator==(const StateChange&) const = default;
};

inline void PrintTo(const StateChange& change, std::ostream* os) {
    *os << "{" << change.state << ", " << change.reason << "}";
}

// Thread-safe record of what the host's callbacks received.
class HostRecorder {
  public:
    void Attach(ai_voice_helper& helper);

    std::vector<StateChange> StateChanges() const;
    std::vector<std::string> VoiceErrors() const;
    void ClearStateChanges();
    bool WaitForStateChange(StateChange change, std::chrono::milliseconds timeout) const;

  private:
    static void OnState(int state, int reason, void* user);
    static void OnVoiceError(const char* json, void* user);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<StateChange> states_;
    std::vector<std::string> voice_errors_;
};

class AssistantTest : public ::testing::Test {
  protected:
    void SetUp() override { Create({}); }
    void TearDown() override { helper.reset(); }

    void Create(CoreTimings timings);
    // Moves a new assistant to `target` through its own operations and forgets the changes.
    void Open();
    void Put(std::int32_t target);

    LogCapture log;
    // The idle timer's thread logs its start on its own schedule, once per assistant.
    bool idle_thread_announced = false;
    HostRecorder host;
    std::unique_ptr<ai_voice_helper> helper;
};

}  // namespace talven::testing
