// Plays a stream of 16-bit PCM through the audio engine in shared, event-driven mode: converts it
// to the device's mix format (format_conversion.h), follows the default output device, applies
// the application volume, mute, display name and icon to its session (session_settings.h), and
// reports when everything queued has been played (completion_wait.h).
//
// Threads
// - Init, Start, Stop, Shutdown, the setters and getters: the owner's thread.
// - Enqueue, ClearQueue, StartWaitingForCompletion: any thread.
// - The completion callback runs on the render thread, with no lock of the renderer held. It may
//   call any operation but the destructor; Stop and Shutdown from it end the render loop once the
//   callback returns, and the thread is joined by the next Start, Stop or the destructor.
// - The notification handlers run on the audio engine's thread and only flag a rebuild.
// - Where the engine offers a render callback (PulseAudio), the buffer is filled on the engine's
//   thread when it asks for data, and the render thread wakes only for completions, parking,
//   rebuilds and growth; render_mutex_ keeps the two from stepping at once.
//
// While no endpoint can be opened nothing plays and the queue fills. Once that has lasted
// kEndpointLossGrace, an armed completion wait fires without waiting for the queue, and the queue
// keeps only the newest kQueueLimitWithoutEndpoint of audio.
//
// Gaps, the jitter buffer and the growth of the endpoint buffer follow the playout policy
// (playout_policy.h).
//
// Completion: an armed wait (StartWaitingForCompletion) fires as completion_wait.h says; the
// endpoint has played the last queued sample once its padding holds only the zeros written after
// it.
//
// Idle: after kParkAfterSilence of zeros with nothing queued and no completion wait armed, the
// render thread stops the stream and sleeps until audio is queued, a wait is armed, the device
// changes or the renderer stops, so a renderer with nothing to play causes no wake-ups.
#pragma once

#include "audio/completion_wait.h"
#include "audio/device_type.h"
#include "audio/playout_policy.h"
#include "audio/session_settings.h"
#include "audio/underrun_stats.h"
#include "platform/audio/audio_engine.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace talven {

class WASAPIRenderer final : public platform::NotificationClient {
  public:
    static constexpr std::chrono::milliseconds kEndpointLossGrace{3000};
    static constexpr std::chrono::milliseconds kQueueLimitWithoutEndpoint{1000};
    static constexpr std::chrono::milliseconds kParkAfterSilence{500};

    WASAPIRenderer();
    ~WASAPIRenderer();  // runs Shutdown
    WASAPIRenderer(const WASAPIRenderer&) = delete;
    WASAPIRenderer& operator=(const WASAPIRenderer&) = delete;

    // Input format of Enqueue; creates the enumerator, registers for notifications.
    bool Init(int sample_rate, int channels, int bits_per_sample);
    // Opens the endpoint (empty id: the default output device) and starts the render thread.
    bool Start(const std::u16string& endpoint_id = std::u16string());
    // Synchronous: the render thread has ended when it returns, unless called on that thread.
    void Stop();
    // Stop, then releases everything; safe to run more than once.
    void Shutdown();

    // 16-bit samples in the input format; an odd last byte is ignored.
    void Enqueue(const void* data, std::size_t bytes);
    void ClearQueue();
    void StartWaitingForCompletion();
    // Sources of audio that a reply's completion waits for: while one is open, more of the
    // reply may still be queued. Each call names one source; both are idempotent.
    enum class Source : unsigned { kSpeech = 1, kFile = 2 };
    void BeginAudio(Source source) { completion_.BeginAudio(static_cast<unsigned>(source)); }
    // The audio of this source has ended: nothing more of it will be queued.
    void EndOfAudio(Source source) { completion_.EndOfAudio(static_cast<unsigned>(source)); }
    // Nothing is queued and the endpoint has played every queued sample.
    bool PlayedOut() const { return played_out_.load(); }
    void SetCompletionCallback(std::function<void()> callback) {
        completion_.SetCallback(std::move(callback));
    }

    bool SetAppVolume(float volume) { return session_.SetAppVolume(volume); }  // clamped to 0..1
    bool SetAppMute(bool mute) { return session_.SetAppMute(mute); }
    float GetAppVolume() { return session_.GetAppVolume(); }
    bool GetAppMute() { return session_.GetAppMute(); }
    void SetSessionDisplayName(const std::u16string& name) { session_.SetDisplayName(name); }
    void SetSessionIconPath(const std::u16string& path) { session_.SetIconPath(path); }

    DeviceType CurrentDeviceType() const { return device_type_.load(); }
    int LatencyMs() const { return latency_ms_.load(); }
    int RebuildCount() const { return rebuild_count_.load(); }
    UnderrunFigures Underruns() const { return playout_.Figures(); }
    // Audio queued and not yet played.
    std::int64_t QueueDurationMs();
    // True on this renderer's render thread (inside the completion callback, for example).
    bool OnRenderThread() const;

    // NotificationClient.
    platform::HResult QueryInterface(const platform::Guid& iid, void** object) override;
    std::uint32_t AddRef() override;
    std::uint32_t Release() override;
    platform::HResult OnDeviceStateChanged(std::u16string_view device_id,
                                           std::uint32_t state) override;
    platform::HResult OnDeviceAdded(std::u16string_view device_id) override;
    platform::HResult OnDeviceRemoved(std::u16string_view device_id) override;
    platform::HResult OnDefaultDeviceChanged(platform::DataFlow flow, platform::Role role,
                                             std::u16string_view default_device_id) override;
    platform::HResult OnPropertyValueChanged(std::u16string_view device_id,
                                             platform::PropertyKey key) override;

  private:
    bool InitAudioClient(const std::u16string& endpoint_id);
    void UpdateStreamLatency();
    bool RebuildAudioClient(const std::u16string& endpoint_id);
    // Stops, releases and opens the endpoint again, then starts it.
    bool ReopenAudioClient(const std::u16string& endpoint_id);
    // Under render_mutex_. `clears_at_read`: clear_count_ when the written samples were taken
    // from the queue.
    void NoteWritten(std::size_t audio_frames, std::size_t frames, std::uint32_t padding,
                     std::int64_t now_ns, std::uint64_t clears_at_read);
    // Reopens the endpoint with the buffer the playout policy asks for.
    void GrowEndpointBuffer(std::int64_t now_ns);
    // True while a starting stretch waits for the jitter target; render thread only.
    bool HoldForJitterBuffer(std::int64_t now_ns);
    // Render thread only: stops the stream once it has played only zeros for
    // kParkAfterSilence and nothing needs it; starts it again when something does.
    void ParkIfIdle();
    bool ResumeIfNeeded();
    void SetParked(bool parked);
    void ReleaseDeviceObjects();
    void RenderLoop();
    // Fills the endpoint's free space from the queue; render_mutex_ held. False when it could
    // not, or when a buffer growth is due.
    bool RenderStep();
    // Logs a failed endpoint call; one that says the endpoint is gone asks for a rebuild.
    void NoteCallFailed(const char* call, platform::HResult hr);
    // The render callback, on the engine's thread: one step unless the render thread holds the
    // lock or has work pending. False asks the engine to wake the render thread.
    bool RenderOnEngineThread();
    // A completion, park, rebuild or growth is due: work for the render thread.
    bool RenderThreadHasWork();
    bool IdleLongEnough() const;
    // Sets *clears_at_read to clear_count_ as it was when the frames were taken.
    std::size_t ReadFrames(std::int16_t* destination, std::size_t frames,
                           std::uint64_t* clears_at_read);
    // Ends an armed completion wait that is due, and tells whether it did; the queue must be
    // empty unless the endpoint has been lost. Render thread only; the caller then runs the
    // callback with render_mutex_ released.
    bool CompletionDue(bool endpoint_lost);
    // After a render step: whether the endpoint still holds queued audio; updates PlayedOut.
    void NotePlayedOut(bool endpoint_holds_audio);
    // Tracks how long no endpoint has been open; render thread only.
    void NoteEndpointMissing(std::int64_t now_ns);
    void NoteEndpointOpen();
    // Keeps the newest kQueueLimitWithoutEndpoint of audio while the endpoint is lost; queue
    // mutex held.
    void TrimQueueLocked();
    void RequestRebuild(bool clear_pending_id);
    // Converts the queue to a new device rate; queue mutex held.
    void ResampleQueueLocked(std::uint32_t to_rate);

    std::atomic<std::int32_t> ref_count_{1};

    std::unique_ptr<platform::AudioEngine> engine_;
    bool registered_ = false;
    std::shared_ptr<platform::AudioDevice> device_;
    std::unique_ptr<platform::AudioClient> audio_client_;
    std::shared_ptr<platform::AudioRenderClient> render_client_;

    SessionSettings session_;

    std::shared_ptr<platform::AudioEvent> render_event_;
    platform::WaveFormatExtensible device_format_{};
    bool has_extensible_format_ = false;

    int input_sample_rate_ = 16000;
    int input_channels_ = 1;
    int input_bits_ = 16;
    std::uint32_t buffer_frame_count_ = 0;

    std::thread render_thread_;
    std::atomic<bool> playing_{false};
    std::atomic<bool> stop_requested_{false};
    // Held by whichever thread runs a render step: the render thread for every pass of its loop,
    // or the engine's thread through the render callback. The state marked "render thread only"
    // below is guarded by it.
    std::mutex render_mutex_;
    // Playing, so that the engine's thread may take a step: set by Start, cleared by Stop.
    std::atomic<bool> engine_renders_{false};
    // The audio client takes the render callback: every write request reaches the renderer as
    // the callback itself, or as the event the callback sets on declining.
    std::atomic<bool> client_renders_{false};
    std::vector<std::int16_t> render_scratch_;  // render_mutex_

    std::mutex queue_mutex_;  // guards queue_, queue_rate_, dropped_samples_ and parked_
    std::deque<std::int16_t> queue_;
    // Samples dropped since the endpoint was lost; the first drop of an outage is logged.
    std::uint64_t dropped_samples_ = 0;
    // Rate of the queued samples: the open device's rate, or 0 before one was opened (then the
    // samples are at the input rate).
    std::uint32_t queue_rate_ = 0;
    // The render thread has stopped the stream and waits for the event without a timeout;
    // written by the render thread only.
    bool parked_ = false;

    CompletionWait completion_;
    std::atomic<bool> played_out_{true};
    // Render thread only: the endpoint's padding still held queued audio at the last step, and
    // when the device last took frames.
    bool endpoint_holds_audio_ = false;
    std::int64_t last_progress_ns_ = 0;

    std::atomic<DeviceType> device_type_{DeviceType::Unknown};
    std::atomic<int> latency_ms_{50};
    std::atomic<bool> rebuild_requested_{false};
    // When the endpoint went missing (0: open), and whether that has lasted kEndpointLossGrace.
    std::int64_t endpoint_missing_since_ns_ = 0;  // render thread only
    std::atomic<bool> endpoint_lost_{false};
    std::mutex pending_id_mutex_;
    std::u16string pending_device_id_;
    std::atomic<int> rebuild_count_{0};

    std::atomic<std::uint64_t> total_rendered_frames_{0};
    std::atomic<std::uint64_t> silent_frames_{0};
    std::atomic<std::uint64_t> total_enqueued_samples_{0};
    std::uint64_t render_cycle_count_ = 0;

    // Render thread only.
    PlayoutPolicy playout_;
    std::uint64_t zeros_since_audio_ = 0;  // zeros written since the last audio at all
    // ClearQueue calls so far, counted under the queue mutex: each ends the stretch, so that no
    // starvation follows it. The render thread compares it before and after each write.
    std::atomic<std::uint64_t> clear_count_{0};
    std::int64_t queue_filled_since_ns_ = 0;  // queue mutex: when the queue last became non-empty
    bool first_render_logged_ = false;
};

}  // namespace talven
