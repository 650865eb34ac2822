// Memory, threads and idle cost of a fully initialised, idle assistant: model, speech and RTC
// initialised and connected to the loopback services, woken into its room (pull thread running),
// audio on a private PulseAudio daemon, then left idle. The reference is this same process just
// before the assistant was created (the peers' reader threads are already there, and are
// subtracted from the thread count). The idle cost counts only the threads the assistant
// started: CPU time and context switches over the idle window, per thread on stderr.
//
//   talven_idle_footprint_bench [--out DIR] [idle_seconds=2]
#include "assistant_rig.h"
#include "audio_support.h"
#include "bench_output.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>

namespace {

constexpr double kTargetRssMb = 15.0;
constexpr double kTargetIdleCpuPercent = 1.0;

struct ThreadActivity {
    std::string name;
    double cpu_seconds = 0;
    long switches = 0;  // voluntary and involuntary
};

std::set<int> ThreadIds() {
    std::set<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] != '.') ids.insert(std::atoi(entry->d_name));
        }
        closedir(dir);
    }
    return ids;
}

// Every thread of the process but those in `excluded`.
std::map<int, ThreadActivity> SampleThreads(const std::set<int>& excluded) {
    std::map<int, ThreadActivity> out;
    for (int id : ThreadIds()) {
        if (excluded.count(id) != 0) continue;
        const std::string dir = "/proc/self/task/" + std::to_string(id);
        const auto stat = talven::bench::ReadProcStat(dir + "/stat");
        if (!stat) continue;
        ThreadActivity activity;
        activity.name = stat->name;
        activity.cpu_seconds = stat->cpu_seconds;
        std::ifstream status(dir + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                activity.switches += std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
            }
        }
        out[id] = activity;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    using talven::bench::ProcStatusField;
    const long rss_at_entry_kb = ProcStatusField("VmRSS");
    talven::bench::BenchOutput out(argc, argv);
    const double idle_seconds = argc > 1 ? std::atof(argv[1]) : 2.0;

    talven::testing::PulseServer pulse;
    if (!pulse.Ok()) {
        std::fprintf(stderr, "idle footprint: no PulseAudio daemon could be started\n");
        return 1;
    }
    pulse.UseInThisProcess();
    talven::bench::AssistantRig rig("pulse");
    if (!rig.PeersOk()) {
        std::fprintf(stderr, "idle footprint: the loopback peers did not start\n");
        return 1;
    }
    const long rss_before_kb = ProcStatusField("VmRSS");
    const long threads_before = ProcStatusField("Threads");
    const std::set<int> peer_threads = ThreadIds();

    rig.Create();
    if (!rig.InitializeRTC() || !rig.InitializeLLM() || !rig.InitializeTTS() ||
        !rig.WakeIntoRoom()) {
        std::fprintf(stderr, "idle footprint: the assistant did not come up\n");
        return 1;
    }
    // Settled first: the connections' opening exchanges and the output's first half second of
    // silence before it sleeps are not idle cost.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const std::map<int, ThreadActivity> start = SampleThreads(peer_threads);
    const auto window_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    const std::map<int, ThreadActivity> end = SampleThreads(peer_threads);
    const double window =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - window_start).count();
    double cpu_seconds = 0;
    long switches = 0;
    for (const auto& [id, now] : end) {
        const auto before = start.find(id);
        const double cpu =
            now.cpu_seconds - (before != start.end() ? before->second.cpu_seconds : 0);
        const long thread_switches =
            now.switches - (before != start.end() ? before->second.switches : 0);
        cpu_seconds += cpu;
        switches += thread_switches;
        std::fprintf(stderr, "idle thread %-16s %7.1f switches/s %6.2f %% cpu\n", now.name.c_str(),
                     thread_switches / window, cpu / window * 100.0);
    }
    const long rss_kb = ProcStatusField("VmRSS");
    const long threads = ProcStatusField("Threads");
    const bool still_open = rig.helper().GetState() != talven::kClosed;
    rig.Destroy();
    if (rss_kb < 0 || threads < 0 || !still_open) {
        std::fprintf(stderr, "idle footprint: could not read /proc/self/status\n");
        return 1;
    }

    const std::string reference = "same process before the assistant";
    const double rss_mb = rss_kb / 1024.0;
    out.Write({"idle assistant process RSS", rss_mb, "MB", reference, rss_before_kb / 1024.0,
               "<= 15 MB", rss_mb <= kTargetRssMb});
    out.Write({"  process RSS at main entry (linked libraries)",
               rss_at_entry_kb / 1024.0,
               "MB",
               "",
               {},
               "",
               std::nullopt});
    // libwebsockets keeps two tables per connection context with an entry for every file
    // descriptor the process may open, zeroed (8 bytes each): 320 KB per context at 20000.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    out.Write({"  open-file limit (sizes libwebsockets' descriptor tables)",
               static_cast<double>(files.rlim_cur),
               "files",
               "",
               {},
               "",
               std::nullopt});
    out.Write({"idle assistant RSS added",
               (rss_kb - rss_before_kb) / 1024.0,
               "MB",
               "",
               {},
               "",
               std::nullopt});
    out.Write({"idle assistant threads", static_cast<double>(threads - threads_before), "threads",
               reference, static_cast<double>(threads_before), "", std::nullopt});
    const double cpu_percent = cpu_seconds / window * 100.0;
    out.Write({"idle assistant CPU in its room",
               cpu_percent,
               "% of a core",
               "",
               {},
               "<= 1 %",
               cpu_percent <= kTargetIdleCpuPercent});
    out.Write({"idle assistant context switches",
               switches / window,
               "per second",
               "",
               {},
               "",
               std::nullopt});
    return 0;
}
