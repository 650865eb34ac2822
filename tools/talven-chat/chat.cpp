/*
 * Runs a conversation with the assistant library: sets it up from the options, sends typed
 * questions or simulated speech, shows the streamed answers and has them spoken. Library callbacks
 * come in on other threads and only queue events; the main thread handles them in Pump, so rounds
 * are changed on that thread alone. Answers go as jobs to one speaker thread, which may block on
 * the speech service. events_mutex_ guards the event queue, speech_mutex_ the jobs and the
 * cancelled rounds. Start comes before the user's actions, and Shutdown stops the speaker before
 * it destroys the helper.
 */
#include "chat.h"

#include "process.h"
#include "wav_level.h"

#include <json/json.h>
#include <rtcsim/control.h>

#include <talven/talven_c.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace talven_chat {
namespace {

using namespace std::chrono_literals;

// A default time point means "not happened yet" and gives -1, which StatusText shows as "-". From
// 2.000 s to 2.350 s gives 350.
long long MillisBetween(Clock::time_point from, Clock::time_point to) {
    if (from == Clock::time_point{} || to == Clock::time_point{}) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// An empty indentation puts the value on one line, and emitUTF8 keeps non-ASCII text readable
// instead of escaping it.
std::string WriteCompact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value);
}

// The parser's messages are dropped, so callers do their own reporting. Valid JSON need not be an
// object, which is why they also test isObject.
bool Parse(const std::string& text, Json::Value& out) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
}

bool HasCjk(const std::string& text) {
    // U+4E00..U+9FFF are E4 B8 80 .. E9 BF BF in UTF-8.
    for (unsigned char c : text) {
        // In UTF-8 these values occur only as the first byte of a three-byte character, as
        // continuation bytes stay within 80..BF; a bytewise scan is enough.
        if (c >= 0xE4 && c <= 0xE9) return true;
    }
    return false;
}

// Unset and empty variables both come back empty, and Start treats them alike.
std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Where a sentence ends in `text` (the byte after its terminator), or 0.
std::size_t LastSentenceEnd(const std::string& text) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An ASCII mark counts only before a space or at the end of the text: "Hi. Pi is 3.14"
        // gives 3, the byte after "Hi.", and the point inside the number is passed over.
        if ((c == '.' || c == '!' || c == '?' || c == ';' || c == ':') &&
            (i + 1 == text.size() || text[i + 1] == ' ')) {
            end = i + 1;
        }
        // 。！？；，
        for (const char* mark :
             {"\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F", "\xEF\xBC\x9B", "\xEF\xBC\x8C"}) {
            // These marks need no space after them. The loop also visits continuation bytes, but
            // none of those equals E3 or EF, so a match starts at a real character.
            if (text.compare(i, 3, mark) == 0) end = i + 3;
        }
    }
    return end;
}

}  // namespace

// The log callback is process-wide in the library and outlives any assistant (process-wide
// threads may still log after DestroyVoiceHelper), so its target lives as long as the process.
struct Chat::LogSink {
    // Guards both fields below: OnLog reads the file on library threads while Start and Shutdown
    // change it.
    std::mutex mutex;
    std::FILE* file = nullptr;
    const Chat* owner = nullptr;  // the chat whose log file it is; null once it has shut down
};

Chat::LogSink& Chat::Sink() {
    // Allocated once and not deleted, so no static destructor can take it from a thread that logs
    // while the process exits.
    static LogSink* sink = new LogSink();
    return *sink;
}

// The callback delivers the state as a plain int, so a value not listed here must still give a
// printable name.
const char* StateName(int state) {
    switch (state) {
        case kClosed:
            return "Closed";
        case kWaitingForInput:
            return "WaitingForInput";
        case kSpeechInput:
            return "SpeechInput";
        case kModelResponse:
            return "ModelResponse";
        case kTTSPlaying:
            return "TTSPlaying";
        default:
            return "Unknown";
    }
}

const char* ReasonName(int reason) {
    switch (reason) {
        case kNormal:
            return "Normal";
        case kIdleNotice:
            return "IdleNotice";
        case kIdleClose:
            return "IdleClose";
        case kQuiet:
            return "Quiet";
        default:
            return "Unknown";
    }
}

Chat::Chat(const Options& options, Printer& printer) : options_(options), printer_(printer) {
    // Filled in on the member copy; the default recording and the spoken answers are written
    // there.
    if (options_.work_dir.empty()) options_.work_dir = DefaultWorkDir();
}

Chat::~Chat() {
    // Also cleans up after a Start that failed halfway: Shutdown tests what exists, and a second
    // call finds nothing left to do.
    Shutdown();
}

bool Chat::Start(std::string& error) {
    // Settings the library reads from the environment, before it is created.
    if (!options_.tts_host.empty()) SetEnv("TALVEN_TTS_HOST", options_.tts_host);
    if (!options_.ca_file.empty()) SetEnv("TALVEN_CA_FILE", options_.ca_file);
    std::string backend = Env("TALVEN_AUDIO_BACKEND");
#ifdef _WIN32
    // The library picks the system's output device itself.
    if (backend.empty()) backend = "auto";
    const bool probe_pulse = false;
#else
    // A backend named explicitly, other than "auto", is taken as given without asking for a
    // PulseAudio server.
    const bool probe_pulse = backend.empty() || backend == "auto";
#endif
    if (probe_pulse) {
        // Speech goes to PulseAudio when a server answers; otherwise it is recorded.
        if (RunQuiet({"pactl", "info"}, 5s)) {
            // Changes only the local name used for the message below; the library's environment
            // stays as it was.
            backend = "pulse";
        } else {
            backend = "virtual";
            // Unlike the PulseAudio case, this choice must reach the library, so it goes into the
            // environment before talven_create.
            SetEnv("TALVEN_AUDIO_BACKEND", "virtual");
            if (Env("TALVEN_VIRTUAL_AUDIO_FORMAT").empty()) {
                SetEnv("TALVEN_VIRTUAL_AUDIO_FORMAT", "48000:1:s16");
            }
        }
    }
    if (backend == "virtual") {
        // Order of precedence for the recording: the option, a path already in the environment,
        // then a file in the work directory.
        if (!options_.record_wav.empty()) {
            SetEnv("TALVEN_VIRTUAL_AUDIO_WAV", options_.record_wav);
        } else if (Env("TALVEN_VIRTUAL_AUDIO_WAV").empty()) {
            const std::string path = options_.work_dir + "/talven-chat-speech.wav";
            SetEnv("TALVEN_VIRTUAL_AUDIO_WAV", path);
        }
        recording_ = Env("TALVEN_VIRTUAL_AUDIO_WAV");
        printer_.Line("audio: no PulseAudio server in use; speech is recorded to " + recording_);
    } else if (backend == "auto") {
        printer_.Line("audio: the system's default output device");
    } else {
        printer_.Line("audio: " + std::string(backend == "pulse" ? "PulseAudio" : backend));
    }

    std::FILE* log = nullptr;
    if (!options_.log_file.empty()) {
        // Opened before the helper exists, so an unwritable path fails early. "w" discards the log
        // of an earlier run; without a log file `log` stays null and OnLog writes nothing.
        log = std::fopen(options_.log_file.c_str(), "w");
        if (!log) {
            error = "cannot write the log file " + options_.log_file;
            return false;
        }
    }
    {
        LogSink& sink = Sink();
        std::lock_guard lock(sink.mutex);
        // From here on the file is closed by Shutdown, also when a later step fails.
        sink.file = log;
        sink.owner = this;
    }
    helper_ = talven_create();
    if (!helper_) {
        error = "talven_create failed";
        return false;
    }
    {
        // Post reads loop_ under this mutex from other threads.
        std::lock_guard lock(events_mutex_);
        loop_ = std::make_unique<EventLoop>();
    }
    if (!loop_->ok()) {
        error = "cannot set up the event loop";
        return false;
    }
    talven_set_log_callback(helper_, &Chat::OnLog, &Sink());
    talven_set_state_changed_callback(helper_, &Chat::OnState, this);
    talven_set_llm_callback(helper_, &Chat::OnAnswer, this);
    talven_set_asr_callback(helper_, &Chat::OnAsr, this);
    talven_set_tts_complete_callback(helper_, &Chat::OnTtsComplete, this);
    talven_set_voice_error_callback(helper_, &Chat::OnVoiceError, this);
    talven_set_connection_callback(helper_, &Chat::OnConnection, this);
    talven_set_session_display_name(helper_, "talven-chat");
    // Started only once helper_ is set, because SpeakerLoop uses it without a null check.
    speaker_ = std::thread([this] { SpeakerLoop(); });

    // The voice goes into this config only together with a language; talven_initialize_tts below
    // receives it in either case.
    if (!options_.language.empty()) {
        const TalvenAIConfig ai{options_.language.c_str(),  "",  "", 0.0f, 0,
                                options_.tts_voice.c_str(), 0.0f};
        talven_set_ai_config(helper_, &ai);
    }
    // Filled by position, so the entries must keep the order of the fields in the C header.
    const TalvenRTCConfig rtc{options_.rtc_app_id.c_str(),
                              nullptr,
                              options_.room_id.c_str(),
                              options_.uid.c_str(),
                              nullptr,
                              options_.vek_id.c_str(),
                              "",
                              "",
                              options_.stop_url.c_str()};
    if (!talven_initialize_rtc(helper_, &rtc)) {
        error = "InitializeRTC failed";
        return false;
    }
    printer_.Line("model service: " + std::string(options_.model_tls ? "wss://" : "ws://") +
                  options_.model_host + ":" + std::to_string(options_.model_port) +
                  options_.model_path + ", auth token " + DescribeSecret(options_.auth_token));
    if (!talven_initialize_llm(helper_, options_.model_host.c_str(), options_.model_port,
                               options_.model_path.c_str(), options_.auth_token.c_str(),
                               options_.model_tls)) {
        error = "cannot start a connection to the model service";
        return false;
    }
    // The first answer of the model service before the speech connection starts: its TLS
    // handshake then runs alone.
    if (!PumpUntil([&] { return model_connected(); }, 10s)) {
        // Not a failure: Start goes on, and HandleConnection reports the connection when it comes.
        printer_.Line("  ! the model service has not answered yet; the library keeps trying");
    }
    // Read back because the host may come from the environment instead of the options.
    const std::string tts_host = Env("TALVEN_TTS_HOST");
    printer_.Line("speech service: " + (tts_host.empty() ? "the library's default" : tts_host) +
                  ", appid " + options_.tts_appid + ", access token " +
                  DescribeSecret(options_.tts_access_token) + ", voice " +
                  (options_.tts_voice.empty() ? "(default)" : options_.tts_voice));
    if (!talven_initialize_tts(helper_, options_.tts_appid.c_str(),
                               options_.tts_access_token.c_str(), options_.tts_voice.c_str())) {
        error = "cannot connect to the speech service";
        return false;
    }
    return true;
}

// The speaker thread uses helper_, so it is joined before the helper is destroyed. Joining waits
// for the job in hand, which may be a slow speech call or espeak-ng with its 30 s limit; queued
// jobs are dropped.
void Chat::Shutdown() {
    {
        std::lock_guard lock(speech_mutex_);
        // Set under the mutex, or SpeakerLoop could miss it between testing its condition and
        // going to sleep.
        speaker_stop_ = true;
        speech_jobs_.clear();
    }
    speech_cv_.notify_all();
    if (speaker_.joinable()) speaker_.join();
    if (helper_) {
        talven_destroy(helper_);
        helper_ = nullptr;
    }
    {
        // No event from the log after this; the sink itself stays for the library's threads.
        LogSink& sink = Sink();
        std::lock_guard lock(sink.mutex);
        // Another Chat may have taken the sink over since; its file is then left open.
        if (sink.owner == this) {
            if (sink.file) std::fclose(sink.file);
            sink.file = nullptr;
            sink.owner = nullptr;
        }
    }
    if (loop_) {
        // helper_ is already null here, which is why EndRound and StatusText test it. The mutex is
        // taken only afterwards because HandleEvents locks it itself.
        HandleEvents();  // what the teardown reported
        std::lock_guard lock(events_mutex_);
        loop_.reset();
    }
}

// --- callbacks: library threads; they only queue -------------------------------------------

void Chat::OnState(int state, int reason, void* self) {
    // For a state event `a` holds the new state and `b` the reason.
    static_cast<Chat*>(self)->Post({Event::kState, state, reason});
}

void Chat::OnAnswer(const char* json, void* self) {
    // The text is copied into the event before the callback returns; null becomes an empty string,
    // which HandleAnswer reports as unreadable.
    static_cast<Chat*>(self)->Post({Event::kAnswer, 0, 0, 0, json ? json : ""});
}

void Chat::OnAsr(const char* json, void* self) {
    static_cast<Chat*>(self)->Post({Event::kAsr, 0, 0, 0, json ? json : ""});
}

void Chat::OnTtsComplete(void* self) {
    static_cast<Chat*>(self)->Post({Event::kTtsComplete});
}

void Chat::OnVoiceError(const char* json, void* self) {
    static_cast<Chat*>(self)->Post({Event::kVoiceError, 0, 0, 0, json ? json : ""});
}

void Chat::OnConnection(int connection, int state, void* self) {
    // Here `a` tells which connection it is and `b` its new state.
    static_cast<Chat*>(self)->Post({Event::kConnection, connection, state});
}

// Runs under the library's log lock: no call into the library from here.
void Chat::OnLog(int level, const char* message, void* user) {
    auto* sink = static_cast<LogSink*>(user);
    const std::string_view text = message ? message : "";
    std::lock_guard lock(sink->mutex);
    if (sink->file) {
        static const char* const kLevels[] = {"DEBUG", "INFO", "WARN", "ERROR"};
        // The clamp keeps an unexpected level inside the table: 7 is written as ERROR, -1 as
        // DEBUG.
        std::fprintf(sink->file, "%s %.*s\n", kLevels[std::clamp(level, 0, 3)],
                     static_cast<int>(text.size()), text.data());
        // Flushed after each message, so the file is up to date even if the process dies.
        std::fflush(sink->file);
    }
}

// Called from library callbacks and from the speaker thread. The time is taken here, not on
// handling, so the measured latencies leave out delays of the main thread.
void Chat::Post(Event event) {
    event.at = Clock::now();
    {
        std::lock_guard lock(events_mutex_);
        // Numbered under the lock, so the numbers follow the order of the queue; HandleState
        // relies on that to tell old events from new ones.
        event.seq = seq_++;
        events_.push_back(std::move(event));
        // Woken with the lock held because Shutdown resets loop_ under it. When there is no loop,
        // the event simply stays queued.
        if (loop_) loop_->Wake();
    }
}

// The number the next posted event will get; asking does not use it up.
std::uint64_t Chat::NextSeq() {
    std::lock_guard lock(events_mutex_);
    return seq_;
}

// --- main thread ---------------------------------------------------------------------------

bool Chat::Pump(int timeout_ms, bool watch_input) {
    // Without a loop this does not wait, yet queued events are handled below in either case.
    const bool input = loop_ && loop_->Wait(timeout_ms, watch_input);
    HandleEvents();
    return input;
}

bool Chat::ReadInput(std::string& out) {
    return loop_ && loop_->ReadInput(out);
}

bool Chat::PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero timeout.
    while (!done()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Short slices: some conditions (the simulated room) change without an event.
        Pump(static_cast<int>(std::min<long long>(left.count(), 20)));
    }
    return true;
}

// `joined` alone could stem from an earlier stay, so the count must have grown too: with
// joins_before 2, it takes a count of at least 3.
bool Chat::WaitForRoom(int joins_before, std::chrono::milliseconds timeout) {
    return PumpUntil(
        [&] {
            const rtcsim::Observed seen = rtcsim::Observe();
            return seen.joined && seen.joins > joins_before;
        },
        timeout);
}

void Chat::HandleEvents() {
    for (;;) {
        Event event;
        {
            // Held only while one event is taken: handlers call the library, and its threads need
            // this mutex in Post. Events that arrive meanwhile are picked up by the same loop.
            std::lock_guard lock(events_mutex_);
            if (events_.empty()) return;
            event = std::move(events_.front());
            events_.pop_front();
        }
        switch (event.type) {
            case Event::kState:
                HandleState(event);
                break;
            case Event::kAnswer:
                HandleAnswer(event);
                break;
            case Event::kAsr:
                HandleAsr(event);
                break;
            case Event::kConnection:
                HandleConnection(event);
                break;
            case Event::kTtsComplete:
                ++tts_completions_;
                printer_.Line("  (speech finished)");
                break;
            case Event::kVoiceError:
                ++voice_errors_;
                printer_.Line("  ! voice error " + event.text);
                break;
            case Event::kRoomVoice:
                // Found by number, since a newer round may have begun before the voice reached the
                // room.
                for (Round& r : rounds_) {
                    if (r.number == event.a) r.room_voice_seconds = event.number;
                }
                {
                    char line[64];
                    std::snprintf(line, sizeof line, "  (the bot speaks in the room: %.1f s)",
                                  event.number);
                    printer_.Line(line);
                }
                break;
            case Event::kSpeechFailed:
                ++speech_failures_;
                printer_.Line("  ! " + event.text);
                break;
        }
    }
}

bool Chat::model_connected() const {
    // Asks the library itself; model_connection_ changes only once the event has been handled.
    return helper_ && talven_get_connection_state(helper_, TALVEN_CONNECTION_MODEL) ==
                          TALVEN_CONNECTION_CONNECTED;
}

void Chat::HandleConnection(const Event& event) {
    const bool model = event.a == TALVEN_CONNECTION_MODEL;
    // A reference, so the assignment below updates the right service's field. was_connected and
    // ever are copied before that, as they describe the time before this event.
    int& last = model ? model_connection_ : speech_connection_;
    const bool was_connected = last == TALVEN_CONNECTION_CONNECTED;
    const bool ever = model ? model_was_connected_ : speech_was_connected_;
    last = event.b;
    const std::string service = model ? "model service" : "speech service";
    switch (event.b) {
        case TALVEN_CONNECTION_CONNECTED:
            printer_.Line("  (" + service + " connected" + (ever ? " again)" : ")"));
            (model ? model_was_connected_ : speech_was_connected_) = true;
            break;
        case TALVEN_CONNECTION_RECONNECTING:
            printer_.Line("  ! " + service + ": connection lost; the library is reconnecting");
            break;
        case TALVEN_CONNECTION_FAILED:
            // From CONNECTED straight to FAILED this reads "no connection any more"; after
            // RECONNECTING the previous state is no longer CONNECTED, so it reads "no connection".
            printer_.Line("  ! " + service + ": no connection" +
                          (was_connected ? " any more" : "") + "; the library has given up");
            break;
        default:  // connecting, idle: what was printed when it was started says it
            break;
    }
}

void Chat::HandleState(const Event& event) {
    state_ = event.a;
    states_.push_back({event.a, event.b, event.at});
    if (event.b == kIdleNotice) {
        printer_.Line("  (idle: the assistant closes after 5 more seconds without input)");
    } else if (event.a == kClosed) {
        printer_.Line(event.b == kIdleClose ? "  (closed after 10 s idle)"
                                            : "  (assistant closed)");
    }
    // Waiting again or closed ends the round, but only by an event numbered after its opening:
    // with first_event 12, a waiting state numbered 11 that is still queued belongs to the time
    // before and leaves the round open.
    if (Round* round = Current(); round && event.seq >= round->first_event &&
                                  (event.a == kWaitingForInput || event.a == kClosed)) {
        // A return to waiting counts as completed only if the end of the answer was seen;
        // otherwise the answer was cut short.
        EndRound(*round,
                 event.a == kClosed
                     ? RoundEnd::kClosed
                     : (round->answer_done ? RoundEnd::kCompleted : RoundEnd::kInterrupted),
                 event.at);
    }
    printer_.Status(StatusText());
}

void Chat::HandleAnswer(const Event& event) {
    Json::Value value;
    if (!Parse(event.text, value) || !value.isObject()) {
        printer_.Line("  ! unreadable answer: " + event.text);
        return;
    }
    // Through a const reference a missing member reads as null; the non-const operator would
    // insert it.
    const Json::Value& v = value;
    const std::string type = v["type"].isString() ? v["type"].asString() : "";
    // Messages with a type are not answer text: they are shown raw and leave the round untouched.
    if (!type.empty()) {
        printer_.Line("  [" + type + "] " + WriteCompact(v["raw"]));
        return;
    }
    Round* round = Current();
    if (!round || round->end != RoundEnd::kOpen) return;
    const Json::Value& raw = v["raw"];
    const std::string trace =
        raw.isObject() && raw["trace_id"].isString() ? raw["trace_id"].asString() : "";
    // Late pieces of an interrupted round carry its trace id and are dropped; a piece without an
    // id is taken for the current round.
    if (!trace.empty() && trace != round->trace_id) return;
    // The end of the text does not end the round, which stays open until HandleState sees the
    // assistant waiting or closed.
    if (v["is_done"].asBool()) {
        round->answer_done = true;
        printer_.EndAnswer();
        // A typed question's answer was queued sentence by sentence, so only the rest and a
        // closing job remain. A spoken question gets its whole answer as one job for the room.
        if (round->kind == RoundKind::kTyped) {
            FlushSentences(*round, true);
            QueueSpeech({round->number, SpeechJob::kDone, "[done]"});
        } else {
            QueueSpeech({round->number, SpeechJob::kRoom, round->answer});
        }
        return;
    }
    const std::string content = v["content"].isString() ? v["content"].asString() : "";
    if (content.empty()) return;
    if (round->first_token == Clock::time_point{}) round->first_token = event.at;
    round->answer += content;
    printer_.AnswerPiece(content);
    if (round->kind == RoundKind::kTyped) {
        pending_speech_ += content;
        FlushSentences(*round, false);
    }
    printer_.Status(StatusText());
}

void Chat::HandleAsr(const Event& event) {
    Json::Value value;
    if (!Parse(event.text, value) || !value.isObject()) return;
    const Json::Value& v = value;
    const std::string text = v["text"].isString() ? v["text"].asString() : "";
    // Partial results only replace each other in the status line; a definite one goes on to open a
    // round.
    if (!v["definite"].asBool()) {
        hearing_ = text;
        printer_.Status("hearing: " + text);
        return;
    }
    ++asr_finals_;
    hearing_.clear();
    printer_.Line("you (voice)> " + text + (v["merged"].asBool() ? "  (merged)" : ""));
    if (!helper_ || talven_get_state(helper_) == kClosed) return;
    // Starting at this event's own number, state changes queued right behind it already count for
    // the new round.
    Round* round = OpenRound(RoundKind::kVoice, text, event.seq);
    Json::Value query(Json::objectValue);
    query["type"] = "text";
    query["query"] = text;
    query["trace_id"] = round->trace_id;
    round->sent = Clock::now();
    if (!talven_send_query_to_llm(helper_, WriteCompact(query).c_str())) {
        printer_.Line("  ! the assistant did not take the question (see the log)");
        EndRound(*round, RoundEnd::kInterrupted, Clock::now());
    }
}

// At most the newest round is open, so one still running is ended as interrupted first. Numbers
// start at 1 and go into the trace id: round 3 is "chat-3".
Round* Chat::OpenRound(RoundKind kind, const std::string& question, std::uint64_t first_event) {
    if (Round* open = Current(); open && open->end == RoundEnd::kOpen) {
        EndRound(*open, RoundEnd::kInterrupted, Clock::now());
    }
    Round round;
    round.number = static_cast<int>(rounds_.size()) + 1;
    round.kind = kind;
    round.question = question;
    round.trace_id = "chat-" + std::to_string(round.number);
    round.first_event = first_event;
    rounds_.push_back(std::move(round));
    // Leftover text of the previous answer must not be spoken as part of this one.
    pending_speech_.clear();
    return &rounds_.back();
}

// Sent at 0, first token at 240 ms and completed at 1900 ms gives host times 240, -1 and 1900; an
// interrupted round has -1 for the last as well.
void Chat::EndRound(Round& round, RoundEnd end, Clock::time_point at) {
    // The first ending stands: a later state event cannot turn an interrupted round into a
    // completed one.
    if (round.end != RoundEnd::kOpen) return;
    round.end = end;
    round.ended = at;
    // The first audio frame is played inside the library: only it can tell when.
    round.host = {MillisBetween(round.sent, round.first_token), -1,
                  end == RoundEnd::kCompleted ? MillisBetween(round.sent, at) : -1};
    TalvenRoundLatency latency{};
    if (helper_ && talven_get_round_latency(helper_, &latency) == 1 && latency.round > 0) {
        round.library = {latency.first_token_ms, latency.first_audio_ms, latency.round_ms};
        round.library_reported = true;
    }
    if (end != RoundEnd::kCompleted) {
        {
            std::lock_guard lock(speech_mutex_);
            // Remembered as well as removed from the queue, so QueueSpeech also refuses later jobs
            // of this round. A job the speaker has already taken runs on.
            cancelled_rounds_.push_back(round.number);
            std::erase_if(speech_jobs_,
                          [&](const SpeechJob& job) { return job.round == round.number; });
        }
        pending_speech_.clear();
        const bool closed = end == RoundEnd::kClosed;
        if (round.answer_done) {
            // The answer has been shown whole; what was cut short is its speech.
            printer_.Line("  (round " + std::to_string(round.number) +
                          (closed ? " closed" : " interrupted") + " while its answer was spoken)");
        } else {
            printer_.EndAnswer(closed ? "[closed]" : "[interrupted]");
        }
    }
}

Round* Chat::Current() {
    return rounds_.empty() ? nullptr : &rounds_.back();
}

std::string Chat::StatusText() const {
    std::string text = StateName(state_);
    const Round* shown = nullptr;
    for (auto it = rounds_.rbegin(); it != rounds_.rend(); ++it) {
        // An open round without its first token is passed over, so the figures of the round before
        // stay visible until there is something new.
        if (it->first_token != Clock::time_point{} || it->end != RoundEnd::kOpen) {
            shown = &*it;
            break;
        }
    }
    if (!shown) return text;
    auto ms = [](long long value) {
        return value < 0 ? std::string("-") : std::to_string(value) + " ms";
    };
    const Latency& l = shown->library_reported ? shown->library : shown->host;
    // The stored times are filled in only by EndRound; for an open round the first token is worked
    // out from its time points and the first audio is asked from the library.
    const long long first_token = shown->end == RoundEnd::kOpen
                                      ? MillisBetween(shown->sent, shown->first_token)
                                      : l.first_token_ms;
    long long first_audio = l.first_audio_ms;
    TalvenRoundLatency latency{};
    if (shown->end == RoundEnd::kOpen && helper_ &&
        talven_get_round_latency(helper_, &latency) == 1 && latency.round > 0) {
        first_audio = latency.first_audio_ms;
    }
    text += " | round " + std::to_string(shown->number) + ": first token " + ms(first_token) +
            ", first audio " + ms(first_audio);
    return text;
}

// --- what the user does --------------------------------------------------------------------

bool Chat::Ask(const std::string& text, const std::string& sim) {
    if (talven_get_state(helper_) == kClosed) Wake(true);  // typed questions need no voice chat
    Json::Value query(Json::objectValue);
    query["type"] = "text";
    query["query"] = text;
    if (!sim.empty()) {
        Json::Value script;
        // Refused before OpenRound, which would interrupt a running round.
        if (!Parse(sim, script) || !script.isObject()) {
            printer_.Line("  ! the simulator script is not a JSON object");
            return false;
        }
        query["sim"] = script;
    }
    // Opened before sending and with the next event's number: state changes caused by the query
    // count for this round, those already queued do not.
    Round* round = OpenRound(RoundKind::kTyped, text, NextSeq());
    query["trace_id"] = round->trace_id;
    round->sent = Clock::now();
    if (!talven_send_query_to_llm(helper_, WriteCompact(query).c_str())) {
        printer_.Line("  ! the assistant did not take the question (see the log)");
        EndRound(*round, RoundEnd::kInterrupted, Clock::now());
        return false;
    }
    return true;
}

bool Chat::Say(const std::string& text) {
    // The words stand for what the microphone picks up: a muted one passes none of them.
    if (MicrophoneMuted()) {
        printer_.Line("  ! the microphone is muted: the voice chat hears nothing (/unmute)");
        return false;
    }
    // Counted before waking, because the join may happen before WaitForRoom first looks.
    const int joins = rtcsim::Observe().joins;
    if (talven_get_state(helper_) == kClosed) Wake(false);
    if (!rtcsim::Observe().joined && !WaitForRoom(joins, 10s)) {
        printer_.Line("  ! no voice chat: the room was not joined (see the log)");
        return false;
    }
    // What the recogniser would report: a partial result, then the final one.
    const std::string partial = text.substr(0, text.find(' ', text.size() / 2));
    const bytertc::SubtitleMessage heard[] = {{options_.uid.c_str(), partial.c_str(), false},
                                              {options_.uid.c_str(), text.c_str(), true}};
    // "turn on the light" has 17 bytes, so the search for a space starts at 8 and finds 11: the
    // partial is "turn on the". With no space from the middle on, the partial equals the text and
    // only the final message is sent.
    const bool has_partial = partial.size() < text.size();
    if (!rtcsim::InjectSubtitleMessages(has_partial ? heard : heard + 1, has_partial ? 2 : 1)) {
        printer_.Line("  ! the room did not take the speech");
        return false;
    }
    return true;
}

void Chat::Wake(bool silent) {
    talven_on_wake_event(helper_, silent);
}

void Chat::Close() {
    talven_on_manual_close(helper_);
}

// Silences the current round without ending it: its answer is still shown, while QueueSpeech
// refuses its further jobs. Queued jobs go before the library is stopped, so the speaker cannot
// hand it one of them afterwards.
void Chat::StopSpeech() {
    if (Round* round = Current()) {
        std::lock_guard lock(speech_mutex_);
        cancelled_rounds_.push_back(round->number);
        std::erase_if(speech_jobs_,
                      [&](const SpeechJob& job) { return job.round == round->number; });
    }
    pending_speech_.clear();
    talven_stop_tts(helper_);
}

bool Chat::PlayMp3(const std::string& path) {
    return talven_play_mp3_file(helper_, path.c_str());
}

void Chat::SetMicrophoneMuted(bool muted) {
    talven_set_microphone_muted(helper_, muted);
}

bool Chat::MicrophoneMuted() {
    return talven_is_microphone_muted(helper_) == 1;
}

bool Chat::SetVolume(float volume) {
    return talven_set_output_volume(helper_, volume);
}

float Chat::Volume() {
    return talven_get_output_volume(helper_);
}

int Chat::CurrentState() {
    return talven_get_state(helper_);
}

bool Chat::speaker_idle() {
    std::lock_guard lock(speech_mutex_);
    // An empty queue is not enough, as the last job may still be in progress.
    return speech_jobs_.empty() && !speaker_busy_;
}

// --- speech --------------------------------------------------------------------------------

void Chat::FlushSentences(Round& round, bool all) {
    // "Hello there. How a" queues "Hello there." and keeps " How a" for the next piece.
    std::size_t end = all ? pending_speech_.size() : LastSentenceEnd(pending_speech_);
    // More than 200 bytes without a sentence end are cut after the last space, so speech need not
    // wait for the end of a long passage; with no space at all the text is kept.
    if (!all && end == 0 && pending_speech_.size() > 200) {
        end = pending_speech_.rfind(' ') == std::string::npos ? 0 : pending_speech_.rfind(' ') + 1;
    }
    if (end == 0) return;
    std::string text = pending_speech_.substr(0, end);
    pending_speech_.erase(0, end);
    if (text.find_first_not_of(' ') == std::string::npos) return;
    QueueSpeech({round.number, SpeechJob::kText, std::move(text)});
}

void Chat::QueueSpeech(SpeechJob job) {
    {
        std::lock_guard lock(speech_mutex_);
        // Checked under the lock that guards cancelling, so no job slips in behind it.
        if (std::find(cancelled_rounds_.begin(), cancelled_rounds_.end(), job.round) !=
            cancelled_rounds_.end()) {
            return;
        }
        speech_jobs_.push_back(std::move(job));
    }
    speech_cv_.notify_all();
}

void Chat::SpeakerLoop() {
    std::unique_lock lock(speech_mutex_);
    for (;;) {
        speech_cv_.wait(lock, [&] { return speaker_stop_ || !speech_jobs_.empty(); });
        // Tested before a job is taken, so nothing more is spoken once shutdown has begun.
        if (speaker_stop_) return;
        SpeechJob job = std::move(speech_jobs_.front());
        speech_jobs_.pop_front();
        // Set before the lock is released, so speaker_idle cannot see an empty queue and miss the
        // job just taken.
        speaker_busy_ = true;
        // Released while speaking, or QueueSpeech and EndRound would hold up the main thread.
        lock.unlock();
        if (job.kind == SpeechJob::kRoom) {
            SpeakInRoom(job.round, job.text);
        } else {
            // SendTextToTTS may wait seconds for the speech service: never on the main thread.
            Json::Value request(Json::objectValue);
            request["text"] = job.text;
            talven_send_text_to_tts(helper_, WriteCompact(request).c_str());
        }
        lock.lock();
        speaker_busy_ = false;
    }
}

// The speech bot of the voice chat answers in the room; here espeak-ng plays its part, or a
// recording given on the command line where espeak-ng cannot run.
void Chat::SpeakInRoom(int round, const std::string& text) {
    if (!options_.bot_voice_wav.empty()) {
        FeedRoomVoice(round, options_.bot_voice_wav);
        return;
    }
    // The process id and round number keep parallel runs and successive rounds from sharing a
    // file.
    const std::string path = options_.work_dir + "/talven-chat-answer-" +
                             std::to_string(ProcessId()) + "-" + std::to_string(round) + ".wav";
    // The replacement for an empty answer also makes front() below valid.
    std::string spoken = text.empty() ? "I have nothing to say." : text;
    // A leading dash would make espeak-ng read the text as an option.
    if (spoken.front() == '-') spoken.insert(0, " ");
    if (!RunQuiet({"espeak-ng", "-v", HasCjk(spoken) ? "cmn" : "en", "-w", path, spoken}, 30s)) {
        Post({Event::kSpeechFailed, round, 0, 0, "espeak-ng could not speak the answer"});
        return;
    }
    FeedRoomVoice(round, path);
    std::remove(path.c_str());
}

void Chat::FeedRoomVoice(int round, const std::string& path) {
    // A file that cannot be measured is still fed to the room; its length is then reported as 0.
    const std::optional<WavLevel> level = MeasureWav(path);
    if (!rtcsim::FeedRemoteAudioWav(path.c_str())) {
        Post({Event::kSpeechFailed, round, 0, 0, "the room did not take the bot's voice"});
        return;
    }
    // Posted rather than stored here, because this runs on the speaker thread and rounds_ belongs
    // to the main one.
    Post({Event::kRoomVoice, round, 0, level ? level->seconds : 0});
}

}  // namespace talven_chat
