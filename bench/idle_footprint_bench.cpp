// Memory and threads of a fully initialised, idle assistant: model, speech and RTC initialised
// and connected to the loopback services, woken into its room (pull thread running), audio on a
// private PulseAudio daemon, then left idle. The reference is this same process just before the
// assistant was created (the peers' reader threads are already there, and are subtracted from
// the thread count).
//
//   talven_idle_footprint_bench [--out DIR] [idle_seconds=2]
#include "assistant_rig.h"
#include "audio_support.h"
#include "bench_output.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

constexpr double kTargetRssMb = 15.0;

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

    rig.Create();
    if (!rig.InitializeRTC() || !rig.InitializeLLM() || !rig.InitializeTTS() ||
        !rig.WakeIntoRoom()) {
        std::fprintf(stderr, "idle footprint: the assistant did not come up\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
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
    out.Write({"idle assistant RSS added",
               (rss_kb - rss_before_kb) / 1024.0,
               "MB",
               "",
               {},
               "",
               std::nullopt});
    out.Write({"idle assistant threads", static_cast<double>(threads - threads_before), "threads",
               reference, static_cast<double>(threads_before), "", std::nullopt});
    return 0;
}
