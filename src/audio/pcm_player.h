// The assistant's single sound output: 16-bit PCM queued here plays through WASAPIRenderer and,
// when that cannot be opened, through WaveOut; reports once per armed wait when everything
// queued has been played; carries the application volume, mute, session name and icon.
//
// Threads
// - Init, Close, the setters and getters: the owner's thread.
// - Enqueue, Stop, StartWaitingForCompletion: any thread.
// - The completion callback runs on the playback monitor thread, a thread of the process's
//   ordinary priority that the player starts in Init: the render thread, which runs raised, only
//   hands the completion over to it. It may call every operation (Close and Init included) but
//   must not destroy the player.
//
// Completion of a reply: StartWaitingForCompletion arms the wait; it fires once every source of
// the reply has ended (BeginAudio/EndOfAudio: the speech session's audio, an MP3 file being
// decoded), nothing is queued, and the device has played the last sample, and at least 500 ms
// after arming. A source never begun counts as ended.
#pragma once

#include "audio/wasapi_renderer.h"
#include "platform/audio/waveout.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace talven {

enum class PlaybackMode : int { WaveOut = 0, WASAPI = 1 };

class PCMPlayer {
  public:
    PCMPlayer();
    ~PCMPlayer();
    PCMPlayer(const PCMPlayer&) = delete;
    PCMPlayer& operator=(const PCMPlayer&) = delete;

    // Opens the output for this PCM format (the system uses 48000, 1, 16); true when playing is
    // possible. A second call on an initialized player changes nothing and returns true.
    bool Init(int sample_rate, int channels, int bits_per_sample);
    // Queues PCM bytes; false before Init, for 0 bytes, or when WaveOut refuses the buffer.
    bool Enqueue(const void* data, std::size_t bytes);
    // Drops what is queued. WASAPI keeps an armed completion wait armed; WaveOut disarms it.
    void Stop();
    void StartWaitingForCompletion();
    using Source = WASAPIRenderer::Source;
    // More audio of `source` is coming: an armed wait does not fire until its EndOfAudio.
    void BeginAudio(Source source);
    // The audio of `source` has ended (the speech session finished or was cancelled, the file
    // is all queued): nothing more of it will be queued. Idempotent.
    void EndOfAudio(Source source);
    // Nothing is queued and the device has played every queued sample (true when no output is
    // open).
    bool PlayedOut();
    // Call after Init: in WASAPI mode the callback goes to the renderer Init created.
    void SetCompletionCallback(std::function<void()> callback);

    bool SetAppVolume(float volume);
    bool SetAppMute(bool mute);
    float GetAppVolume();
    bool GetAppMute();
    void SetSessionDisplayName(const std::u16string& name);
    void SetSessionIconPath(const std::u16string& path);

    // Synchronous, except from the completion callback, where the renderer's thread ends once the
    // callback returns; the player can be initialized again afterwards.
    void Close();

    // Audio queued and not yet played, in milliseconds (0 before Init): a producer that can wait
    // reads it to hold back while the output is far behind.
    std::int64_t QueuedMs() const;

    PlaybackMode Mode() const { return mode_.load(); }
    bool IsInitialized() const { return initialized_.load(); }

  private:
    struct WaveBuffer {
        std::vector<char> bytes;
        platform::WaveHeader header;
    };

    // The renderer while in WASAPI mode, else null; the shared lock is held while it is used.
    WASAPIRenderer* RendererLocked() const;
    void MonitorLoop();
    // The renderer's completion, on its render thread: handed to the monitor thread.
    void OnRendererComplete();
    void RunCompletionCallback();
    bool WaveOutPlayedOutLocked() const;
    void StartMonitor();
    // Renderers closed from their own completion callback wait here until another thread can
    // join their render thread (the next Init, Close or the destructor).
    void Retire(std::unique_ptr<WASAPIRenderer> renderer);
    void ReapRetired();
    // Unprepares and frees buffers (all, or only the done ones); buffer mutex held.
    void FreeBuffersLocked(bool only_done);
    void ResetAndFreeLocked();

    std::atomic<bool> initialized_{false};
    std::atomic<PlaybackMode> mode_{PlaybackMode::WASAPI};

    // Init and Close swap the renderer while other threads use it.
    mutable std::shared_mutex renderer_mutex_;
    std::unique_ptr<WASAPIRenderer> renderer_;
    std::mutex retired_mutex_;
    std::vector<std::unique_ptr<WASAPIRenderer>> retired_;

    mutable std::mutex buffer_mutex_;  // guards device_, format_ and pending_
    std::unique_ptr<platform::WaveOutDevice> device_;
    platform::WaveFormatEx format_{};
    std::vector<std::unique_ptr<WaveBuffer>> pending_;

    std::mutex callback_mutex_;
    std::function<void()> completion_callback_;

    std::thread monitor_thread_;
    std::atomic<bool> monitor_running_{false};
    std::atomic<bool> waiting_for_completion_{false};
    std::atomic<unsigned> open_sources_{0};  // WaveOut mode
    // A renderer's completion waits for the monitor thread (monitor_mutex_).
    bool renderer_completed_ = false;
    std::mutex monitor_mutex_;
    std::condition_variable monitor_cv_;
};

}  // namespace talven
