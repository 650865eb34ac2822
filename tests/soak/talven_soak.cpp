// Soak: typed rounds with speech, one after another, while the model service is killed and
// restarted on its port and the speech service drops its connection. Every round must end (back
// in WaitingForInput, or with a voice error delivered to this thread), memory must stay flat, and
// tearing the assistant down with every peer dead must stay bounded.
//
//   talven_soak [ROUNDS] [--restart-every N] [--drop-every N] [--round-timeout-s S]
//               [--progress-every N]
//
// The host side uses only the public interface. The assistant itself is built with shorter
// reconnection backoffs than production (a host cannot choose them), so that a thousand rounds
// with restarts finish in minutes; everything else keeps its production timing.
#include "core/ai_voice_helper.h"
#include "dev_service.h"
#include "util/json.h"
#include "util/logger.h"

#include <malloc.h>
#include <talven/voice_helper.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talven::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
    int rounds = 1000;
    int restart_every = 37;
    int drop_every = 23;
    int round_timeout_s = 30;
    int progress_every = 50;
};

// Options from the command line; nullopt (after a message) when they do not parse.
std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        int* target = nullptr;
        if (arg == "--restart-every") target = &options.restart_every;
        if (arg == "--drop-every") target = &options.drop_every;
        if (arg == "--round-timeout-s") target = &options.round_timeout_s;
        if (arg == "--progress-every") target = &options.progress_every;
        const char* value = argv[i];
        if (target) {
            if (++i >= argc) break;
            value = argv[i];
        } else {
            target = &options.rounds;
        }
        char* end = nullptr;
        const long number = std::strtol(value, &end, 10);
        if (!*value || *end || number < 0 || number > 1000000) {
            std::fprintf(stderr, "soak: bad argument '%s'\n", value);
            return std::nullopt;
        }
        *target = static_cast<int>(number);
    }
    if (options.round_timeout_s <= 0) options.round_timeout_s = 30;
    if (options.progress_every <= 0) options.progress_every = 50;
    return options;
}

// Resident set size in KiB.
long RssKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the allocator has handed out and not yet had back.
long HeapInUseKiB() {
    return static_cast<long>(mallinfo2().uordblks / 1024);
}

// The last lines of the library's log, for the report of a failure.
class LogTail {
  public:
    static void Callback(int level, const char* message, void* user) {
        static_cast<LogTail*>(user)->Add(level, message ? message : "");
    }
    void Add(int level, const char* message) {
        std::lock_guard lock(mutex_);
        if (lines_.size() == kKeep) lines_.pop_front();
        lines_.push_back(std::to_string(level) + " " + message);
    }
    bool Contains(const std::string& needle) {
        std::lock_guard lock(mutex_);
        for (const std::string& line : lines_) {
            if (line.find(needle) != std::string::npos) return true;
        }
        return false;
    }
    void Dump() {
        std::lock_guard lock(mutex_);
        std::fprintf(stderr, "soak: last %zu log lines:\n", lines_.size());
        for (const std::string& line : lines_) std::fprintf(stderr, "  %s\n", line.c_str());
    }

  private:
    static constexpr std::size_t kKeep = 150;
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

// Fails the run, with the log's tail, when a step outlives its limit: a hang ends the soak
// instead of stalling it.
class Watchdog {
  public:
    explicit Watchdog(LogTail& log) : log_(log), thread_([this] { Run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void Arm(std::string what, std::chrono::milliseconds limit) {
        {
            std::lock_guard lock(mutex_);
            what_ = std::move(what);
            limit_ = limit;
            deadline_ = Clock::now() + limit;
            armed_ = true;
        }
        changed_.notify_all();
    }
    void Disarm() {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }

  private:
    void Run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (!armed_) {
                changed_.wait(lock);
                continue;
            }
            if (Clock::now() < deadline_) {
                changed_.wait_until(lock, deadline_);
                continue;
            }
            std::fprintf(stderr, "soak: FAIL: %s did not finish within %lld ms\n", what_.c_str(),
                         static_cast<long long>(limit_.count()));
            log_.Dump();
            std::fflush(nullptr);
            _exit(1);
        }
    }

    LogTail& log_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool armed_ = false;
    std::string what_;
    std::chrono::milliseconds limit_{0};
    Clock::time_point deadline_;
    std::thread thread_;
};

// What the callbacks saw. Answers and state changes arrive on library threads; voice errors on
// this thread, inside TalvenDispatchMessages.
struct HostRecord {
    std::mutex mutex;
    std::deque<std::string> answers;
    int waiting_entries = 0;  // changes into WaitingForInput
    int last_state = 0;
    std::vector<std::string> voice_errors;
    int tts_completions = 0;

    static void OnState(int state, int, void* user) {
        auto* self = static_cast<HostRecord*>(user);
        std::lock_guard lock(self->mutex);
        self->last_state = state;
        if (state == 1) ++self->waiting_entries;
    }
    static void OnAnswer(const char* json, void* user) {
        auto* self = static_cast<HostRecord*>(user);
        std::lock_guard lock(self->mutex);
        self->answers.emplace_back(json ? json : "");
    }
    static void OnTTSComplete(void* user) {
        auto* self = static_cast<HostRecord*>(user);
        std::lock_guard lock(self->mutex);
        ++self->tts_completions;
    }
    static void OnVoiceError(const char* json, void* user) {
        static_cast<HostRecord*>(user)->voice_errors.emplace_back(json ? json : "");
    }
};

struct Totals {
    int rounds = 0;
    int ok = 0;
    int voice_error_rounds = 0;
    int voice_errors = 0;
    int restarts = 0;
    int drops = 0;
    long rss_at_100 = 0;
    long rss_end = 0;
    double destroy_ms = 0;
};

enum class RoundEnd { kWaiting, kVoiceError };

class Soak {
  public:
    explicit Soak(const Options& options) : options_(options) {}
    ~Soak() {
        if (helper_) DestroyVoiceHelper(helper_);
    }
    Soak(const Soak&) = delete;
    Soak& operator=(const Soak&) = delete;

    int Run() {
        if (!pki_.ok()) return Fail("the test CA could not be made");
        speech_.emplace("tts_service.py",
                        std::vector<std::string>{"--cert", pki_.File("server.pem"), "--key",
                                                 pki_.File("server.key"), "--voice", "tone",
                                                 "--ms-per-char", "2"});
        stop_endpoint_.emplace("http_peer.py",
                               std::vector<std::string>{"--reply", R"({"code":0})"});
        StartModel(0);
        if (model_->port() == 0 || speech_->port() == 0 || stop_endpoint_->port() == 0) {
            return Fail("a devservice did not come up");
        }
        model_port_ = model_->port();
        tts_host_.emplace("TALVEN_TTS_HOST", "localhost:" + std::to_string(speech_->port()));

        if (!Setup()) return 1;
        for (int round = 1; round <= options_.rounds; ++round) {
            if (options_.restart_every > 0 && round % options_.restart_every == 0) {
                watchdog_.Arm("model service restart before round " + std::to_string(round),
                              std::chrono::seconds(options_.round_timeout_s));
                StartModel(model_port_);
                if (model_->port() != model_port_) {
                    return Fail("model service did not come back on port " +
                                std::to_string(model_port_));
                }
                ++totals_.restarts;
            }
            const bool drop = options_.drop_every > 0 && round % options_.drop_every == 0;
            if (!RunRound(round, drop)) return 1;
            if (round == 100) totals_.rss_at_100 = RssKiB();
            if (round % options_.progress_every == 0 || round == options_.rounds) Progress(round);
        }
        totals_.rss_end = RssKiB();
        return Finish();
    }

  private:
    bool Setup() {
        Logger::Instance().SetMinLevel(LogLevel::INFO);
        CoreTimings timings;
        timings.llm_client.backoff_base = 50ms;
        timings.llm_client.backoff_cap = 1000ms;
        timings.tts_client.backoff_base = 50ms;
        timings.tts_client.backoff_cap = 1000ms;
        helper_ = new ai_voice_helper(timings);
        helper_->SetLogCallback(&LogTail::Callback, &log_);
        helper_->SetStateChangedCallback(&HostRecord::OnState, &record_);
        helper_->SetLLMCallback(&HostRecord::OnAnswer, &record_);
        helper_->SetTTSCompleteCallback(&HostRecord::OnTTSComplete, &record_);
        helper_->SetVoiceErrorCallback(&HostRecord::OnVoiceError, &record_);

        const std::string stop_url =
            "http://127.0.0.1:" + std::to_string(stop_endpoint_->port()) + "/voice/stop";
        const RTCConfig rtc{"app-1", nullptr, "room-soak", "user-1",        nullptr,
                            "vek-1", "",      "",          stop_url.c_str()};
        watchdog_.Arm("set-up", 30s);
        if (!helper_->InitializeRTC(&rtc)) return Fail("InitializeRTC failed") == 0;
        if (!helper_->InitializeLLM("127.0.0.1", model_port_, "/ws", "sid=soak", false)) {
            return Fail("InitializeLLM failed") == 0;
        }
        if (!helper_->InitializeTTS("app-1", "speech-key", "voice-1")) {
            return Fail("InitializeTTS failed") == 0;
        }
        // The wake opens the RTC session through the model connection, which may still be
        // coming up: wait for the session, waking again while it is closed.
        const auto deadline = Clock::now() + 20s;
        while (!log_.Contains("[ai_voice_helper] RTC session started successfully")) {
            if (Clock::now() > deadline) return Fail("the RTC session did not start") == 0;
            if (helper_->GetState() == 0) helper_->OnWakeEvent(true);
            TalvenDispatchMessages(20);
        }
        watchdog_.Disarm();
        return true;
    }

    void StartModel(int port) {
        model_.reset();
        std::vector<std::string> args{"--piece-ms", "2"};
        if (port) args.insert(args.end(), {"--port", std::to_string(port)});
        model_.emplace("model_service.py", args);
    }

    // One typed round: the query, its answer spoken piece by piece as a host would, and the end
    // of the round. With `drop`, the speech service is told to drop its connection mid-reply.
    bool RunRound(int round, bool drop) {
        const std::string trace_id = "soak-" + std::to_string(round);
        watchdog_.Arm("round " + std::to_string(round) + (drop ? " (speech drop)" : ""),
                      std::chrono::seconds(options_.round_timeout_s));
        const std::size_t errors_before = record_.voice_errors.size();
        {
            std::lock_guard lock(record_.mutex);
            record_.answers.clear();
        }
        const std::string query =
            R"({"type":"text","query":"hello","trace_id":")" + trace_id + R"("})";
        const bool sent = helper_->SendQueryToLLM(query.c_str());
        if (!sent && helper_->GetState() == 0) {
            return Fail("round " + std::to_string(round) + ": query refused in state Closed") == 0;
        }
        bool done_fed = false;
        bool dropped = false;
        int waiting_before_done = 0;
        std::optional<RoundEnd> end;
        while (!end) {
            TalvenDispatchMessages(10);
            if (record_.voice_errors.size() > errors_before) {
                end = RoundEnd::kVoiceError;
                break;
            }
            std::deque<std::string> pieces;
            {
                std::lock_guard lock(record_.mutex);
                pieces.swap(record_.answers);
                if (done_fed && record_.waiting_entries > waiting_before_done) {
                    end = RoundEnd::kWaiting;
                }
            }
            for (const std::string& piece : pieces) {
                Json::Value value;
                if (!ParseJson(piece, value) || !value.isObject()) continue;
                const Json::Value& answer = value;
                if (answer.isMember("trace_id") && answer["trace_id"].asString() != trace_id) {
                    continue;  // a late piece of an earlier round
                }
                Json::Value request(Json::objectValue);
                if (answer["is_done"].asBool()) {
                    {
                        std::lock_guard lock(record_.mutex);
                        waiting_before_done = record_.waiting_entries;
                    }
                    request["text"] = "[done]";
                    done_fed = true;
                } else {
                    request["text"] = answer["content"].asString();
                }
                helper_->SendTextToTTS(WriteJson(request).c_str());
                if (drop && !dropped && !done_fed) {
                    helper_->SendTextToTTS(R"({"text":"!close"})");
                    dropped = true;
                    ++totals_.drops;
                }
            }
        }
        watchdog_.Disarm();
        ++totals_.rounds;
        if (*end == RoundEnd::kWaiting) {
            ++totals_.ok;
        } else {
            ++totals_.voice_error_rounds;
            // A host pauses before it asks again; back to back, every query would land in the
            // model client's reconnection backoff.
            const auto until = Clock::now() + 250ms;
            while (Clock::now() < until) TalvenDispatchMessages(10);
        }
        totals_.voice_errors += static_cast<int>(record_.voice_errors.size() - errors_before);
        for (std::size_t i = errors_before; i < record_.voice_errors.size(); ++i) {
            std::printf("soak: round %d voice error %s", round, record_.voice_errors[i].c_str());
        }
        record_.voice_errors.clear();
        // The peers' event lines are not needed here; kept, they would grow with every round.
        model_->DiscardLines();
        speech_->DiscardLines();
        return true;
    }

    void Progress(int round) {
        std::printf(
            "soak: round %d/%d ok=%d voice_error_rounds=%d restarts=%d drops=%d rss=%ld KiB "
            "heap=%ld KiB\n",
            round, options_.rounds, totals_.ok, totals_.voice_error_rounds, totals_.restarts,
            totals_.drops, RssKiB(), HeapInUseKiB());
        std::fflush(stdout);
    }

    int Finish() {
        // Every peer dead: teardown must not wait on any of them for long.
        model_.reset();
        speech_.reset();
        stop_endpoint_.reset();
        watchdog_.Arm("DestroyVoiceHelper with every peer dead", 30s);
        const auto start = Clock::now();
        DestroyVoiceHelper(helper_);
        helper_ = nullptr;
        totals_.destroy_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        watchdog_.Disarm();

        std::printf(
            "soak: summary rounds=%d ok=%d voice_error_rounds=%d voice_errors=%d restarts=%d "
            "drops=%d rss_round100=%ld KiB rss_end=%ld KiB destroy=%.0f ms\n",
            totals_.rounds, totals_.ok, totals_.voice_error_rounds, totals_.voice_errors,
            totals_.restarts, totals_.drops, totals_.rss_at_100, totals_.rss_end,
            totals_.destroy_ms);
        int failures = 0;
        if (totals_.destroy_ms >= 4000) {
            std::fprintf(stderr, "soak: FAIL: DestroyVoiceHelper took %.0f ms (limit 4000)\n",
                         totals_.destroy_ms);
            ++failures;
        }
        // Round 100 is past the warm-up (allocator pools, TLS sessions, thread stacks); the
        // comparison needs a stretch after it to mean anything.
        if (options_.rounds >= 150 && totals_.rss_at_100 > 0) {
            const double growth = 100.0 *
                                  static_cast<double>(totals_.rss_end - totals_.rss_at_100) /
                                  static_cast<double>(totals_.rss_at_100);
            std::printf("soak: rss growth from round 100 to the end: %.2f %%\n", growth);
            if (growth >= 5.0) {
                std::fprintf(stderr, "soak: FAIL: RSS grew by %.2f %% (limit 5 %%)\n", growth);
                ++failures;
            }
        }
        if (failures == 0) std::printf("soak: PASS\n");
        std::fflush(nullptr);
        return failures ? 1 : 0;
    }

    int Fail(const std::string& message) {
        std::fprintf(stderr, "soak: FAIL: %s\n", message.c_str());
        log_.Dump();
        std::fflush(nullptr);
        return 1;
    }

    const Options options_;
    LogTail log_;
    Watchdog watchdog_{log_};
    HostRecord record_;
    Totals totals_;
    TestPki pki_;
    ScopedEnv trust_{"TALVEN_CA_FILE", pki_.File("ca.pem")};
    ScopedEnv backend_{"TALVEN_AUDIO_BACKEND", "virtual"};
    ScopedEnv format_{"TALVEN_VIRTUAL_AUDIO_FORMAT", "48000:1:s16"};
    std::optional<DevService> model_;
    std::optional<DevService> speech_;
    std::optional<DevService> stop_endpoint_;
    std::optional<ScopedEnv> tts_host_;
    int model_port_ = 0;
    IVoiceHelper* helper_ = nullptr;
};

}  // namespace
}  // namespace talven::testing

int main(int argc, char** argv) {
    const std::optional<talven::testing::Options> options =
        talven::testing::ParseOptions(argc, argv);
    if (!options) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("soak: %d rounds, model restart every %d, speech drop every %d\n", options->rounds,
                options->restart_every, options->drop_every);
    talven::testing::Soak soak(*options);
    return soak.Run();
}
