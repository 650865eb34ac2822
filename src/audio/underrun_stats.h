// Counts the gaps the sound output produced: endpoint underruns (the device found its buffer
// empty right after audio had been written, so it played zeros inside sound) and queue
// starvations (the renderer had to write zeros in the middle of a stretch of audio because
// nothing was queued yet). Each renderer keeps its own figures and adds them to the process
// totals.
#pragma once

#include <atomic>
#include <cstdint>

namespace talven {

struct UnderrunFigures {
    std::uint64_t endpoint_underruns = 0;
    std::uint64_t endpoint_gap_us = 0;  // estimated time the device played without data
    std::uint64_t starvations = 0;
    std::uint64_t starved_us = 0;  // zeros written inside a stretch of audio
    int buffer_ms = 0;             // endpoint buffer of the latest renderer
    int jitter_ms = 0;             // start threshold of a new stretch of the latest renderer
};

class UnderrunStats {
  public:
    void AddEndpointUnderrun(std::uint64_t gap_us) {
        endpoint_underruns_.fetch_add(1);
        endpoint_gap_us_.fetch_add(gap_us);
    }
    void AddStarvation(std::uint64_t starved_us) {
        starvations_.fetch_add(1);
        starved_us_.fetch_add(starved_us);
    }
    void SetBufferMs(int ms) { buffer_ms_.store(ms); }
    void SetJitterMs(int ms) { jitter_ms_.store(ms); }

    UnderrunFigures Figures() const {
        UnderrunFigures f;
        f.endpoint_underruns = endpoint_underruns_.load();
        f.endpoint_gap_us = endpoint_gap_us_.load();
        f.starvations = starvations_.load();
        f.starved_us = starved_us_.load();
        f.buffer_ms = buffer_ms_.load();
        f.jitter_ms = jitter_ms_.load();
        return f;
    }

    // Every renderer of the process.
    static UnderrunStats& Process() {
        static UnderrunStats totals;
        return totals;
    }

  private:
    std::atomic<std::uint64_t> endpoint_underruns_{0};
    std::atomic<std::uint64_t> endpoint_gap_us_{0};
    std::atomic<std::uint64_t> starvations_{0};
    std::atomic<std::uint64_t> starved_us_{0};
    std::atomic<int> buffer_ms_{0};
    std::atomic<int> jitter_ms_{0};
};

}  // namespace talven
