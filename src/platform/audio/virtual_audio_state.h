// Shared state of the virtual device, used by its engine and WaveOut backends.
#pragma once

#include "platform/audio/virtual_audio.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

namespace talven::platform {

struct VirtualStream;

// Appends frames to a WAV file in one fixed format; the header is kept valid after every
// append, so the file is complete whenever the process ends.
class WavRecorder {
  public:
    ~WavRecorder();
    bool Open(const std::string& path, const WaveFormatExtensible& format);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }
    // Interleaved floats with `channels` per frame, mapped onto the file's channels.
    void Append(const float* samples, std::size_t frames, int channels);

  private:
    void WriteHeader();

    std::FILE* file_ = nullptr;
    WaveFormatExtensible format_{};
    std::uint64_t data_bytes_ = 0;
    std::vector<std::uint8_t> scratch_;
};

struct VirtualDeviceRecord {
    // Deques: a long recording grows without copying itself under the device's locks, which
    // would stall the device thread and leave a gap no real device has.
    std::deque<float> played;
    int played_channels = 0;
    std::uint64_t played_frames = 0;
    // When the chunks of `played` were played: the frame index in `played` of each chunk's
    // first frame, its steady-clock time and the frame period, in nanoseconds.
    struct ChunkTime {
        std::uint64_t first_frame;
        std::int64_t time_ns;
        double frame_ns;
    };
    std::deque<ChunkTime> chunk_times;
    std::uint64_t starved_frames = 0;  // played as zeros because the buffer was empty
    std::uint64_t written_frames = 0;
    std::uint64_t silent_releases = 0;
    std::optional<VirtualSessionState> session;
};

struct VirtualAudio::State {
    mutable std::mutex mutex;  // guards everything down to the notification members
    mutable std::condition_variable played;
    std::vector<VirtualDeviceInfo> devices;
    std::map<std::u16string, std::uint32_t, std::less<>> device_states;
    std::u16string default_render;
    std::u16string default_capture;
    double pace = 1.0;
    bool engine_available = true;
    bool render_callbacks = false;
    bool waveout_available = true;
    bool capture = false;
    std::map<std::u16string, VirtualDeviceRecord, std::less<>> records;
    std::vector<std::weak_ptr<VirtualStream>> streams;
    int fail_padding_count = 0;
    HResult fail_padding_code = kSOk;
    WavRecorder recorder;
    std::deque<std::int16_t> waveout_played;
    int waveout_prepared = 0;
    VirtualAudio::ReleaseHook release_hook;

    // Registered notification clients; held while one is called, so that Unregister waits.
    std::mutex notify_mutex;
    std::vector<NotificationClient*> clients;

    const VirtualDeviceInfo* FindDeviceLocked(std::u16string_view id) const;
    template <typename F>
    void Notify(F&& f) {
        std::lock_guard lock(notify_mutex);
        for (NotificationClient* client : clients) f(client);
    }
    // While set, device threads neither play nor signal (tests: a late device thread).
    std::atomic<bool> device_threads_held{false};

    // Called by streams, with their own lock held (stream locks come before this one).
    // `time_ns`: the steady-clock time the first of the frames was due, `frame_ns` the period.
    void RecordPlayed(std::u16string_view device_id, const WaveFormatExtensible& format,
                      const std::vector<std::uint8_t>& frames, std::size_t count,
                      std::size_t starved, float volume, bool mute, std::int64_t time_ns,
                      double frame_ns);
    void RecordWritten(std::u16string_view device_id, std::uint32_t frames, bool silent);
    void RecordSession(std::u16string_view device_id, const VirtualSessionState& session);
    // Consumes one injected padding failure; kSOk when none is pending.
    HResult TakePaddingFailure();
};

// Converts interleaved frames of a mix format to floats.
void MixFramesToFloat(const WaveFormatExtensible& format, const std::uint8_t* data,
                      std::size_t frames, std::vector<float>* out);

}  // namespace talven::platform
