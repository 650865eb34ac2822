// Host chaos: several assistants, each created, pumped and destroyed by its own thread, are
// driven at random through every IVoiceHelper operation from several host threads and from
// inside their own callbacks, with hostile arguments, while the model service delays, drops and
// garbles its answers, the speech service misbehaves (refused connections, failed sessions, error
// reports in frames and text, floods of audio) and the RTC stand-in injects subtitles
// (both routes, malformed ones included) and room audio. Assistants are destroyed at random
// moments and replaced.
//
//   talven_host_chaos [--seed N] [--seconds S] [--assistants N] [--host-threads N]
//   env: TALVEN_CHAOS_SEED, TALVEN_CHAOS_SECONDS, TALVEN_CHAOS_DISABLE=op,op,... (operations
//        to leave out, to narrow a failure down; "late_voice_chat_answer" also holds back late,
//        doubled and forged voice-chat answers and closes no sooner than kAnswerGrace after a
//        wake)
//
// Two model peers never answer: one behind a name whose lookup never ends (the resolver stand-in:
// lookups of "LOCALHOST" are parked at the library's test point for the whole run), one that takes
// the TCP connection and stalls its TLS handshake.
//
// It fails, printing the seed, on a crash or sanitizer report, a hang (watchdog), a destroy that
// takes longer than 4 s, a SendQueryToLLM that waits on a connection attempt, a callback after its
// assistant was destroyed, a malformed callback argument, a voice error off the creating thread, or
// a room joined / microphone captured while the assistant owning the RTC engine has been Closed,
// with no wake, for a settle period. Threads make replay best effort: the same seed gives the same
// choices per thread, not the same interleaving.
#include "dev_service.h"
#include "loopback.h"
#include "util/test_point.h"

#include <fcntl.h>
#include <json/json.h>
#include <rtcsim/control.h>
#include <signal.h>
#include <talven/voice_helper.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Clang reports its sanitizers through __has_feature, GCC through the __SANITIZE_ macros tested
// further down. The test is nested because a compiler without __has_feature could not evaluate it
// in the same #if. If both blocks apply, the macro is defined twice with the same value, which the
// preprocessor accepts.
#define TALVEN_CHAOS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TALVEN_CHAOS_SANITIZED 1
#endif
#ifdef TALVEN_CHAOS_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace talven::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Rng = std::mt19937_64;

#ifdef TALVEN_CHAOS_SANITIZED
constexpr int kDefaultSeconds = 60;
// The watchdog applies this to each marked step. It lies well above kDestroyLimit on purpose of
// order: a slow destroy that still returns is reported by Destroy with its measured time, while
// one that does not return is left for the watchdog to catch.
constexpr auto kOperationLimit = 60s;
// Destroys of the normal build take up to about 2 s here; instrumented ones run beside the rest
// of the suite have taken 5.5 s.
constexpr auto kDestroyLimit = 8000ms;
constexpr auto kSendQueryLimit = 2000ms;
#else
// Default length of the driven part of the run. Start-up of the services comes before it and
// teardown after it; the watchdog's deadline adds 150 s for both.
constexpr int kDefaultSeconds = 25;
constexpr auto kOperationLimit = 20s;
constexpr auto kDestroyLimit = 4000ms;
// It takes the model socket's lock only to queue a frame; an attempt under way (a lookup, a
// handshake) must never be behind it.
constexpr auto kSendQueryLimit = 500ms;
#endif
// How long the RTC owner must sit in Closed, with no wake, before its room must be gone.
constexpr auto kClosedSettle = 3000ms;
// Wakes are allowed for a busy phase, then held back for a quiet one.
constexpr auto kBusyPhase = 5000ms;
// Must stay longer than kClosedSettle plus the first second, in which late_answer_then_close may
// still run. With 5 s, an assistant closed 1 s into the phase has settled at 4 s, so a check can
// still complete before wakes return.
constexpr auto kQuietPhase = 5000ms;
// While late voice-chat answers are a known fault: how long after a wake its answer is awaited
// before the assistant may be closed or destroyed.
constexpr auto kAnswerGrace = 500ms;

// Nanoseconds on the monotonic clock, as a plain integer so that it fits in a std::atomic. The
// values compare only within this process. Several fields use 0 to mean "unset" or "idle".
std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Written once in main before the harness starts a thread, then only read, so it needs no lock.
// The callbacks' generators and the failure reports take it from here, since they have no Options
// at hand.
std::uint64_t g_seed = 0;

// ---------------------------------------------------------------------------------------------
// Failure reporting

class LogTail {
  public:
    // Has the plain-function shape SetLogCallback expects, so the object travels as user data. The
    // cast has no null check: whoever registers this function must pass &g_log with it, as SetUp
    // and the SetLogCallback operation do. A null message is replaced, because Add builds a
    // std::string from it.
    static void Callback(int level, const char* message, void* user) {
        static_cast<LogTail*>(user)->Add(level, message ? message : "(null)");
    }
    void Add(int level, const char* message) {
        std::lock_guard lock(mutex_);
        // Drops the oldest line before adding, so the tail holds at most kKeep lines.
        if (lines_.size() == kKeep) lines_.pop_front();
        std::string line = std::to_string(level) + " " + message;
        // Cuts the entry, level included, to 300 bytes, because messages may quote hostile
        // arguments of many kilobytes and would drown the report.
        if (line.size() > 300) line.resize(300);
        lines_.push_back(std::move(line));
    }
    void Dump() {
        // A failure can happen while the mutex is held by a stopped thread: do not wait for it.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock) return;
        std::fprintf(stderr, "host_chaos: last %zu log lines:\n", lines_.size());
        for (const std::string& line : lines_) std::fprintf(stderr, "  %s\n", line.c_str());
    }

  private:
    static constexpr std::size_t kKeep = 80;
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

// Never destroyed: a sanitizer report at exit (after static destructors) still dumps them.
LogTail& g_log = *new LogTail;

// The operations each thread ran last, for the report of a failure.
class OpTrail {
  public:
    void Add(const std::string& entry) {
        std::lock_guard lock(mutex_);
        if (entries_.size() == 60) entries_.pop_front();
        entries_.push_back(entry);
    }
    void Dump() {
        // Same rule as in LogTail::Dump: a thread that crashed or was stopped inside Add still
        // owns the mutex, so a busy trail is left out of the report instead of blocking it.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock) return;
        std::fprintf(stderr, "host_chaos: last operations (thread: op):\n");
        for (const std::string& e : entries_) std::fprintf(stderr, "  %s\n", e.c_str());
    }

  private:
    std::mutex mutex_;
    std::deque<std::string> entries_;
};

// Allocated and never freed, like g_log, because reports made during process exit still read it.
OpTrail& g_trail = *new OpTrail;

// Thread stacks from gdb: every thread's, or with `only` those whose stack mentions it.
void PrintStacks(const char* only = nullptr) {
    // Without gdb the report simply has no stacks. The caller carries on and ends the process as
    // usual.
    if (access("/usr/bin/gdb", X_OK) != 0) return;
    char command[512];
    // The awk program collects the lines of one thread in b and prints them when the next "Thread"
    // line, or the end, arrives, provided `only` is empty or matches the block. `only` is
    // therefore a regular expression, such as "a|b", and must contain no quote, since it is pasted
    // into a quoted shell argument.
    std::snprintf(command, sizeof command,
                  "gdb -p %d -batch -nx -ex 'thread apply all bt' 2>/dev/null | "
                  "grep -E '^(Thread|#)' | awk -v only='%s' "
                  "'/^Thread /{if(only==\"\"||b~only)printf \"%%s\",b;b=\"\"}{b=b $0 \"\\n\"}"
                  "END{if(only==\"\"||b~only)printf \"%%s\",b}' >&2",
                  static_cast<int>(getpid()), only ? only : "");
    (void)!std::system(command);
}

// Ends the process from whichever thread finds the fault, so callers need no path back and may
// hold locks. With `stacks` set it adds every thread's backtrace, which is what a hang needs. Exit
// status is 1; main uses 2 for bad arguments.
[[noreturn]] void Fail(const std::string& message, bool stacks = false) {
    static std::atomic<bool> failing{false};
    // exchange returns the previous value, so exactly one thread gets false and goes on to report.
    // Later ones are parked for good: returning is impossible in a noreturn function, and exiting
    // would cut the first report short.
    if (failing.exchange(true)) {
        for (;;) std::this_thread::sleep_for(1s);  // the first failure reports and exits
    }
    std::fprintf(stderr, "host_chaos: FAIL (seed %llu): %s\n",
                 static_cast<unsigned long long>(g_seed), message.c_str());
    g_trail.Dump();
    g_log.Dump();
    if (stacks) PrintStacks();
    // The message is printed a second time because the trail, the log and the stacks can push the
    // first copy far up the output.
    std::fprintf(stderr, "host_chaos: FAIL (seed %llu): %s\n",
                 static_cast<unsigned long long>(g_seed), message.c_str());
    // _exit flushes no stdio buffers, so that is done by hand. It is used instead of exit because
    // other threads are still running and static destructors would pull objects away from under
    // them.
    std::fflush(nullptr);
    _exit(1);
}

// Adds the seed and the recent history to a death that somebody else reports. It does not end the
// process itself: the sanitizer runtime or the terminate handler that calls it does that
// afterwards.
void PrintSeedOnDeath() {
    std::fprintf(stderr, "host_chaos: died (seed %llu); replay with --seed %llu\n",
                 static_cast<unsigned long long>(g_seed), static_cast<unsigned long long>(g_seed));
    g_trail.Dump();
    g_log.Dump();
}

#ifndef TALVEN_CHAOS_SANITIZED
// Not async-signal-safe, but the process is lost anyway: the stack of the crash is worth it.
extern "C" void OnFatalSignal(int number) {
    ::signal(number, SIG_DFL);
    std::fprintf(stderr, "host_chaos: signal %d (seed %llu)\n", number,
                 static_cast<unsigned long long>(g_seed));
    g_trail.Dump();
    PrintStacks("OnFatalSignal");
    // The default action was restored at the top, so this ends the process with the original
    // signal and the parent sees a crash status, not an exit code. The early reset also means that
    // the same fault raised again during the report cannot run the handler a second time.
    raise(number);
}
#endif

// Flags each thread's current step; a step that outlives its limit fails the run.
class Watchdog {
  public:
    struct Activity {
        std::mutex mutex;
        std::string what;
        std::int64_t since_ns = 0;  // 0: idle
    };

    // run_limit counts from construction, so it covers the start-up of the services too, not just
    // the driven part. The polling thread starts here and runs until the destructor.
    explicit Watchdog(std::chrono::seconds run_limit)
        : run_deadline_(Clock::now() + run_limit), thread_([this] { Run(); }) {}
    // Asks the polling thread to stop and waits for it, which takes up to one 250 ms sleep.
    ~Watchdog() {
        stop_.store(true);
        thread_.join();
    }

    // Hands out a reference that stays valid while later registrations grow the vector, because
    // the Activity objects live behind unique_ptr and only the pointers move. Names and activities
    // share an index, so both vectors must be appended under the same lock.
    Activity& Register(const std::string& name) {
        std::lock_guard lock(mutex_);
        activities_.push_back(std::make_unique<Activity>());
        activities_.back()->what = name + ": idle";
        names_.push_back(name);
        return *activities_.back();
    }

  private:
    void Run() {
        while (!stop_.load()) {
            std::this_thread::sleep_for(250ms);
            // Checked first on every pass and without any activity, so it also catches threads
            // that wait outside a Busy scope, for instance a creator blocked on a slot's lock, and
            // a stall while services start or stop.
            if (Clock::now() > run_deadline_) Fail("the run did not end in time (hang)", true);
            std::lock_guard lock(mutex_);
            for (std::size_t i = 0; i < activities_.size(); ++i) {
                Activity& a = *activities_[i];
                std::lock_guard activity_lock(a.mutex);
                // Idle threads are skipped: waiting for work or for a lock outside a Busy scope
                // does not count against the per-step limit.
                if (a.since_ns == 0) continue;
                const auto busy = std::chrono::nanoseconds(NowNs() - a.since_ns);
                if (busy > kOperationLimit) {
                    // Called with both mutexes held, which is harmless because Fail leaves through
                    // _exit. With a poll every 250 ms, a step is reported at most about that long
                    // after it crosses the limit.
                    Fail(names_[i] + " stuck for " +
                             std::to_string(
                                 std::chrono::duration_cast<std::chrono::seconds>(busy).count()) +
                             " s in " + a.what + " (hang)",
                         true);
                }
            }
        }
    }

    const Clock::time_point run_deadline_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::unique_ptr<Activity>> activities_;
    std::vector<std::string> names_;
    // Declared last so that it starts after the deadline, the stop flag, the mutex and the vectors
    // it reads have been constructed.
    std::thread thread_;
};

// Marks the calling thread busy with `what` for the lifetime of the object.
class Busy {
  public:
    // Scopes on one Activity must not nest: the inner destructor would mark the thread idle while
    // the outer step still runs, and the watchdog would stop timing it. The harness therefore
    // opens a fresh Busy per step and none inside callbacks.
    Busy(Watchdog::Activity& activity, const std::string& what) : activity_(activity) {
        std::lock_guard lock(activity_.mutex);
        activity_.what = what;
        activity_.since_ns = NowNs();
    }
    ~Busy() {
        std::lock_guard lock(activity_.mutex);
        activity_.since_ns = 0;
    }

  private:
    Watchdog::Activity& activity_;
};

// ---------------------------------------------------------------------------------------------
// Hostile text

std::string DeepArrays(std::size_t depth, bool closed) {
    // DeepArrays(3, true) gives "[[[]]]" and DeepArrays(3, false) gives "[[[", so the same depth
    // can be tried as a valid document and as an unfinished one.
    std::string text(depth, '[');
    if (closed) text.append(depth, ']');
    return text;
}

std::string DeepObjects(std::size_t depth) {
    std::string text;
    // DeepObjects(2) gives {"a":{"a":1}}: depth opening parts, one number in the middle, depth
    // closing braces. The result is well-formed JSON whatever the depth.
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    text += "1";
    text.append(depth, '}');
    return text;
}

// Holds no zero byte, so it passes whole through const char* arguments, and no quote, backslash or
// control character, so between JSON quotes its encoding is the one thing wrong with it.
const char* const kInvalidUtf8 = "\xff\xfe\xc3\x28 \xed\xa0\x80 \xf4\x90\x80\x80 \xc0\xaf";

// The list must not be empty: size() - 1 would wrap around to the largest index. The result is a
// reference into the list, and most callers pass a temporary one, so they must copy the item
// within the same expression, as they do by storing it in or returning it as a value.
template <typename T>
const T& Pick(Rng& rng, const std::vector<T>& items) {
    return items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(rng)];
}

// Both ends are included: Between(rng, 0, 11) has twelve outcomes. low must not be greater than
// high.
int Between(Rng& rng, int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
}

bool Chance(Rng& rng, double p) {
    return std::bernoulli_distribution(p)(rng);
}

bool IsDisabled(const std::string& name);

// Deeply nested JSON, unless the "deep_json" fault class is disabled.
bool DeepJsonAllowed() {
    return !IsDisabled("deep_json");
}

// Text of one of the hostile kinds, for arguments that take JSON or free text.
std::string HostileText(Rng& rng) {
    int kind = Between(rng, 0, 11);
    // Kinds 2, 3 and 10 are the ones that nest without bound in a parser. With deep_json disabled
    // they turn into kind 11, the harmless object, so the disabled class lowers the share of
    // hostile text instead of stopping the operation.
    if ((kind == 2 || kind == 3 || kind == 10) && !DeepJsonAllowed()) kind = 11;
    switch (kind) {
        case 0:
            return "";
        case 1:
            return Pick<std::string>(rng,
                                     {"[1,2,3]", "42", "\"text\"", "null", "true", "-0.0e400"});
        case 2:
            return DeepArrays(2048, Chance(rng, 0.5));
        case 3:
            return DeepObjects(1200);
        case 4:
            return std::string("{\"text\":\"") + kInvalidUtf8 + "\"}";
        case 5:
            return kInvalidUtf8;
        case 6:
            return "{\"text\":\"" + std::string(Between(rng, 1, 256) * 1024, 'a') + "\"}";
        case 7:
            return std::string("{\"text\":\"\\u0000\\ud800\x01\x7f\",\"trace_id\":\"\\ud800\"}");
        case 8:
            // Valid JSON with every field of the wrong type, for code that checks the syntax but
            // not the types.
            return "{\"text\":123,\"emotion\":{},\"trace_id\":[1]}";
        case 9:
            return "{\"unterminated\":";
        case 10:
            // Between 1024 and 65536 opening braces that are never closed or given a key, so the
            // text is both deep and malformed.
            return std::string(Between(rng, 1, 64) * 1024, '{');
        default:
            return "{\"text\":\"hello\"}";
    }
}

// A nullable argument: null, hostile text or a plain value.
const char* MaybeNull(Rng& rng, std::string& storage, const std::string& plain) {
    // Of ten outcomes, 0 gives null, 1 to 3 give hostile text and 4 to 9 give the plain value. The
    // returned pointer refers to `storage`, so each argument of one call needs its own string, and
    // that string must outlive the call.
    const int kind = Between(rng, 0, 9);
    if (kind == 0) return nullptr;
    storage = kind < 4 ? HostileText(rng) : plain;
    return storage.c_str();
}

// ---------------------------------------------------------------------------------------------
// Harness state

struct Services {
    int model_port = 0;
    int silent_tls_port = 0;  // takes the connection, never answers the TLS hello
    std::string stop_url;
};

struct Slot;

// One assistant's identity for its callbacks; kept until the end of the run, so a callback that
// comes after the destroy finds it marked instead of freed.
struct Generation {
    // Points into Harness::slots_, whose elements never move. The library receives the Generation
    // itself as user data, which lets one slot's successive assistants be told apart although they
    // share the Slot.
    Slot* slot = nullptr;
    int number = 0;
    std::atomic<bool> destroyed{false};
};

struct Slot {
    int index = 0;
    // One thread creates all the successive assistants of a slot, so this is set once, before the
    // first of them exists. VoiceErrorCallback compares its own thread with it.
    std::thread::id creator;
    // Host threads hold it shared while they call the assistant; the creating thread holds it
    // exclusively to destroy it. `retiring` keeps new callers away meanwhile.
    std::shared_mutex use;
    // Starts true because the slot has no assistant yet. It is checked before trying the lock, to
    // turn callers away early, and again once the lock is held, because a destroy may have begun
    // in between.
    std::atomic<bool> retiring{true};
    IVoiceHelper* helper = nullptr;    // guarded by `use`
    Generation* generation = nullptr;  // guarded by `use`
    // For the closed-room check.
    std::atomic<int> wakes_in_flight{0};
    // These three are NowNs values, with 0 for "not yet". CheckClosedRoom takes the latest of them
    // as the start of the quiet period, so raising any one restarts the wait.
    std::atomic<std::int64_t> last_wake_ns{0};
    std::atomic<std::int64_t> last_state_change_ns{0};
    std::atomic<std::int64_t> closed_since_ns{0};
    // The user name given to InitializeRTC. SubtitleUser builds the same "user-<index>" text, so
    // that injected subtitles can name the engine's owner.
    std::string uid() const { return "user-" + std::to_string(index); }
};

// `mutex` guards the map; the other members are atomics that callbacks and harness threads update
// without it. Re-entered operations are counted in `reentries` and not by name in `ops`.
struct Counters {
    std::mutex mutex;
    std::map<std::string, long> ops;
    std::atomic<long> callbacks{0};
    std::atomic<long> reentries{0};
    std::atomic<long> voice_errors{0};
    std::atomic<long> asr{0};
    std::atomic<long> answers{0};
    std::atomic<long> destroys{0};
    std::atomic<long> closed_checks{0};
    std::atomic<long> room_events{0};
    std::atomic<std::int64_t> max_destroy_ms{0};
    std::atomic<std::int64_t> max_send_query_ms{0};
    void Count(const std::string& op) {
        std::lock_guard lock(mutex);
        ++ops[op];
    }
};

// The slot whose assistant owns the process's one RTC engine, or -1.
std::atomic<int> g_rtc_owner{-1};
// Set during the quiet phases, in which nothing wakes an assistant, so that a Closed one can
// settle and be checked.
std::atomic<bool> g_quiet{false};
// Stamped at each change of phase, into busy ones as well, so it gives the start of a quiet phase
// only while g_quiet is true.
std::atomic<std::int64_t> g_quiet_since_ns{0};
thread_local Slot* t_held = nullptr;  // the slot this thread already holds (or owns)
thread_local int t_callback_depth = 0;
// Time this thread has spent in operations it ran from inside callbacks: the host's own work.
thread_local std::int64_t t_reentered_ns = 0;

// Gives nullopt for null, for text that does not parse and for a JSON value that is not an object.
// Callers may therefore index the result by key at once, which jsoncpp permits on objects but not
// on arrays or scalars.
std::optional<Json::Value> ParseObject(const char* text) {
    if (!text) return std::nullopt;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    // Besides returning false, jsoncpp throws when nesting goes past its stack limit. Without the
    // catch, the exception would leave through the library's call into the callback.
    try {
        const std::size_t size = std::strlen(text);
        if (!reader->parse(text, text + size, &value, nullptr) || !value.isObject()) {
            return std::nullopt;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return value;
}

// ---------------------------------------------------------------------------------------------
// Operations

struct OpContext {
    // Lives for one operation. The references are valid because the caller keeps the assistant
    // from being destroyed meanwhile, either through the slot's lock or by being the creating
    // thread.
    IVoiceHelper* helper;
    Slot& slot;
    Generation* generation;
    Rng& rng;
    const Services& services;
    bool in_callback;
};

struct Operation {
    // The name is also the key for the disable list, the trail and the summary. A suffix such as
    // ".hostile" makes a separate operation that can be disabled and weighted by itself.
    std::string name;
    int weight;
    std::function<void(OpContext&)> run;
};

void StateCallback(int state, int reason, void* user);
void TtsCompleteCallback(void* user);
void AsrCallback(const char* json, void* user);
void LlmCallback(const char* json, void* user);
void VoiceErrorCallback(const char* json, void* user);

std::atomic<long> g_trace_counter{0};

// `sim` is spliced in as ready-made JSON text, or left out when empty. A different trace_id per
// query lets each round be told from the others.
std::string QueryJson(Rng& rng, const std::string& sim) {
    Json::Value query(Json::objectValue);
    query["type"] = "text";
    query["query"] = Pick<std::string>(rng, {"hello", "boss", "你好", "time", ""});
    query["trace_id"] = "chaos-" + std::to_string(g_trace_counter.fetch_add(1));
    std::string text = Json::writeString(Json::StreamWriterBuilder(), query);
    if (!sim.empty()) {
        // The writer ends an object with its brace and adds no newline, so removing one character
        // reopens the object. With sim {"rtc":{"drop":true}} the text then ends in
        // ,"sim":{"rtc":{"drop":true}}}.
        text.pop_back();  // the closing brace
        text += ",\"sim\":" + sim + "}";
    }
    return text;
}

// A raw message for the model service to send: hostile JSON or an answer that steers the round.
std::string HostileModelMessage(Rng& rng) {
    Json::Value text;
    // Kinds 0 and 1 are the deep ones and kind 8 poses as a successful voice-chat answer. When its
    // fault class is disabled, each becomes kind 9, an end marker that carries another round's
    // trace_id.
    int kind = Between(rng, 0, 9);
    if (kind <= 1 && !DeepJsonAllowed()) kind = 9;
    if (kind == 8 && IsDisabled("late_voice_chat_answer")) kind = 9;
    switch (kind) {
        case 0:
            text = DeepArrays(2048, true);
            break;
        case 1:
            text = DeepObjects(1100);
            break;
        case 2:
            text = "{\"content\":";
            break;
        case 3:
            text = "[\"content\",1]";
            break;
        case 4:
            text = std::string("{\"content\":\"") + kInvalidUtf8 + "\"}";
            break;
        case 5:
            text = "{\"content\":\"x\",\"send_client_action\":\"" +
                   Pick<std::string>(rng, {"stop", "quit", "is_question", "other"}) + "\"}";
            break;
        case 6:
            text = "{\"type\":\"report\",\"content\":{\"a\":[1,2]},\"send_client_popup\":\"p\"}";
            break;
        case 7:
            text = "{\"content\":\"s\",\"lane_type\":\"slow_lane\",\"sensitive_info\":\"x\"}";
            break;
        case 8:
            text = "{\"result\":{\"error_code\":0},\"token\":\"t\",\"task_id\":\"late\"}";
            break;
        default:
            text = "{\"content\":\"[done]\",\"trace_id\":\"other-round\"}";
    }
    // Writes the message as a JSON string literal, quotes and escapes included. That is what
    // allows broken JSON to be embedded in a "reply" list or a "raw" field while the surrounding
    // sim script stays valid.
    return Json::writeString(Json::StreamWriterBuilder(), text);
}

// The "sim" script of a query: how the model service answers it.
std::string SimScript(Rng& rng, std::string& variant) {
    // Sets `variant` in every case, because the caller builds the name
    // "SendQueryToLLM.sim_<variant>" from it to see whether this behaviour is disabled. An empty
    // return value means a query without any script.
    switch (Between(rng, 0, 11)) {
        case 0:
            variant = "plain";
            return "";
        case 1:
            variant = "hostile_reply";
            // Two hostile messages come first and a regular end marker last, so the round can
            // still finish if the assistant survives the first two.
            return "{\"reply\":[" + HostileModelMessage(rng) + "," + HostileModelMessage(rng) +
                   ",{\"content\":\"[done]\"}],\"delay_ms\":" +
                   std::to_string(Between(rng, 0, 50)) + "}";
        case 2:
            variant = "late_answer";
            return "{\"first_delay_ms\":" + std::to_string(Between(rng, 500, 4000)) +
                   ",\"reply\":[{\"content\":\"late \"},{\"content\":\"[done]\"}]}";
        case 3:
            variant = "close";
            return "{\"reply\":[{\"content\":\"bye\"}],\"close\":{\"code\":" +
                   Pick<std::string>(rng, {"1000", "1011", "4000"}) + "}}";
        case 4:
            variant = "abort";
            return "{\"reply\":[{\"content\":\"cut\"}],\"abort\":true}";
        case 5:
            variant = "refuse";
            return "{\"reply\":[{\"content\":\"[done]\"}],\"refuse_next\":1,\"abort\":true}";
        case 6:
            variant = "huge";
            return "{\"reply\":[],\"huge\":" + std::to_string(Between(rng, 16, 128) * 1024) + "}";
        case 7:
            variant = "rtc_late";
            return "{\"rtc\":{\"delay_ms\":" + std::to_string(Between(rng, 200, 3000)) + "}}";
        case 8:
            variant = "rtc_drop";
            return "{\"rtc\":{\"drop\":true}}";
        case 9:
            variant = "rtc_twice";
            return "{\"rtc\":{\"twice\":true}}";
        case 10:
            variant = "rtc_hostile";
            return "{\"rtc\":{\"raw\":" + HostileModelMessage(rng) + "}}";
        default:
            variant = "stop_signal";
            return "{\"reply\":[{\"content\":\"a\"},{\"send_client_action\":\"" +
                   Pick<std::string>(rng, {"stop", "quit"}) + "\"}]}";
    }
}

// False while a wake's voice-chat answer may still be on its way and late answers are a known
// fault.
bool AnswerGraceOver(const Slot& slot) {
    if (!IsDisabled("late_voice_chat_answer")) return true;
    // Both conditions are needed: the counter covers a wake still executing and the stamp covers
    // the time after it returned. A wake stamped 300 ms ago gives false; one stamped 501 ms ago,
    // with none in flight, gives true.
    return slot.wakes_in_flight.load() == 0 &&
           std::chrono::nanoseconds(NowNs() - slot.last_wake_ns.load()) > kAnswerGrace;
}

std::vector<Operation> MakeOperations() {
    std::vector<Operation> ops;
    // Each entry pairs a name and a weight with a function that makes one call or a short sequence
    // of calls. An operation may return without doing anything when a phase or a disabled fault
    // class forbids it; its run is still counted.
    const auto add = [&](std::string name, int weight, std::function<void(OpContext&)> run) {
        ops.push_back({std::move(name), weight, std::move(run)});
    };
    add("GetState", 3, [](OpContext& c) {
        const int state = c.helper->GetState();
        if (state < 0 || state > 4) Fail("GetState returned " + std::to_string(state));
    });
    // One time in five the callback is taken away while work may be under way, otherwise it is set
    // again. The generation is passed either way, so the user data is never null for a registered
    // callback, which CheckedGeneration insists on.
    add("SetStateChangedCallback", 1, [](OpContext& c) {
        c.helper->SetStateChangedCallback(Chance(c.rng, 0.8) ? &StateCallback : nullptr,
                                          c.generation);
    });
    add("SetTTSCompleteCallback", 1, [](OpContext& c) {
        c.helper->SetTTSCompleteCallback(Chance(c.rng, 0.8) ? &TtsCompleteCallback : nullptr,
                                         c.generation);
    });
    add("SetASRCallback", 1, [](OpContext& c) {
        c.helper->SetASRCallback(Chance(c.rng, 0.8) ? &AsrCallback : nullptr, c.generation);
    });
    add("SetLLMCallback", 1, [](OpContext& c) {
        c.helper->SetLLMCallback(Chance(c.rng, 0.8) ? &LlmCallback : nullptr, c.generation);
    });
    add("SetVoiceErrorCallback", 1, [](OpContext& c) {
        c.helper->SetVoiceErrorCallback(Chance(c.rng, 0.8) ? &VoiceErrorCallback : nullptr,
                                        c.generation);
    });
    add("SetLogCallback", 1, [](OpContext& c) {
        c.helper->SetLogCallback(Chance(c.rng, 0.9) ? &LogTail::Callback : nullptr, &g_log);
    });
    add("InitializeRTC", 2, [](OpContext& c) {
        const std::string uid = c.slot.uid();
        RTCConfig config{"chaos-app", nullptr, "room-chaos",
                         uid.c_str(), nullptr, "vek-7",
                         "1234",      "",      c.services.stop_url.c_str()};
        if (Chance(c.rng, 0.2)) config.stop_voice_chat_url = nullptr;
        // The process has one engine, so the assistant whose initialisation succeeded last is
        // recorded as its owner. ClosedRoomCheckLoop relies on this, which is why a failed call
        // must leave the record alone.
        if (c.helper->InitializeRTC(&config)) g_rtc_owner.store(c.slot.index);
    });
    // Every pointer field is drawn separately, each with its own storage string so that one draw
    // cannot overwrite another's text. One call in five passes no config at all.
    add("InitializeRTC.hostile", 1, [](OpContext& c) {
        std::string storage[9];
        const char* fields[9];
        for (int i = 0; i < 9; ++i) fields[i] = MaybeNull(c.rng, storage[i], "x");
        const RTCConfig config{fields[0], fields[1], fields[2], fields[3], fields[4],
                               fields[5], fields[6], fields[7], fields[8]};
        const bool ok = c.helper->InitializeRTC(Chance(c.rng, 0.2) ? nullptr : &config);
        if (ok) g_rtc_owner.store(c.slot.index);
    });
    add("SetAIConfig", 1, [](OpContext& c) {
        // The numeric fields are always extreme here, a NaN, the smallest int and minus infinity,
        // while the four texts vary from call to call.
        std::string s[4];
        const AIConfig config{
            MaybeNull(c.rng, s[0], "en-US"),        MaybeNull(c.rng, s[1], "endpoint"),
            MaybeNull(c.rng, s[2], "option"),       std::numeric_limits<float>::quiet_NaN(),
            std::numeric_limits<int>::min(),        MaybeNull(c.rng, s[3], "voice"),
            -std::numeric_limits<float>::infinity()};
        c.helper->SetAIConfig(Chance(c.rng, 0.2) ? nullptr : &config);
    });
    add("SetOpenAPIAuth", 1, [](OpContext& c) {
        std::string s[2];
        const OpenAPIAuth auth{MaybeNull(c.rng, s[0], "c1"), MaybeNull(c.rng, s[1], "c2")};
        c.helper->SetOpenAPIAuth(Chance(c.rng, 0.2) ? nullptr : &auth);
    });
    add("UpdateAuthToken", 1, [](OpContext& c) {
        std::string s;
        c.helper->UpdateAuthToken(MaybeNull(c.rng, s, "sid=chaos"));
    });
    add("InitializeTTS", 1, [](OpContext& c) {
        std::string s[3];
        if (Chance(c.rng, 0.7)) {
            c.helper->InitializeTTS("app-1", "speech-key", "voice-1");
        } else {
            c.helper->InitializeTTS(MaybeNull(c.rng, s[0], "app"), MaybeNull(c.rng, s[1], "key"),
                                    MaybeNull(c.rng, s[2], "voice"));
        }
    });
    add("SendTextToTTS", 8, [](OpContext& c) {
        // Copied into a local string because Pick returns a reference into the braced list, which
        // is gone at the end of the statement.
        const std::string text = Pick<std::string>(
            c.rng, {"{\"text\":\"hello there\"}", "{\"text\":\"[done]\"}",
                    "{\"text\":\"你好\",\"emotion\":\"happy\"}", "{\"text\":\"!close\"}",
                    "{\"text\":\"!error 45000000\"}", "{\"text\":\"!garbage\"}",
                    "{\"text\":\"!delay 1500\"}", "{\"text\":\"!fail\"}",
                    "{\"text\":\"!texterror 55000000\"}", "{\"text\":\"!huge-error\"}",
                    "{\"text\":\"!flood 20\"}", "{\"text\":\"\"}", "[]", "null"});
        c.helper->SendTextToTTS(text.c_str());
    });
    add("SendTextToTTS.hostile", 2, [](OpContext& c) {
        std::string s;
        c.helper->SendTextToTTS(MaybeNull(c.rng, s, "{\"text\":\"x\"}"));
    });
    add("PlayMp3File", 1, [](OpContext& c) {
        // None of these is a playable MP3: null, an empty path, a file that does not exist, a text
        // file, a directory and a path that is not valid UTF-8.
        const char* path = Pick<const char*>(
            c.rng, {nullptr, "", "/nonexistent/a.mp3", "/etc/hostname", "/", kInvalidUtf8});
        c.helper->PlayMp3File(path);
    });
    add("InitializeLLM", 1, [](OpContext& c) {
        const int port = Chance(c.rng, 0.8) ? c.services.model_port : 1;
        c.helper->InitializeLLM("127.0.0.1", port, "/ws", "sid=chaos", Chance(c.rng, 0.1));
    });
    add("InitializeLLM.hostile", 1, [](OpContext& c) {
        std::string s[3];
        c.helper->InitializeLLM(MaybeNull(c.rng, s[0], "localhost"),
                                Pick<int>(c.rng, {-1, 0, 65536, c.services.model_port}),
                                MaybeNull(c.rng, s[1], "/ws"), MaybeNull(c.rng, s[2], "x"),
                                Chance(c.rng, 0.5));
    });
    // Model peers that never answer: a name that never resolves, a stalled TLS handshake.
    add("InitializeLLM.stalled_dns", 1, [](OpContext& c) {
        c.helper->InitializeLLM("LOCALHOST", c.services.model_port, "/ws", "sid=chaos", false);
    });
    add("InitializeLLM.stalled_tls", 1, [](OpContext& c) {
        c.helper->InitializeLLM("127.0.0.1", c.services.silent_tls_port, "/ws", "sid=chaos", true);
    });
    add("SendQueryToLLM", 8, [](OpContext& c) {
        std::string variant;
        const std::string sim = SimScript(c.rng, variant);
        if (IsDisabled("SendQueryToLLM.sim_" + variant)) return;
        // rfind with position 0 tests for the prefix. Scripts that delay, double or forge the
        // voice-chat answer are skipped when that fault class is disabled, so "rtc_late" returns
        // here. "rtc_drop" passes, since a dropped answer cannot arrive late.
        if (variant.rfind("rtc_", 0) == 0 && variant != "rtc_drop" &&
            IsDisabled("late_voice_chat_answer")) {
            return;
        }
        c.helper->SendQueryToLLM(QueryJson(c.rng, sim).c_str());
    });
    add("SendQueryToLLM.hostile", 2, [](OpContext& c) {
        std::string s;
        c.helper->SendQueryToLLM(MaybeNull(c.rng, s, "{\"query\":\"hi\"}"));
    });
    add("SendQueryToLLM.passthrough", 1, [](OpContext& c) {
        c.helper->SendQueryToLLM(
            "{\"type\":\"instruction\",\"instruction_info\":\"research_report\"}");
    });
    add("SendQueryWithImageToLLM", 2, [](OpContext& c) {
        std::string s[4];
        c.helper->SendQueryWithImageToLLM(
            MaybeNull(c.rng, s[0], "what is this"), MaybeNull(c.rng, s[1], "aGVsbG8="),
            MaybeNull(c.rng, s[2], "a.png"), MaybeNull(c.rng, s[3], "session-1"));
    });
    add("OnWakeEvent", 6, [](OpContext& c) {
        if (g_quiet.load()) return;
        // The counter goes up before the first stamp and comes down after the second. Anyone
        // looking at the slot during the wake thus sees a non-zero counter, and anyone looking
        // right after it sees a fresh stamp, with no gap between the two.
        c.slot.wakes_in_flight.fetch_add(1);
        c.slot.last_wake_ns.store(NowNs());
        c.helper->OnWakeEvent(Chance(c.rng, 0.5));
        c.slot.last_wake_ns.store(NowNs());
        c.slot.wakes_in_flight.fetch_sub(1);
    });
    // The voice chat's answer comes after the close that followed the wake: whatever it
    // carries, a Closed assistant must not end up in a room. Runs at the start of quiet phases
    // too, so that no other wake hides what it leaves behind.
    add("OnWakeEvent.late_answer_then_close", 2, [](OpContext& c) {
        // Allowed during the first second of a quiet phase only. The longest answer delay is 1.5
        // s, so by then at most 2.5 s of the phase have gone, and the 3 s settle period after the
        // close ends at about 4 s, before the phase does.
        if (g_quiet.load() && NowNs() - g_quiet_since_ns.load() > 1'000'000'000) return;
        if (IsDisabled("late_voice_chat_answer")) return;
        const std::string passthrough =
            "{\"type\":\"instruction\",\"instruction_info\":\"research_report\",\"sim\":{"
            "\"rtc\":{\"delay_ms\":" +
            std::to_string(Between(c.rng, 200, 1500)) + "}}}";
        c.slot.wakes_in_flight.fetch_add(1);
        c.slot.last_wake_ns.store(NowNs());
        // The order is the point of the test: the query hands the service its delay, the wake then
        // starts a voice chat, and the close comes before the answer, which is held back for 200
        // to 1500 ms.
        c.helper->SendQueryToLLM(passthrough.c_str());
        c.helper->OnWakeEvent(false);
        c.helper->OnManualClose();
        c.slot.last_wake_ns.store(NowNs());
        c.slot.wakes_in_flight.fetch_sub(1);
    });
    add("OnManualClose", 4, [](OpContext& c) {
        // Holds the close back while a wake's answer may be on its way, but only when late answers
        // are disabled; otherwise AnswerGraceOver is true at once.
        if (!AnswerGraceOver(c.slot)) return;
        c.helper->OnManualClose();
    });
    add("StopTTS", 2, [](OpContext& c) { c.helper->StopTTS(); });
    add("SetMicrophoneMuted", 1,
        [](OpContext& c) { c.helper->SetMicrophoneMuted(Chance(c.rng, 0.5)); });
    add("IsMicrophoneMuted", 1, [](OpContext& c) { (void)c.helper->IsMicrophoneMuted(); });
    add("GetMicrophoneState", 1, [](OpContext& c) {
        const int state = c.helper->GetMicrophoneState();
        if (state < -1 || state > 1) Fail("GetMicrophoneState returned " + std::to_string(state));
    });
    add("SetVADTimeoutSuppressed", 1,
        [](OpContext& c) { c.helper->SetVADTimeoutSuppressed(Chance(c.rng, 0.3)); });
    add("SetSignalSuppressed", 1, [](OpContext& c) {
        std::string s;
        c.helper->SetSignalSuppressed(Chance(c.rng, 0.5) ? "quit" : MaybeNull(c.rng, s, "stop"),
                                      Chance(c.rng, 0.5));
    });
    add("CancelPendingASRMerge", 1, [](OpContext& c) { c.helper->CancelPendingASRMerge(); });
    add("SetRemoteAudioMuted", 1,
        [](OpContext& c) { c.helper->SetRemoteAudioMuted(Chance(c.rng, 0.3)); });
    add("SetTTSPlaybackDone", 1,
        [](OpContext& c) { c.helper->SetTTSPlaybackDone(Chance(c.rng, 0.5)); });
    add("SetOutputVolume", 1, [](OpContext& c) {
        c.helper->SetOutputVolume(Pick<float>(
            c.rng, {0.0f, 0.5f, 1.0f, -1.0f, 7.0f, std::numeric_limits<float>::quiet_NaN(),
                    std::numeric_limits<float>::infinity()}));
    });
    add("GetOutputVolume", 1, [](OpContext& c) { (void)c.helper->GetOutputVolume(); });
    add("SetOutputMute", 1, [](OpContext& c) { c.helper->SetOutputMute(Chance(c.rng, 0.5)); });
    add("GetOutputMute", 1, [](OpContext& c) { (void)c.helper->GetOutputMute(); });
    add("SetSessionDisplayName", 1, [](OpContext& c) {
        std::string s;
        c.helper->SetSessionDisplayName(MaybeNull(c.rng, s, "Chaos assistant"));
    });
    add("SetSessionIconPath", 1, [](OpContext& c) {
        std::string s;
        c.helper->SetSessionIconPath(MaybeNull(c.rng, s, "/usr/share/icons/x.png"));
    });
    return ops;
}

// Filled by LoadDisabled before the harness starts its threads and only read afterwards, so
// lookups take no lock.
std::set<std::string> g_disabled;

bool IsDisabled(const std::string& name) {
    return g_disabled.count(name) != 0;
}

const std::vector<Operation>& Operations() {
    // Built on first use, which C++ makes thread-safe for local statics, and never changed again.
    // PickOperation keeps pointers to the elements.
    static const std::vector<Operation> ops = MakeOperations();
    return ops;
}

// Picks an enabled operation by weight; "callback:<name>" in the disabled list keeps an
// operation out of callbacks only.
const Operation* PickOperation(Rng& rng, bool in_callback) {
    // Each operation appears as many times as its weight, so a uniform draw follows the weights:
    // SendTextToTTS with 8 comes up four times as often as StopTTS with 2. The list is built once,
    // at the first call, so the disable list must be complete by then.
    static const std::vector<const Operation*> host = [] {
        std::vector<const Operation*> list;
        for (const Operation& op : Operations()) {
            if (IsDisabled(op.name)) continue;
            for (int i = 0; i < op.weight; ++i) list.push_back(&op);
        }
        return list;
    }();
    static const std::vector<const Operation*> callback = [] {
        std::vector<const Operation*> list;
        for (const Operation& op : Operations()) {
            if (IsDisabled(op.name) || IsDisabled("callback:" + op.name)) continue;
            for (int i = 0; i < op.weight; ++i) list.push_back(&op);
        }
        return list;
    }();
    const auto& list = in_callback ? callback : host;
    // Reached when everything is disabled. Pick must not see an empty list, so the caller gets
    // null and skips its turn.
    if (list.empty()) return nullptr;
    return Pick(rng, list);
}

std::string ThreadTag() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
}

Counters* g_counters = nullptr;

// The trail entry is written before the call, so an operation that crashes or hangs is already in
// the report. An entry reads like "host1 [id] a2#5 StopTTS": caller, thread, slot, the slot's
// fifth assistant, operation. Re-entered ones name the callback as caller and carry "callback:"
// before the operation.
void RunOperation(const Operation& op, OpContext& context, const std::string& who) {
    g_trail.Add(who + " [" + ThreadTag() + "] a" + std::to_string(context.slot.index) + "#" +
                std::to_string(context.generation->number) + " " +
                (context.in_callback ? "callback:" : "") + op.name);
    const auto start = Clock::now();
    const std::int64_t reentered_before = t_reentered_ns;
    op.run(context);
    // From a callback it may wait for what the callback's own thread holds; from a host thread
    // it never waits on the network. The state change it makes runs the host's callback on this
    // thread, and what that callback calls (a re-initialisation connects) is the host's own
    // time, not the query's.
    if (op.name != "SendQueryToLLM" || context.in_callback) return;
    // The thread's counter only grows, so the difference is the time spent in re-entered
    // operations during this call. If the call took 620 ms and 400 ms of that ran inside
    // callbacks, 220 ms are held against the limit.
    const auto reentered = std::chrono::nanoseconds(t_reentered_ns - reentered_before);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start - reentered);
    if (took.count() > g_counters->max_send_query_ms.load()) {
        g_counters->max_send_query_ms.store(took.count());
    }
    if (took > kSendQueryLimit) {
        Fail("SendQueryToLLM on a" + std::to_string(context.slot.index) + " took " +
             std::to_string(took.count()) + " ms");
    }
}

// ---------------------------------------------------------------------------------------------
// Callbacks

const Services* g_services = nullptr;
std::atomic<std::uint64_t> g_callback_seed_counter{0};

Rng& CallbackRng() {
    // Each thread gets its own generator at its first callback, because the library decides which
    // threads those are and the harness has none prepared for them. The counter gives them
    // different seeds; who gets which depends on the order in which the threads arrive.
    thread_local Rng rng(g_seed * 1000003 + 7919 * g_callback_seed_counter.fetch_add(1));
    return rng;
}

// Each of the assistant's event callbacks passes through here first. A callback that arrives while
// DestroyVoiceHelper is still running is accepted, because the flag is set after it returns; a
// later one fails the run. Reading the slot and number afterwards works since generations are kept
// to the end.
Generation* CheckedGeneration(void* user, const char* callback) {
    auto* generation = static_cast<Generation*>(user);
    if (!generation) Fail(std::string(callback) + " called with null user_data");
    if (generation->destroyed.load()) {
        Fail(std::string(callback) + " called for assistant a" +
             std::to_string(generation->slot->index) + "#" + std::to_string(generation->number) +
             " after DestroyVoiceHelper returned");
    }
    g_counters->callbacks.fetch_add(1);
    return generation;
}

// With some probability, a random operation on the calling assistant from inside a callback.
void MaybeReenter(Generation* generation, const char* callback) {
    // A callback set off by a re-entered operation does not re-enter again, so the nesting stops
    // after one level. "reenter:<callback>" in the disable list turns re-entry off for one kind of
    // callback.
    if (t_callback_depth > 0 || IsDisabled(std::string("reenter:") + callback)) return;
    Rng& rng = CallbackRng();
    if (!Chance(rng, 0.25)) return;
    Slot& slot = *generation->slot;
    // True on a host thread inside a call on this slot and on its creating thread. Those must not
    // lock again: a shared_mutex may not be locked by a thread that already owns it.
    const bool held = t_held == &slot;
    // A thread that holds nothing may only try the lock. Waiting here could deadlock: the creating
    // thread may own it exclusively in a destroy that is itself waiting for this callback to
    // finish.
    if (!held && (slot.retiring.load() || !slot.use.try_lock_shared())) return;
    // Checked again under the lock. The helper is still null while SetUp runs, so callbacks during
    // set-up are validated but do not re-enter, and the generation must match because the slot may
    // already have a new assistant.
    if (slot.helper && slot.generation == generation && !slot.retiring.load()) {
        if (const Operation* op = PickOperation(rng, true)) {
            ++t_callback_depth;
            OpContext context{slot.helper, slot, generation, rng, *g_services, true};
            const std::int64_t start_ns = NowNs();
            RunOperation(*op, context, callback);
            // Adds the operation's whole duration to the thread's account, which RunOperation
            // subtracts from an enclosing SendQueryToLLM.
            t_reentered_ns += NowNs() - start_ns;
            --t_callback_depth;
            g_counters->reentries.fetch_add(1);
        }
    }
    if (!held) slot.use.unlock_shared();
}

void StateCallback(int state, int reason, void* user) {
    Generation* generation = CheckedGeneration(user, "StateChangedCallback");
    if (state < 0 || state > 4 || reason < 0 || reason > 3) {
        Fail("StateChangedCallback got state " + std::to_string(state) + ", reason " +
             std::to_string(reason));
    }
    // Restarts the settle period of the closed-room check. It happens before the possible
    // re-entry, so the stamp marks the change itself and not the end of what the callback did.
    generation->slot->last_state_change_ns.store(NowNs());
    MaybeReenter(generation, "StateChangedCallback");
}

void TtsCompleteCallback(void* user) {
    MaybeReenter(CheckedGeneration(user, "TTSCompleteCallback"), "TTSCompleteCallback");
}

void AsrCallback(const char* json, void* user) {
    Generation* generation = CheckedGeneration(user, "ASRCallback");
    const std::optional<Json::Value> value = ParseObject(json);
    // ParseObject has made sure of an object, so an absent key yields a null value, which fails
    // the type test just as a wrong type does.
    if (!value || !(*value)["text"].isString() || !(*value)["user_id"].isString() ||
        !(*value)["definite"].isBool()) {
        Fail(std::string("ASRCallback got malformed JSON: ") + (json ? json : "(null)"));
    }
    g_counters->asr.fetch_add(1);
    MaybeReenter(generation, "ASRCallback");
}

void LlmCallback(const char* json, void* user) {
    Generation* generation = CheckedGeneration(user, "LLMCallback");
    if (!ParseObject(json)) {
        // The text is cut to 200 characters because an answer can be many kilobytes long.
        Fail(std::string("LLMCallback got text that is no JSON object: ") +
             (json ? std::string(json).substr(0, 200) : "(null)"));
    }
    g_counters->answers.fetch_add(1);
    MaybeReenter(generation, "LLMCallback");
}

void VoiceErrorCallback(const char* json, void* user) {
    Generation* generation = CheckedGeneration(user, "VoiceErrorCallback");
    // Holds only if the error is delivered while the creating thread pumps messages or calls the
    // assistant itself. Host threads call the same assistant too, so a report raised straight from
    // one of their calls ends up here.
    if (std::this_thread::get_id() != generation->slot->creator) {
        Fail("VoiceErrorCallback ran off the thread that created the assistant");
    }
    const std::optional<Json::Value> value = ParseObject(json);
    if (!value || !(*value)["code"].isString() || !(*value)["message"].isString() ||
        !(*value)["module"].isString()) {
        Fail(std::string("VoiceErrorCallback got malformed JSON: ") + (json ? json : "(null)"));
    }
    g_counters->voice_errors.fetch_add(1);
    MaybeReenter(generation, "VoiceErrorCallback");
}

// ---------------------------------------------------------------------------------------------
// The harness

struct Options {
    std::uint64_t seed = 0;
    int seconds = kDefaultSeconds;
    int assistants = 3;
    int host_threads = 3;
};

class Harness {
  public:
    // slots_ gets its final size here and is never resized: a Slot holds a mutex and atomics and
    // cannot be moved, and threads and generations keep pointers to its elements.
    explicit Harness(const Options& options)
        : options_(options),
          watchdog_(std::chrono::seconds(options.seconds + 150)),
          slots_(static_cast<std::size_t>(options.assistants)) {}

    int Run() {
        if (!pki_.ok()) Fail("the test CA could not be made");
        // The peers' tracebacks about connections this test cuts would bury the report.
        const int saved_stderr = dup(STDERR_FILENO);
        // The child processes inherit descriptor 2 as it is when they are started, so it points to
        // /dev/null just for that time. It is put back before the ports are checked, otherwise a
        // failed start would be reported into nothing.
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
        model_.emplace("model_service.py", std::vector<std::string>{"--piece-ms", "5"});
        speech_.emplace("tts_service.py",
                        std::vector<std::string>{
                            "--cert", pki_.File("server.pem"), "--key", pki_.File("server.key"),
                            "--voice", "tone", "--ms-per-char", "1",
                            // The service's failure events now and then.
                            "--connection-failed-every", "7", "--session-failed-every", "5"});
        stop_endpoint_.emplace("http_peer.py",
                               std::vector<std::string>{"--reply", R"({"code":0})"});
        if (saved_stderr >= 0) {
            dup2(saved_stderr, STDERR_FILENO);
            close(saved_stderr);
        }
        if (null_fd >= 0) close(null_fd);
        if (model_->port() == 0 || speech_->port() == 0 || stop_endpoint_->port() == 0) {
            Fail("a devservice did not come up");
        }
        services_.model_port = model_->port();
        if (!silent_tls_.ok()) Fail("the stalling TLS peer could not listen");
        services_.silent_tls_port = silent_tls_port_;
        services_.stop_url =
            "http://127.0.0.1:" + std::to_string(stop_endpoint_->port()) + "/voice/stop";
        // Set before the first assistant is created. It cannot be an ordinary member like the
        // other environment settings, because the port is known only once the service runs.
        tts_host_.emplace("TALVEN_TTS_HOST", "localhost:" + std::to_string(speech_->port()));
        g_services = &services_;
        g_counters = &counters_;

        // Starts counting after the services are up, so a slow start does not shorten the driven
        // part.
        end_ = Clock::now() + std::chrono::seconds(options_.seconds);
        std::vector<std::thread> threads;
        // The index is stored before the slot's thread starts, since that thread uses it for its
        // name, its seed and the user name.
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            slots_[i].index = static_cast<int>(i);
            threads.emplace_back([this, i] { CreatorLoop(slots_[i]); });
        }
        for (int i = 0; i < options_.host_threads; ++i) {
            threads.emplace_back([this, i] { HostLoop(i); });
        }
        threads.emplace_back([this] { RoomLoop(); });
        threads.emplace_back([this] { ClosedRoomCheckLoop(); });
        for (std::thread& t : threads) t.join();

        // By now each creating thread has destroyed its last assistant, so nothing may be left of
        // the engine, its rooms or the capture. Something that a destroy in the middle of the run
        // left behind shows up here too if it was not cleaned up since.
        const rtcsim::Observed observed = rtcsim::Observe();
        if (observed.engine_alive || observed.rooms_alive != 0 || observed.joined ||
            observed.audio_capturing) {
            Fail("every assistant is destroyed but the RTC stand-in still has engine_alive=" +
                 std::to_string(observed.engine_alive) +
                 " rooms_alive=" + std::to_string(observed.rooms_alive) +
                 " joined=" + std::to_string(observed.joined) +
                 " capturing=" + std::to_string(observed.audio_capturing));
        }
        Summary(observed);
        return 0;
    }

  private:
    bool Running() const { return Clock::now() < end_; }

    // Creates the slot's assistants one after another on this thread, pumps their messages and
    // destroys each at a random moment.
    void CreatorLoop(Slot& slot) {
        slot.creator = std::this_thread::get_id();
        Watchdog::Activity& activity = watchdog_.Register("creator a" + std::to_string(slot.index));
        // Each loop starts from the run's seed plus its own offset: 101 and 202 for the first two
        // slots, 7777 and 15554 for the first two host threads. The choices of one thread thus do
        // not depend on how many numbers another has drawn.
        Rng rng(g_seed + 101 * static_cast<std::uint64_t>(slot.index + 1));
        int number = 0;
        while (Running()) {
            // Handed to generations_ at once, which owns it until the harness is destroyed. The
            // raw pointer stays valid when that vector grows, because only the unique_ptrs move.
            // The mutex is there because all creating threads add to the same vector.
            auto* generation = new Generation;
            generation->slot = &slot;
            generation->number = ++number;
            {
                std::lock_guard lock(generations_mutex_);
                generations_.emplace_back(generation);
            }
            IVoiceHelper* helper = nullptr;
            {
                Busy busy(activity, "CreateVoiceHelper and set-up");
                helper = CreateVoiceHelper();
                if (!helper) Fail("CreateVoiceHelper returned null");
                // Set before SetUp, so that callbacks arriving on this thread do not try to lock
                // the slot. It stays set until Destroy, since only this thread can end the
                // assistant's life.
                t_held = &slot;
                SetUp(helper, slot, generation, rng);
            }
            {
                // Publishes the assistant to the other threads. `retiring` is cleared last, once
                // the pointers are in place, and closed_since_ns is reset so that the time its
                // predecessor spent Closed does not count for the new one.
                std::unique_lock lock(slot.use);
                slot.helper = helper;
                slot.generation = generation;
                slot.closed_since_ns.store(0);
                slot.retiring.store(false);
            }
            // Lives for a random while, pumping its window and now and then acting itself.
            const auto until = Clock::now() + std::chrono::milliseconds(Between(rng, 500, 9000));
            while (Running() && Clock::now() < until) {
                {
                    Busy busy(activity, "TalvenDispatchMessages");
                    TalvenDispatchMessages(Between(rng, 0, 30));
                }
                // These operations run without the slot's lock: the lock protects callers from a
                // destroy, and the only thread that destroys is this one.
                if (Chance(rng, 0.05)) {
                    if (const Operation* op = PickOperation(rng, false)) {
                        Busy busy(activity, op->name);
                        OpContext context{helper, slot, generation, rng, services_, false};
                        RunOperation(*op, context, "creator");
                        counters_.Count(op->name);
                    }
                }
            }
            // Also reached when the run's time is up, because the inner loop then ends as well.
            // Every assistant created is therefore destroyed before the thread is joined.
            Destroy(slot, activity);
        }
        t_held = nullptr;
    }

    void SetUp(IVoiceHelper* helper, Slot& slot, Generation* generation, Rng& rng) {
        // The callbacks come before any initialisation, so that events from connecting or joining
        // already reach the checks.
        helper->SetLogCallback(&LogTail::Callback, &g_log);
        helper->SetStateChangedCallback(&StateCallback, generation);
        helper->SetTTSCompleteCallback(&TtsCompleteCallback, generation);
        helper->SetASRCallback(&AsrCallback, generation);
        helper->SetLLMCallback(&LlmCallback, generation);
        helper->SetVoiceErrorCallback(&VoiceErrorCallback, generation);
        const std::string uid = slot.uid();
        const RTCConfig rtc{"chaos-app", nullptr, "room-chaos",
                            uid.c_str(), nullptr, "vek-7",
                            "1234",      "",      services_.stop_url.c_str()};
        // Each part is left out now and then, so operations also meet assistants without RTC,
        // model or speech.
        if (Chance(rng, 0.9) && helper->InitializeRTC(&rtc)) g_rtc_owner.store(slot.index);
        if (Chance(rng, 0.9)) {
            helper->InitializeLLM("127.0.0.1", services_.model_port, "/ws", "sid=chaos", false);
        }
        if (Chance(rng, 0.8)) helper->InitializeTTS("app-1", "speech-key", "voice-1");
        // Obeys the quiet phase like the OnWakeEvent operation. wakes_in_flight is not needed
        // here: the slot is still marked retiring, so the closed-room check passes it by.
        if (Chance(rng, 0.5) && !g_quiet.load()) {
            slot.last_wake_ns.store(NowNs());
            helper->OnWakeEvent(Chance(rng, 0.5));
            slot.last_wake_ns.store(NowNs());
        }
    }

    void Destroy(Slot& slot, Watchdog::Activity& activity) {
        // Must come before waiting for the lock: callers that see the flag stay away, so the
        // exclusive lock waits only for those already inside. Callbacks stop re-entering at the
        // same moment, even those that come while the grace period is being pumped below.
        slot.retiring.store(true);
        t_held = nullptr;
        std::unique_lock lock(slot.use);  // waits for the host threads' calls to return
        while (!AnswerGraceOver(slot)) TalvenDispatchMessages(10);
        // Opened only after the waits above, so neither the wait for host threads, which have
        // their own activities, nor the grace period counts as a slow destroy.
        Busy busy(activity, "DestroyVoiceHelper");
        g_trail.Add("creator a" + std::to_string(slot.index) + "#" +
                    std::to_string(slot.generation->number) + " DestroyVoiceHelper");
        const auto start = Clock::now();
        DestroyVoiceHelper(slot.helper);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // Set as soon as the destroy has returned; from here on a callback for this generation is
        // a failure.
        slot.generation->destroyed.store(true);
        slot.helper = nullptr;
        slot.generation = nullptr;
        int owner = slot.index;
        // Clears the owner only if it is still this slot. If another assistant has taken the
        // engine over in the meantime, its entry stays.
        g_rtc_owner.compare_exchange_strong(owner, -1);
        counters_.destroys.fetch_add(1);
        if (took.count() > counters_.max_destroy_ms.load()) {
            counters_.max_destroy_ms.store(took.count());
        }
        if (took > kDestroyLimit) {
            Fail("DestroyVoiceHelper of a" + std::to_string(slot.index) + " took " +
                 std::to_string(took.count()) + " ms (limit 4000)");
        }
    }

    // Random operations on random assistants.
    void HostLoop(int index) {
        Watchdog::Activity& activity = watchdog_.Register("host " + std::to_string(index));
        Rng rng(g_seed + 7777 * static_cast<std::uint64_t>(index + 1));
        while (Running()) {
            Slot& slot = slots_[static_cast<std::size_t>(Between(rng, 0, options_.assistants - 1))];
            const Operation* op = PickOperation(rng, false);
            // Only tries the lock, so a slot being destroyed costs the thread one turn and not the
            // length of the destroy.
            if (op && !slot.retiring.load() && slot.use.try_lock_shared()) {
                if (slot.helper && !slot.retiring.load()) {
                    Busy busy(activity, op->name);
                    // Tells callbacks on this thread that the slot is already held. It must be
                    // cleared before the shared lock is released, or a later callback here would
                    // use the assistant without protection.
                    t_held = &slot;
                    OpContext context{slot.helper, slot, slot.generation, rng, services_, false};
                    RunOperation(*op, context, "host" + std::to_string(index));
                    t_held = nullptr;
                    counters_.Count(op->name);
                }
                slot.use.unlock_shared();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(Between(rng, 0, 4000)));
        }
    }

    // The room side: subtitles on both routes, remote audio and room notifications.
    void RoomLoop() {
        Watchdog::Activity& activity = watchdog_.Register("room");
        Rng rng(g_seed + 424242);
        while (Running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(Between(rng, 5, 40)));
            const std::string what = RoomAction(rng);
            // The drawn name is also the key in the disable list, "room:subv_huge" for example.
            // The deep frames can be disabled by their own name or together with all other deep
            // JSON.
            if (what.empty() || IsDisabled(what)) continue;
            if (what == "room:subv_deep" && !DeepJsonAllowed()) continue;
            Busy busy(activity, what);
            g_trail.Add("room " + what);
            RunRoomAction(what, rng);
            counters_.room_events.fetch_add(1);
        }
    }

    static std::string RoomAction(Rng& rng) {
        static const std::vector<std::pair<std::string, int>> actions = {
            {"room:subtitle_messages", 6}, {"room:subv_valid", 6},    {"room:subv_malformed", 2},
            {"room:subv_deep", 1},         {"room:subv_huge", 1},     {"room:remote_audio", 3},
            {"room:user_events", 2},       {"room:engine_events", 1},
        };
        // Subtracts the weights from the roll until it goes below zero. They add up to 22; a roll
        // of 13 becomes 7, then 1, then -1 at the third entry, so "room:subv_malformed" is chosen.
        int total = 0;
        for (const auto& a : actions) total += a.second;
        int roll = Between(rng, 0, total - 1);
        for (const auto& a : actions) {
            if ((roll -= a.second) < 0) return a.first;
        }
        return {};
    }

    std::string SubtitleUser(Rng& rng) const {
        const int owner = g_rtc_owner.load();
        // In most cases names the owner's own user, so the subtitle can count as the speech of the
        // local user; the rest test other speakers, an empty name and a broken one. The owner may
        // change before the frame arrives.
        if (owner >= 0 && Chance(rng, 0.7)) return "user-" + std::to_string(owner);
        return Pick<std::string>(rng, {"user-0", "bot", "", kInvalidUtf8});
    }

    static std::string SubvFrame(const std::string& payload, long length_adjust = 0) {
        std::string frame = "subv";
        // The frame is the tag "subv", four length bytes with the highest first, then the payload.
        // A payload of 258 bytes gets 00 00 01 02. length_adjust falsifies the length without
        // touching the payload: with 1, the header promises one byte more than follows.
        const auto length =
            static_cast<std::uint32_t>(static_cast<long>(payload.size()) + length_adjust);
        for (int shift = 24; shift >= 0; shift -= 8) {
            frame.push_back(static_cast<char>((length >> shift) & 0xff));
        }
        return frame + payload;
    }

    void RunRoomAction(const std::string& what, Rng& rng) {
        if (what == "room:subtitle_messages") {
            // `user` and `texts` are declared outside the loop because the messages hold bare
            // pointers to them until the injection returns.
            const std::string user = SubtitleUser(rng);
            const std::string texts[3] = {
                Pick<std::string>(rng, {"hello", "你好", "", kInvalidUtf8, "a\"b\\c\n"}),
                std::string(static_cast<std::size_t>(Between(rng, 1, 2000)), 'w'), "more"};
            bytertc::SubtitleMessage messages[3];
            const int count = Between(rng, 1, 3);
            for (int i = 0; i < count; ++i) {
                messages[i].user_id = Chance(rng, 0.05) ? nullptr : user.c_str();
                messages[i].text = Chance(rng, 0.05) ? nullptr : texts[i].c_str();
                messages[i].definite = Chance(rng, 0.5);
            }
            rtcsim::InjectSubtitleMessages(messages, count);
        } else if (what == "room:subv_valid") {
            Json::Value item(Json::objectValue);
            item["definite"] = Chance(rng, 0.5);
            item["text"] = Pick<std::string>(rng, {"what is the boss weak to", "谢谢", "x"});
            item["userId"] = SubtitleUser(rng);
            item["roundId"] = Between(rng, 0, 5);
            item["sequence"] = Between(rng, 0, 100);
            item["paragraph"] = Chance(rng, 0.5);
            item["language"] = "zh";
            Json::Value root(Json::objectValue);
            root["type"] = "subtitle";
            // Appending to a null value turns it into an array, so "data" becomes a list with one
            // item.
            root["data"].append(item);
            const std::string frame =
                SubvFrame(Json::writeString(Json::StreamWriterBuilder(), root));
            // Passes pointer and size, because the length bytes of a frame usually contain zeros
            // and would end a C string.
            rtcsim::InjectBinaryMessage("bot", frame.data(), frame.size());
        } else if (what == "room:subv_malformed") {
            const std::string user = SubtitleUser(rng);
            // The last payload is built with an explicit length, as its zero bytes would otherwise
            // make it an empty string.
            const std::string payload = Pick<std::string>(
                rng, {"{\"data\":", "{\"data\":[1,\"x\",null,{\"text\":5}]}", "[]",
                      "{\"data\":[{\"text\":\"" + std::string(kInvalidUtf8) +
                          "\",\"definite\":true,\"userId\":\"" + user + "\"}]}",
                      "{\"data\":[{\"text\":\"t\",\"roundId\":1e400,\"userId\":\"" + user + "\"}]}",
                      std::string("\0\0\0", 3)});
            std::string frame;
            switch (Between(rng, 0, 4)) {
                case 0:
                    frame = SubvFrame(payload, 1);  // length past the end
                    break;
                case 1:
                    // The length is one too small, so the payload's last byte lies outside the
                    // announced part.
                    frame = SubvFrame(payload, -1);
                    break;
                case 2:
                    // Replaces the tag and keeps the length and the payload correct, so the tag
                    // alone is what makes the frame foreign.
                    frame = "subx" + SubvFrame(payload).substr(4);
                    break;
                case 3:
                    // Six bytes are the tag and half of the length field.
                    frame = SubvFrame(payload).substr(0, 6);  // a truncated header
                    break;
                default:
                    // Here the framing is correct and only the payload is bad, so the error must
                    // be dealt with after the header has been accepted.
                    frame = SubvFrame(payload);
            }
            rtcsim::InjectBinaryMessage(Chance(rng, 0.1) ? nullptr : "bot", frame.data(),
                                        frame.size());
        } else if (what == "room:subv_deep") {
            const std::string payload =
                Chance(rng, 0.5) ? "{\"data\":" + DeepArrays(2048, true) + "}" : DeepObjects(1200);
            const std::string frame = SubvFrame(payload);
            rtcsim::InjectBinaryMessage("bot", frame.data(), frame.size());
        } else if (what == "room:subv_huge") {
            const std::string payload = "{\"data\":[{\"definite\":false,\"text\":\"" +
                                        std::string(256 * 1024, 'h') + "\",\"userId\":\"" +
                                        SubtitleUser(rng) + "\"}]}";
            const std::string frame = SubvFrame(payload);
            rtcsim::InjectBinaryMessage("bot", frame.data(), frame.size());
        } else if (what == "room:remote_audio") {
            // Audio is taken only while someone plays it, and the loop goes on feeding regardless,
            // so the backlog is dropped once it exceeds 2 MiB.
            if (rtcsim::PendingRemoteAudioBytes() > 2 * 1024 * 1024) rtcsim::ClearRemoteAudio();
            const int ms = Between(rng, 50, 600);
            // 48 samples per millisecond, which is one channel at 48 kHz: 600 ms make 28,800
            // samples or 57,600 bytes. The content is either silence or a 330 Hz tone.
            std::vector<std::int16_t> pcm(static_cast<std::size_t>(48 * ms));
            const bool silent = Chance(rng, 0.3);
            for (std::size_t i = 0; i < pcm.size(); ++i) {
                pcm[i] = silent ? 0
                                : static_cast<std::int16_t>(6000 * std::sin(2 * 3.14159265 * 330.0 *
                                                                            static_cast<double>(i) /
                                                                            48000.0));
            }
            rtcsim::FeedRemoteAudio(pcm.data(), pcm.size() * sizeof(std::int16_t));
        } else if (what == "room:user_events") {
            const std::string user = Pick<std::string>(rng, {"bot", "user-0", "", kInvalidUtf8});
            switch (Between(rng, 0, 3)) {
                case 0:
                    rtcsim::InjectUserJoined(user.c_str());
                    break;
                case 1:
                    rtcsim::InjectUserLeft(user.c_str(), bytertc::UserOfflineReason::Quit);
                    break;
                case 2:
                    rtcsim::InjectUserAudio(user.c_str(), Chance(rng, 0.5));
                    break;
                default:
                    rtcsim::InjectRoomState("room-x", user.c_str(), Between(rng, -1, 3),
                                            Chance(rng, 0.5) ? nullptr : "{}");
            }
        } else if (what == "room:engine_events") {
            switch (Between(rng, 0, 2)) {
                case 0:
                    rtcsim::InjectEngineError(Between(rng, -1000, 1000));
                    break;
                case 1:
                    rtcsim::InjectConnectionState(
                        static_cast<bytertc::ConnectionState>(Between(rng, 1, 6)));
                    break;
                default:
                    rtcsim::InjectSubtitleState(
                        static_cast<bytertc::SubtitleState>(Between(rng, 0, 2)),
                        static_cast<bytertc::SubtitleErrorCode>(Between(rng, 0, 3)),
                        Chance(rng, 0.3) ? nullptr : kInvalidUtf8);
            }
        }
    }

    // The assistant owning the RTC engine, Closed for the settle period with no wake meanwhile,
    // must have left its room and stopped capturing. A wake, or any state change, restarts the
    // period, so the asynchronous start of a session that was asked for does not count.
    void ClosedRoomCheckLoop() {
        Watchdog::Activity& activity = watchdog_.Register("closed-room check");
        auto phase_end = Clock::now() + kBusyPhase;
        while (Running()) {
            std::this_thread::sleep_for(100ms);
            if (Clock::now() > phase_end) {
                // Busy and quiet phases alternate, beginning with a busy one. The time is stored
                // before the flag, so a thread that sees the new quiet phase also sees when it
                // began.
                const bool quiet = !g_quiet.load();
                g_quiet_since_ns.store(NowNs());
                g_quiet.store(quiet);
                phase_end = Clock::now() + (quiet ? kQuietPhase : kBusyPhase);
                g_trail.Add(quiet ? "quiet phase" : "busy phase");
            }
            const int owner = g_rtc_owner.load();
            if (owner < 0) continue;
            Slot& slot = slots_[static_cast<std::size_t>(owner)];
            // Holding the lock shared keeps the assistant alive during the check. It is only
            // tried, and the pass is skipped on failure: the next one comes 100 ms later.
            if (slot.retiring.load() || !slot.use.try_lock_shared()) continue;
            // The owner is read again under the lock, because the engine may have passed to
            // another assistant, whose room would then be blamed on this one.
            if (slot.helper && !slot.retiring.load() && g_rtc_owner.load() == owner) {
                Busy busy(activity, "closed-room check");
                CheckClosedRoom(slot);
            }
            slot.use.unlock_shared();
        }
        g_quiet.store(false);
    }

    void CheckClosedRoom(Slot& slot) {
        const std::int64_t now = NowNs();
        // The latest of the first sighting as Closed, the last wake and the last state change. If
        // it was seen Closed at 1.0 s and a wake was stamped at 2.5 s, the room must be gone from
        // 5.5 s on.
        const auto quiet_since = [&] {
            return std::max({slot.closed_since_ns.load(), slot.last_wake_ns.load(),
                             slot.last_state_change_ns.load()});
        };
        // State 0 is Closed. In any other state, or with a wake executing, the period starts over
        // from the next sighting.
        if (slot.helper->GetState() != 0 || slot.wakes_in_flight.load() != 0) {
            slot.closed_since_ns.store(0);
            return;
        }
        // The first sighting only starts the period. Afterwards the stamp stays in place, so an
        // assistant that remains Closed is checked again on each pass.
        if (slot.closed_since_ns.load() == 0) {
            slot.closed_since_ns.store(now);
            return;
        }
        const std::int64_t since = quiet_since();
        if (std::chrono::nanoseconds(now - since) < kClosedSettle) return;
        // Observes the whole process, not one assistant, which is why only the owner of the engine
        // can be held to the result.
        const rtcsim::Observed observed = rtcsim::Observe();
        // Still quiet after the observation: nothing could have started a session meanwhile.
        if (slot.helper->GetState() != 0 || slot.wakes_in_flight.load() != 0 ||
            quiet_since() != since) {
            return;
        }
        counters_.closed_checks.fetch_add(1);
        if (observed.joined || observed.audio_capturing) {
            Fail("assistant a" + std::to_string(slot.index) + "#" +
                 std::to_string(slot.generation->number) + " (RTC owner) has been Closed for " +
                 std::to_string((now - since) / 1000000) +
                 " ms with no wake, yet the room is joined=" + std::to_string(observed.joined) +
                 ", microphone capturing=" + std::to_string(observed.audio_capturing));
        }
    }

    void Summary(const rtcsim::Observed& observed) {
        std::printf("host_chaos: seed %llu, %d s, %d assistants, %d host threads\n",
                    static_cast<unsigned long long>(g_seed), options_.seconds, options_.assistants,
                    options_.host_threads);
        // Adds up what the creating and host threads ran; re-entered operations appear separately
        // as reentries. Operations that returned early, such as a wake in a quiet phase, are
        // included.
        long total = 0;
        {
            std::lock_guard lock(counters_.mutex);
            for (const auto& [name, count] : counters_.ops) {
                std::printf("host_chaos:   %-30s %ld\n", name.c_str(), count);
                total += count;
            }
        }
        std::printf(
            "host_chaos: operations=%ld callbacks=%ld reentries=%ld answers=%ld asr=%ld "
            "voice_errors=%ld room_events=%ld destroys=%ld max_destroy=%lld ms "
            "closed_room_checks=%ld rooms_created=%d joins=%d max_send_query=%lld ms\n",
            total, counters_.callbacks.load(), counters_.reentries.load(), counters_.answers.load(),
            counters_.asr.load(), counters_.voice_errors.load(), counters_.room_events.load(),
            counters_.destroys.load(), static_cast<long long>(counters_.max_destroy_ms.load()),
            counters_.closed_checks.load(), observed.rooms_created, observed.joins,
            static_cast<long long>(counters_.max_send_query_ms.load()));
        std::printf("host_chaos: PASS\n");
        std::fflush(stdout);
    }

    const Options options_;
    // Declared before the services and so destroyed after them: its deadline also covers stopping
    // the services and releasing the parked lookups.
    Watchdog watchdog_;
    Clock::time_point end_;
    TestPki pki_;
    // Depends on pki_ being declared above it, because members are initialised in the order of
    // declaration.
    ScopedEnv trust_{"TALVEN_CA_FILE", pki_.File("ca.pem")};
    ScopedEnv backend_{"TALVEN_AUDIO_BACKEND", "virtual"};
    ScopedEnv format_{"TALVEN_VIRTUAL_AUDIO_FORMAT", "48000:1:s16"};
    // Optional because the services start in Run, where their error output can be redirected and a
    // failure reported, and not during construction.
    std::optional<DevService> model_;
    std::optional<DevService> speech_;
    std::optional<DevService> stop_endpoint_;
    std::optional<ScopedEnv> tts_host_;
    // Must stay above silent_tls_, which is constructed with this port.
    const int silent_tls_port_ = ClosedLoopbackPort();
    SilentLoopbackListener silent_tls_{silent_tls_port_};
    // The resolver stand-in; released at the end, when the parked lookups find "LOCALHOST" in the
    // hosts file and nobody waiting for them.
    talven::test_point::ParkAt stalled_dns_{"net.resolve:LOCALHOST", 1 << 30};
    Services services_;
    Counters counters_;
    // Declared before generations_, so the slots outlive the generations that point to them.
    std::vector<Slot> slots_;
    std::mutex generations_mutex_;
    std::vector<std::unique_ptr<Generation>> generations_;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    bool seeded = false;
    // The environment is read first and the flags afterwards, so a flag wins. `seeded` is kept
    // separately because 0 is a seed like any other.
    if (const char* seed = std::getenv("TALVEN_CHAOS_SEED"); seed && *seed) {
        options.seed = std::strtoull(seed, nullptr, 10);
        seeded = true;
    }
    if (const char* seconds = std::getenv("TALVEN_CHAOS_SECONDS"); seconds && *seconds) {
        options.seconds = std::atoi(seconds);
    }
    // Reads flag and value in pairs. A flag left without a value is not looked at here but is
    // caught by the parity test below: "--seed 5 --seconds" has three arguments.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--seed") {
            options.seed = std::strtoull(value, nullptr, 10);
            seeded = true;
        } else if (flag == "--seconds") {
            options.seconds = std::atoi(value);
        } else if (flag == "--assistants") {
            options.assistants = std::atoi(value);
        } else if (flag == "--host-threads") {
            options.host_threads = std::atoi(value);
        } else {
            std::fprintf(stderr, "host_chaos: unknown argument %s\n", flag.c_str());
            return std::nullopt;
        }
    }
    if ((argc - 1) % 2 != 0) {
        std::fprintf(stderr, "host_chaos: every option takes a value\n");
        return std::nullopt;
    }
    // atoi gives 0 for text that is no number, so such a value for --seconds or --assistants is
    // refused here. No host threads at all is allowed; the creating threads, callbacks and room
    // events then do the driving alone.
    if (options.seconds <= 0 || options.assistants <= 0 || options.host_threads < 0) {
        std::fprintf(stderr, "host_chaos: bad --seconds, --assistants or --host-threads\n");
        return std::nullopt;
    }
    // Joins two 32-bit draws into one 64-bit seed. main prints it, so a run without a given seed
    // can still be repeated.
    if (!seeded)
        options.seed = std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32);
    return options;
}

void LoadDisabled() {
    if (const char* extra = std::getenv("TALVEN_CHAOS_DISABLE")) {
        std::stringstream list(extra);
        std::string name;
        // Empty entries are dropped, so "a,,b" gives two names. Blanks are kept: in "a, b" the
        // second name starts with a space and matches no operation.
        while (std::getline(list, name, ',')) {
            if (!name.empty()) g_disabled.insert(name);
        }
    }
}

}  // namespace
}  // namespace talven::testing

int main(int argc, char** argv) {
    using namespace talven::testing;
    const std::optional<Options> options = ParseOptions(argc, argv);
    if (!options) return 2;
    g_seed = options->seed;
    // Must come before the harness, because PickOperation builds its lists once and reads the
    // disabled names while doing so.
    LoadDisabled();
    // A redirected stdout is normally buffered in full. Line buffering gets the seed out at once,
    // so it is not lost when the process dies without flushing.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("host_chaos: seed %llu (replay: --seed %llu or TALVEN_CHAOS_SEED), %d s\n",
                static_cast<unsigned long long>(g_seed), static_cast<unsigned long long>(g_seed),
                options->seconds);
    std::string disabled;
    for (const std::string& name : g_disabled) disabled += " " + name;
    std::printf("host_chaos: disabled:%s\n", disabled.empty() ? " none" : disabled.c_str());
    std::set_terminate([] {
        std::string what = "unknown";
        // Null when terminate was called with no exception in flight, for example by destroying a
        // joinable thread. Rethrowing is the way to get at the message of an exception held only
        // by pointer.
        if (const std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
            }
        }
        std::fprintf(stderr, "host_chaos: std::terminate, exception: %s\n", what.c_str());
        PrintSeedOnDeath();
        // Selects the threads whose stack shows a throw or the terminate call, which is where the
        // failure began.
        PrintStacks("__cxa_throw|terminate");
        std::abort();
    });
#ifdef TALVEN_CHAOS_SANITIZED
    // The sanitizer runtime reports crashes itself; this only adds the seed.
    __sanitizer_set_death_callback(&PrintSeedOnDeath);
#else
    // SIGABRT is included, so the abort at the end of the terminate handler passes through
    // OnFatalSignal as well, as does a failed assert.
    for (int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(number, OnFatalSignal);
#endif
    Harness harness(*options);
    // The result is computed first, then the harness is destroyed: lookups are released, services
    // stopped and the watchdog joined before main returns.
    return harness.Run();
}
