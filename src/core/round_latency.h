// Latency figures of the latest conversation round: from the query being sent to the first piece
// of the answer, to the first audio frame played, and to the round being over. Any thread may
// record or read; every call takes one short lock.
#pragma once

#include <cstdint>
#include <mutex>

namespace talven {

struct RoundLatency {
    std::int64_t first_token_ms = -1;  // -1: not measured
    std::int64_t first_audio_ms = -1;  // -1: no audio yet
    std::int64_t round_ms = -1;        // -1: the round is still running
    std::uint64_t round = 0;           // 0: no round yet
};

class RoundLatencyRecorder {
  public:
    // A query for a new round was sent at sent_ns (steady clock); the figures start over.
    void StartRound(std::int64_t sent_ns);
    // Each records only the first event of a running round; events outside a round are ignored.
    void FirstToken(std::int64_t now_ns);
    void FirstAudio(std::int64_t now_ns);
    void EndRound(std::int64_t now_ns);

    RoundLatency Latest() const;

  private:
    mutable std::mutex mutex_;
    RoundLatency latest_;
    std::int64_t sent_ns_ = 0;
    bool running_ = false;
};

}  // namespace talven
