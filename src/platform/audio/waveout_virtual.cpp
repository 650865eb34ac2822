// WaveOut on the virtual device: written buffers play at the pace of the steady clock.
#include "platform/audio/virtual_audio_state.h"
#include "platform/audio/waveout.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <thread>

namespace talven::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Simulates an output device by letting time consume a queue of caller-owned buffers. Write queues
// a header, and the device thread wakes periodically, works out from the steady clock how many
// frames are due, takes that many bytes from the front of the queue and marks each exhausted
// header done. Consumed samples go to the shared state as 16-bit values while its capture flag is
// set. A header must be prepared before Write and can be unprepared only once it has left the
// queue.
class VirtualWaveOut final : public WaveOutDevice {
  public:
    VirtualWaveOut(VirtualAudio::State& system, const WaveFormatEx& format, double pace)
        : system_(system), format_(format), pace_(pace), thread_([this] { Run(); }) {}

    ~VirtualWaveOut() override {
        Reset();
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Counts a header once: preparing it again returns early, so waveout_prepared stays balanced
    // with the single decrement in Unprepare.
    MmResult Prepare(WaveHeader* header) override {
        if (header == nullptr || header->data == nullptr) return kMmSysErrInvalParam;
        if ((header->flags.load() & kWhdrPrepared) != 0) return kMmSysErrNoError;
        header->flags.fetch_or(kWhdrPrepared);
        std::lock_guard lock(system_.mutex);
        ++system_.waveout_prepared;
        return kMmSysErrNoError;
    }

    MmResult Write(WaveHeader* header) override {
        if (header == nullptr) return kMmSysErrInvalParam;
        std::lock_guard lock(mutex_);
        if (closed_) return kMmSysErrInvalHandle;
        const std::uint32_t flags = header->flags.load();
        if ((flags & kWhdrPrepared) == 0) return kWavErrUnprepared;
        if ((flags & kWhdrInQueue) != 0) return kWavErrStillPlaying;
        // Without this restart, idle time would count as due and a new buffer would be swallowed
        // at the next tick. Write does not wake the thread, which finds the header at its next
        // period.
        if (queue_.empty()) {
            // The device was idle: its clock starts again from now.
            origin_ = Clock::now();
            consumed_at_origin_ = consumed_;
        }
        // A replayed header goes from 0x03 (prepared, done) to 0x12 (prepared, in queue), so a
        // poller cannot see the previous completion.
        header->flags.store((flags & ~kWhdrDone) | kWhdrInQueue);
        queue_.push_back(header);
        return kMmSysErrNoError;
    }

    MmResult Unprepare(WaveHeader* header) override {
        if (header == nullptr) return kMmSysErrInvalParam;
        const std::uint32_t flags = header->flags.load();
        if ((flags & kWhdrInQueue) != 0) return kWavErrStillPlaying;
        if ((flags & kWhdrPrepared) == 0) return kMmSysErrNoError;
        header->flags.fetch_and(~kWhdrPrepared);
        std::lock_guard lock(system_.mutex);
        --system_.waveout_prepared;
        return kMmSysErrNoError;
    }

    MmResult Reset() override {
        // The thread reads buffers only under this lock, so once Reset returns it touches none of
        // the dropped headers.
        std::lock_guard lock(mutex_);
        for (WaveHeader* header : queue_) {
            header->flags.store((header->flags.load() | kWhdrDone) & ~kWhdrInQueue);
        }
        queue_.clear();
        offset_ = 0;
        return kMmSysErrNoError;
    }

    MmResult Close() override {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) return kWavErrStillPlaying;
        closed_ = true;
        return kMmSysErrNoError;
    }

  private:
    void Run() {
        std::vector<std::int16_t> played;
        std::unique_lock lock(mutex_);
        while (!closing_) {
            // The tick is 10 ms at pace 1 and 2.5 ms at pace 4, but never below 1 ms, which pace
            // 20 would otherwise reach.
            const double period_ms = std::max(1.0, 10.0 / pace_);
            wake_.wait_for(lock, std::chrono::duration<double, std::milli>(period_ms),
                           [this] { return closing_; });
            if (closing_ || queue_.empty()) continue;
            const double elapsed = std::chrono::duration<double>(Clock::now() - origin_).count();
            // Measured from the origin rather than the previous tick, so late wakeups and rounding
            // do not accumulate. At 48000 Hz and pace 1, 10 ms after the origin makes 480 frames
            // due, or 1920 bytes with a block_align of 4.
            const std::uint64_t due =
                consumed_at_origin_ +
                static_cast<std::uint64_t>(elapsed * format_.samples_per_sec * pace_);
            if (due <= consumed_) continue;
            std::size_t bytes = static_cast<std::size_t>(due - consumed_) * format_.block_align;
            // Advances by the full amount even if the queue runs dry below; the excess is
            // discarded, and the next Write takes this value as its new baseline.
            consumed_ = due;
            played.clear();
            while (bytes > 0 && !queue_.empty()) {
                WaveHeader* header = queue_.front();
                const std::size_t take =
                    std::min<std::size_t>(bytes, header->buffer_length - offset_);
                Capture(header->data + offset_, take, &played);
                offset_ += take;
                bytes -= take;
                if (offset_ >= header->buffer_length) {
                    // Once this flag is visible the owner may free the header, so it is not
                    // dereferenced afterwards; its samples are already copied.
                    header->flags.store((header->flags.load() | kWhdrDone) & ~kWhdrInQueue);
                    queue_.pop_front();
                    offset_ = 0;
                }
            }
            if (played.empty()) continue;
            // Released first so that the two mutexes are never held together, and writers are not
            // blocked while the samples are appended.
            lock.unlock();
            {
                std::lock_guard system_lock(system_.mutex);
                if (system_.capture) {
                    system_.waveout_played.insert(system_.waveout_played.end(), played.begin(),
                                                  played.end());
                }
            }
            lock.lock();
        }
    }

    void Capture(const char* data, std::size_t bytes, std::vector<std::int16_t>* out) const {
        if (format_.bits_per_sample == 8) {
            for (std::size_t i = 0; i < bytes; ++i) {
                // Unsigned 8-bit samples are centred on 128: 0 becomes -32768, 128 becomes 0 and
                // 255 becomes 32512.
                out->push_back(static_cast<std::int16_t>(
                    (static_cast<int>(static_cast<unsigned char>(data[i])) - 128) * 256));
            }
            return;
        }
        for (std::size_t i = 0; i + 1 < bytes; i += 2) {
            std::int16_t sample;
            std::memcpy(&sample, data + i, 2);
            out->push_back(sample);
        }
    }

    VirtualAudio::State& system_;
    const WaveFormatEx format_;
    const double pace_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::deque<WaveHeader*> queue_;
    std::size_t offset_ = 0;  // bytes of the front header already played
    bool closed_ = false;
    bool closing_ = false;
    Clock::time_point origin_;
    std::uint64_t consumed_at_origin_ = 0;
    std::uint64_t consumed_ = 0;
    // Declared last because members initialize in declaration order and Run uses the mutex, queue
    // and counters at once.
    std::thread thread_;
};

}  // namespace

MmResult OpenVirtualWaveOut(std::unique_ptr<WaveOutDevice>* device, const WaveFormatEx& format) {
    VirtualAudio::State& system = VirtualAudio::Instance().state();
    double pace;
    {
        std::lock_guard lock(system.mutex);
        if (!system.waveout_available) return kMmSysErrNoDriver;
        // Copied once at opening, so a later change of the system's pace does not affect this
        // device.
        pace = system.pace;
    }
    *device = std::make_unique<VirtualWaveOut>(system, format, pace);
    return kMmSysErrNoError;
}

}  // namespace talven::platform
