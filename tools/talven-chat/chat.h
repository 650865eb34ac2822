// The host side of a conversation: one assistant from libtalven, its callbacks turned into events
// for the main thread, typed and voice rounds, and a speaker thread that feeds the answers to
// speech (typed rounds) or into the simulated room as the bot's voice (voice rounds).
//
// Threads: every public member runs on the main thread, which created the assistant and pumps
// its messages (Pump). Callbacks only queue events; the speaker thread makes the calls that may
// block for seconds (SendTextToTTS, espeak-ng).
#pragma once

#include "event_loop.h"
#include "options.h"
#include "printer.h"

#include <talven/talven_c.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talven_chat {

using Clock = std::chrono::steady_clock;

enum State {
    kClosed = 0,
    kWaitingForInput = 1,
    kSpeechInput = 2,
    kModelResponse = 3,
    kTTSPlaying = 4
};
enum Reason { kNormal = 0, kIdleNotice = 1, kIdleClose = 2, kQuiet = 3 };
const char* StateName(int state);
const char* ReasonName(int reason);

// Milliseconds; -1 when not measured.
struct Latency {
    long long first_token_ms = -1;
    long long first_audio_ms = -1;
    long long round_ms = -1;
};

enum class RoundKind { kTyped, kVoice };
enum class RoundEnd { kOpen, kCompleted, kInterrupted, kClosed };

struct Round {
    int number = 0;
    RoundKind kind = RoundKind::kTyped;
    std::string question;
    std::string trace_id;
    std::string answer;
    bool answer_done = false;  // the "[done]" piece arrived
    RoundEnd end = RoundEnd::kOpen;
    std::uint64_t first_event = 0;  // events queued before the round opened do not end it
    Clock::time_point sent{};
    Clock::time_point first_token{};
    Clock::time_point ended{};
    double room_voice_seconds = 0;  // voice rounds: length of the bot's answer fed to the room
    Latency host;                   // measured here, from the callbacks
    Latency library;                // reported by the library, when it reports
    bool library_reported = false;
};

struct StateChange {
    int state;
    int reason;
    Clock::time_point at;
};

class Chat {
  public:
    Chat(const Options& options, Printer& printer);
    ~Chat();
    Chat(const Chat&) = delete;
    Chat& operator=(const Chat&) = delete;

    // Creates the assistant and connects it; false with a message in `error`.
    bool Start(std::string& error);
    // Stops the speaker and destroys the assistant (idempotent).
    void Shutdown();

    // A typed question. `sim` is an optional JSON object passed to the model simulator.
    bool Ask(const std::string& text, const std::string& sim = "");
    // The user speaks `text`: wakes the assistant when closed, then the room hears it.
    bool Say(const std::string& text);
    void Wake(bool silent);
    void Close();
    void StopSpeech();
    bool PlayMp3(const std::string& path);
    void SetMicrophoneMuted(bool muted);
    bool MicrophoneMuted();
    bool SetVolume(float volume);
    float Volume();

    // Waits up to timeout_ms for messages, events or (watch_input) standard input, dispatches
    // and handles them. True when input is ready for ReadInput.
    bool Pump(int timeout_ms, bool watch_input = false);
    // Appends the input that is ready to `out`; false at the end of input.
    bool ReadInput(std::string& out);
    // Pumps until `done` holds; false at the timeout.
    bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Waits for the simulated room to be joined after `joins_before` earlier joins.
    bool WaitForRoom(int joins_before, std::chrono::milliseconds timeout);

    // As last reported by the state callback (what the transcript has shown).
    int state() const { return state_; }
    // As the library has it now, changes not yet reported included.
    int CurrentState();
    const std::vector<Round>& rounds() const { return rounds_; }
    const std::vector<StateChange>& states() const { return states_; }
    int tts_completions() const { return tts_completions_; }
    int voice_errors() const { return voice_errors_; }
    int asr_finals() const { return asr_finals_; }
    int speech_failures() const { return speech_failures_; }
    bool speaker_idle();
    // The model connection is open now.
    bool model_connected() const;
    const std::string& recording() const { return recording_; }
    std::string StatusText() const;

  private:
    struct Event {
        enum Type {
            kState,
            kAnswer,
            kAsr,
            kTtsComplete,
            kVoiceError,
            kConnection,
            kRoomVoice,
            kSpeechFailed,
        };
        Event(Type t = kState, int a_ = 0, int b_ = 0, double n = 0, std::string s = {})
            : type(t), a(a_), b(b_), number(n), text(std::move(s)) {}
        Type type;
        int a = 0;
        int b = 0;
        double number = 0;
        std::string text;
        std::uint64_t seq = 0;
        Clock::time_point at{};
    };
    struct SpeechJob {
        enum Kind { kText, kDone, kRoom };
        int round;
        Kind kind;
        std::string text;
    };

    struct LogSink;
    static LogSink& Sink();
    static void OnState(int state, int reason, void* self);
    static void OnAnswer(const char* json, void* self);
    static void OnAsr(const char* json, void* self);
    static void OnTtsComplete(void* self);
    static void OnVoiceError(const char* json, void* self);
    static void OnConnection(int connection, int state, void* self);
    static void OnLog(int level, const char* message, void* self);

    void Post(Event event);
    std::uint64_t NextSeq();
    void HandleEvents();
    void HandleState(const Event& event);
    void HandleConnection(const Event& event);
    void HandleAnswer(const Event& event);
    void HandleAsr(const Event& event);
    Round* OpenRound(RoundKind kind, const std::string& question, std::uint64_t first_event);
    void EndRound(Round& round, RoundEnd end, Clock::time_point at);
    Round* Current();
    void QueueSpeech(SpeechJob job);
    void FlushSentences(Round& round, bool all);
    void SpeakerLoop();
    void SpeakInRoom(int round, const std::string& text);
    void FeedRoomVoice(int round, const std::string& wav_path);

    Options options_;
    Printer& printer_;
    // Through the C interface: it is the same for every compiler, where the C++ table of a
    // Windows build has the layout of Microsoft's compiler, not MinGW's.
    TalvenHelper* helper_ = nullptr;
    std::string recording_;

    std::mutex events_mutex_;
    std::unique_ptr<EventLoop> loop_;  // set and reset under events_mutex_, used on the main thread
    std::deque<Event> events_;
    std::uint64_t seq_ = 0;

    std::mutex speech_mutex_;
    std::condition_variable speech_cv_;
    std::deque<SpeechJob> speech_jobs_;
    std::vector<int> cancelled_rounds_;
    bool speaker_busy_ = false;
    bool speaker_stop_ = false;
    std::thread speaker_;

    // Main thread only.
    int state_ = kClosed;
    int model_connection_ = TALVEN_CONNECTION_IDLE;
    int speech_connection_ = TALVEN_CONNECTION_IDLE;
    bool model_was_connected_ = false;
    bool speech_was_connected_ = false;
    std::vector<StateChange> states_;
    std::vector<Round> rounds_;
    std::string pending_speech_;  // typed round text not yet handed to speech
    int tts_completions_ = 0;
    int voice_errors_ = 0;
    int asr_finals_ = 0;
    int speech_failures_ = 0;
    std::string hearing_;  // the partial result being heard
};

}  // namespace talven_chat
