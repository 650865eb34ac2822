// Pacing of the assistant's RTC audio pull thread against the RTC stand-in during a voice
// session: the spread of the periods between pulls (rtcsim::PullTimes) around 10 ms, and the CPU
// time of that one thread. Next to it, at the same time, a bare loop that only sleeps to the same
// absolute 10 ms deadlines: what the scheduler gives any thread here.
//
//   talven_rtc_pull_bench [--out DIR] [seconds=8]
#include "assistant_rig.h"
#include "bench_output.h"

#include <pthread.h>
#include <rtcsim/control.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using talven::bench::Percentile;

constexpr double kPeriodMs = 10.0;
// Compared with the 99th percentile of the pull thread's period errors, so about one period in a
// hundred may miss by more without failing the bench.
constexpr double kTargetJitterMs = 1.0;
constexpr double kTargetCorePercent = 0.5;

// Reads the thread's own CPU clock, which another thread may do while it runs. The value is a
// running total, so callers subtract two readings, and the handle must belong to a thread not yet
// joined. Returns -1 when the clock cannot be read.
double ThreadCpuSeconds(pthread_t thread) {
    clockid_t id;
    timespec ts{};
    if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// |period - 10 ms| of consecutive times, in ms.
std::vector<double> PeriodErrors(const std::vector<Clock::time_point>& times) {
    std::vector<double> errors;
    // N times give N-1 errors, and fewer than two give none. Times of 0, 10.3 and 20 ms have
    // periods of 10.3 and 9.7, so one late wake-up counts as two errors of 0.3.
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double period =
            std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count();
        errors.push_back(std::abs(period - kPeriodMs));
    }
    return errors;
}

// Sleeps to absolute 10 ms deadlines until `stop`, noting each wake-up.
void BareLoop(const std::atomic<bool>& stop, std::vector<Clock::time_point>& wakes,
              double& cpu_seconds) {
    // Both readings are taken on this thread itself, because its CPU clock is gone once it has
    // ended and been joined.
    const double cpu_before = ThreadCpuSeconds(pthread_self());
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!stop.load()) {
        wakes.push_back(Clock::now());
        // Each deadline is derived from the previous one, not from the time of waking, so a late
        // wake-up does not push back those that follow and the loop cannot drift.
        next.tv_nsec += 10'000'000;
        // Carries into the seconds: 995,000,000 + 10,000,000 becomes 5,000,000 and one second
        // more. Without it clock_nanosleep would reject the time with EINVAL and the loop would
        // spin without sleeping.
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        // A signal can end the sleep early. The deadline is absolute, so the same value is simply
        // used again. The error comes as the return value, not in errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
    cpu_seconds = ThreadCpuSeconds(pthread_self()) - cpu_before;
}

}  // namespace

int main(int argc, char** argv) {
    talven::bench::BenchOutput out(argc, argv);
    // A text that is not a number gives 0, and a window that short holds too few pulls to pass the
    // check after the run.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;

    talven::testing::ScopedEnv format("TALVEN_VIRTUAL_AUDIO_FORMAT", "48000:1:s16");
    talven::bench::AssistantRig rig("virtual");
    if (!rig.PeersOk()) {
        std::fprintf(stderr, "rtc pull: the loopback peers did not start\n");
        return 1;
    }
    talven::ai_voice_helper& helper = rig.Create();
    if (!rig.InitializeRTC() || !rig.InitializeLLM() || !rig.InitializeTTS() ||
        !rig.WakeIntoRoom()) {
        std::fprintf(stderr, "rtc pull: the assistant did not join the room\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past the start-up work

    // The handle is good only until the pull thread is joined, so both CPU readings through it
    // come before rig.Destroy().
    const pthread_t pull = helper.pull_thread.native_handle();
    std::atomic<bool> stop{false};
    std::vector<Clock::time_point> bare_wakes;
    double bare_cpu = 0;
    // The loop runs during the same window as the pull thread, so both meet the same load. It
    // fills bare_wakes and bare_cpu without a lock, so they may be read only after the join.
    std::thread bare([&] { BareLoop(stop, bare_wakes, bare_cpu); });
    const double cpu_before = ThreadCpuSeconds(pull);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double pull_cpu = ThreadCpuSeconds(pull) - cpu_before;
    const auto end = Clock::now();
    stop.store(true);
    bare.join();
    std::vector<Clock::time_point> pulls;
    // The recorded pulls also include those from start-up and from after the window; only the ones
    // inside it are judged.
    for (const auto& t : rtcsim::PullTimes()) {
        if (t >= start && t <= end) pulls.push_back(t);
    }
    const bool pulled_on = helper.GetState() != talven::kClosed;
    rig.Destroy();
    // Ten pulls give at least nine periods to judge. A negative cpu_before means the thread's
    // clock could not be read, which would make the CPU figure meaningless.
    if (pulls.size() < 10 || cpu_before < 0 || !pulled_on) {
        std::fprintf(stderr, "rtc pull: %zu pulls in the window\n", pulls.size());
        return 1;
    }

    const double wall = std::chrono::duration<double>(end - start).count();
    const std::vector<double> ours = PeriodErrors(pulls);
    const std::vector<double> bare_errors = PeriodErrors(bare_wakes);
    out.WriteSamples("pull_period_error_ours", "ms", ours);
    out.WriteSamples("pull_period_error_bare_loop", "ms", bare_errors);
    const std::string reference = "bare clock_nanosleep loop";
    const double p99 = Percentile(ours, 0.99);
    out.Write({"RTC pull period jitter p99", p99, "ms", reference, Percentile(bare_errors, 0.99),
               "<= 1 ms", p99 <= kTargetJitterMs});
    out.Write({"RTC pulls per second", static_cast<double>(pulls.size()) / wall, "1/s", reference,
               static_cast<double>(bare_wakes.size()) / wall, "", std::nullopt});
    // Share of one core: 0.02 s of CPU time over a window of 8 s is 0.25 %, within the target of
    // 0.5 %.
    const double percent = 100.0 * pull_cpu / wall;
    out.Write({"RTC pull thread CPU", percent, "% core", reference, 100.0 * bare_cpu / wall,
               "<= 0.5 %", percent <= kTargetCorePercent});
    return 0;
}
