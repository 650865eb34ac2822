// WaveOut on ALSA's default PCM. A writer thread feeds the written buffers to the device in
// order, non-blocking with bounded waits so that Reset and Close never hang on a stuck device,
// and marks each buffer done once the device reports its last frame played.
#include "platform/audio/waveout_alsa.h"

#include "platform/audio/waveout.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace talven::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kLatencyUs = 100000;  // device buffer
constexpr int kWaitMs = 20;
// A device that plays in whole periods (PipeWire's quanta) may hold the last partial period of a
// stream until more comes. A real WaveOut device plays silence after its queue, so once the
// position has stood still this long with buffers still in the device, the writer feeds it
// kPushMs of silence to carry their end through.
constexpr auto kStallTimeout = std::chrono::microseconds(kLatencyUs);
constexpr unsigned kPushMs = 20;

MmResult FromAlsaError(int error) {
    switch (-error) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return kMmSysErrBadDeviceId;
        case EBUSY:
            return kMmSysErrAllocated;
        case EINVAL:
            return kWavErrBadFormat;
        case ENOMEM:
            return kMmSysErrNoMem;
        default:
            return kMmSysErrError;
    }
}

// Silences ALSA's own error printing: failures are reported through result codes.
void QuietAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

class AlsaWaveOut final : public WaveOutDevice {
  public:
    AlsaWaveOut(const AlsaLibrary& alsa, snd_pcm_t* pcm, const WaveFormatEx& format)
        : alsa_(alsa),
          pcm_(pcm),
          format_(format),
          silence_(std::size_t{format.samples_per_sec} * kPushMs / 1000 * format.block_align,
                   format.bits_per_sample == 8 ? '\x80' : '\0'),
          thread_([this] { Run(); }) {}

    ~AlsaWaveOut() override {
        Reset();
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        wake_.notify_all();
        thread_.join();
        alsa_.pcm_close(pcm_);
    }

    MmResult Prepare(WaveHeader* header) override {
        if (header == nullptr || header->data == nullptr) return kMmSysErrInvalParam;
        header->flags.fetch_or(kWhdrPrepared);
        return kMmSysErrNoError;
    }

    MmResult Write(WaveHeader* header) override {
        if (header == nullptr) return kMmSysErrInvalParam;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return kMmSysErrInvalHandle;
            const std::uint32_t flags = header->flags.load();
            if ((flags & kWhdrPrepared) == 0) return kWavErrUnprepared;
            if ((flags & kWhdrInQueue) != 0) return kWavErrStillPlaying;
            header->flags.store((flags & ~kWhdrDone) | kWhdrInQueue);
            to_write_.push_back(header);
        }
        wake_.notify_all();
        return kMmSysErrNoError;
    }

    MmResult Unprepare(WaveHeader* header) override {
        if (header == nullptr) return kMmSysErrInvalParam;
        if ((header->flags.load() & kWhdrInQueue) != 0) return kWavErrStillPlaying;
        header->flags.fetch_and(~kWhdrPrepared);
        return kMmSysErrNoError;
    }

    MmResult Reset() override {
        std::unique_lock lock(mutex_);
        for (WaveHeader* header : to_write_) MarkDone(header);
        for (const Played& entry : in_device_) MarkDone(entry.header);
        to_write_.clear();
        in_device_.clear();
        offset_ = 0;
        drop_ = true;
        wake_.notify_all();
        // The caller frees the buffers next: wait until the device has stopped reading one.
        wake_.wait(lock, [this] { return !in_write_; });
        return kMmSysErrNoError;
    }

    MmResult Close() override {
        std::lock_guard lock(mutex_);
        if (!to_write_.empty() || !in_device_.empty()) return kWavErrStillPlaying;
        closed_ = true;
        return kMmSysErrNoError;
    }

  private:
    struct Played {
        WaveHeader* header;
        std::uint64_t end_frame;  // device position after its last frame
    };

    static void MarkDone(WaveHeader* header) {
        header->flags.store((header->flags.load() | kWhdrDone) & ~kWhdrInQueue);
    }

    void Run() {
        std::unique_lock lock(mutex_);
        while (!closing_) {
            if (drop_) {
                drop_ = false;
                lock.unlock();
                alsa_.pcm_drop(pcm_);
                alsa_.pcm_prepare(pcm_);
                lock.lock();
                written_ = 0;
                played_ = 0;
                continue;
            }
            RetirePlayed();
            if (to_write_.empty()) {
                if (!in_device_.empty() && Clock::now() - last_progress_ >= kStallTimeout) {
                    PushSilence();
                }
                wake_.wait_for(lock,
                               std::chrono::milliseconds(in_device_.empty() ? 1000 : kWaitMs));
                continue;
            }
            WaveHeader* header = to_write_.front();
            const std::size_t block = format_.block_align;
            const std::size_t frames_left = (header->buffer_length - offset_) / block;
            if (frames_left == 0) {
                in_device_.push_back(Played{header, written_});
                to_write_.pop_front();
                offset_ = 0;
                continue;
            }
            const char* data = header->data + offset_;
            in_write_ = true;
            lock.unlock();
            snd_pcm_sframes_t result =
                alsa_.pcm_writei(pcm_, data, static_cast<snd_pcm_uframes_t>(frames_left));
            if (result < 0 && result != -EAGAIN) {
                result = alsa_.pcm_recover(pcm_, static_cast<int>(result), 1) == 0 ? 0 : result;
            }
            lock.lock();
            in_write_ = false;
            wake_.notify_all();
            if (drop_) continue;
            if (result == -EAGAIN || result == 0) {
                lock.unlock();
                alsa_.pcm_wait(pcm_, kWaitMs);
                lock.lock();
                continue;
            }
            if (result < 0) {
                // The device is gone: nothing queued can play. Reporting it played lets the
                // owner's completion wait finish instead of hanging.
                for (WaveHeader* queued : to_write_) MarkDone(queued);
                for (const Played& entry : in_device_) MarkDone(entry.header);
                to_write_.clear();
                in_device_.clear();
                offset_ = 0;
                wake_.wait_for(lock, std::chrono::milliseconds(kWaitMs));
                continue;
            }
            offset_ += static_cast<std::size_t>(result) * block;
            written_ += static_cast<std::uint64_t>(result);
        }
    }

    // Marks done the buffers whose last frame the device has played; lock held.
    void RetirePlayed() {
        if (in_device_.empty()) {
            last_progress_ = Clock::now();
            return;
        }
        snd_pcm_sframes_t delay = 0;
        if (alsa_.pcm_state(pcm_) == SND_PCM_STATE_XRUN) {
            // An underrun: everything written has played.
            alsa_.pcm_prepare(pcm_);
        } else if (alsa_.pcm_delay(pcm_, &delay) < 0 || delay < 0) {
            delay = 0;
        }
        const std::uint64_t played = written_ > static_cast<std::uint64_t>(delay)
                                         ? written_ - static_cast<std::uint64_t>(delay)
                                         : 0;
        if (played != played_) {
            played_ = played;
            last_progress_ = Clock::now();
        }
        while (!in_device_.empty() && in_device_.front().end_frame <= played) {
            MarkDone(in_device_.front().header);
            in_device_.pop_front();
        }
    }

    // Writes silence behind the last buffer, and counts as progress so that the next push waits
    // for another stall; lock held (the write does not block).
    void PushSilence() {
        const snd_pcm_sframes_t result =
            alsa_.pcm_writei(pcm_, silence_.data(),
                             static_cast<snd_pcm_uframes_t>(silence_.size() / format_.block_align));
        if (result > 0) written_ += static_cast<std::uint64_t>(result);
        last_progress_ = Clock::now();
    }

    const AlsaLibrary& alsa_;
    snd_pcm_t* pcm_;
    const WaveFormatEx format_;
    const std::vector<char> silence_;  // kPushMs of it
    std::mutex mutex_;                 // guards everything below
    std::condition_variable wake_;
    std::deque<WaveHeader*> to_write_;
    std::deque<Played> in_device_;
    std::size_t offset_ = 0;  // bytes of the first entry of to_write_ already written
    std::uint64_t written_ = 0;
    std::uint64_t played_ = 0;           // device position at the last look
    Clock::time_point last_progress_{};  // when that position last moved
    bool in_write_ = false;              // the device is reading the first entry of to_write_
    bool drop_ = false;
    bool closed_ = false;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace

MmResult OpenAlsaWaveOut(const AlsaLibrary& alsa, const char* pcm_name,
                         std::unique_ptr<WaveOutDevice>* device, const WaveFormatEx& format) {
    snd_pcm_t* pcm = nullptr;
    int error = alsa.pcm_open(&pcm, pcm_name, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (error < 0) return FromAlsaError(error);
    error = alsa.pcm_set_params(
        pcm, format.bits_per_sample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE,
        SND_PCM_ACCESS_RW_INTERLEAVED, format.channels, format.samples_per_sec, 1, kLatencyUs);
    if (error < 0) {
        alsa.pcm_close(pcm);
        return FromAlsaError(error);
    }
    *device = std::make_unique<AlsaWaveOut>(alsa, pcm, format);
    return kMmSysErrNoError;
}

MmResult OpenSystemWaveOut(std::unique_ptr<WaveOutDevice>* device, const WaveFormatEx& format) {
    const AlsaLibrary* alsa = SystemAlsaLibrary();
    if (alsa == nullptr) return kMmSysErrNoDriver;
    static std::once_flag quiet;
    std::call_once(quiet, [alsa] { alsa->lib_error_set_handler(&QuietAlsaErrors); });
    return OpenAlsaWaveOut(*alsa, "default", device, format);
}

}  // namespace talven::platform
