// Decodes local MP3 files into 16-bit PCM on one worker thread, one file at a time, in the order
// they were queued.
//
// Threads
// - Start, Stop and DecodeAsync: any of the owner's threads. Stop is synchronous: it returns once
//   every job queued before it has been decoded and its callback has run.
// - Callbacks run on the decoder thread, one at a time. A callback may take its time (it only
//   delays later jobs) but must not call Stop or destroy the decoder.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talven {

// ok == false comes with empty pcm; pcm is interleaved signed 16-bit little-endian samples at the
// requested rate and channel count.
using Mp3DecodeCallback = std::function<void(bool ok, const std::vector<char>& pcm)>;

class Mp3Decoder {
  public:
    Mp3Decoder();
    ~Mp3Decoder();  // runs Stop
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    // Starts the decoder thread and waits for its set-up; true when decoding is possible.
    // A second Start while running changes nothing. The decoder can start again after Stop.
    bool Start();
    // Queues a job; false (and no callback, ever) when not started or for bad arguments:
    // an empty path, sample_rate <= 0, channels other than 1 or 2.
    bool DecodeAsync(const std::u16string& path, int sample_rate, int channels,
                     Mp3DecodeCallback callback);
    // Finishes the queued jobs, then ends the thread.
    void Stop();

  private:
    struct Job {
        std::u16string path;
        std::int32_t sample_rate;
        std::int32_t channels;
        Mp3DecodeCallback callback;
    };

    void Run();
    bool DecodeFile(const Job& job, std::vector<char>& pcm);

    std::thread thread_;
    std::mutex job_mutex_;
    std::condition_variable job_cv_;
    std::deque<Job> jobs_;
    std::atomic<bool> running_{false};
    std::mutex init_mutex_;
    std::condition_variable init_cv_;
    bool init_done_ = false;
    bool init_ok_ = false;
};

}  // namespace talven
