/*
 * Routes PCM and playback control to a WASAPI renderer or, failing that, to a WaveOut device with
 * its own list of buffers. Calls that serve both look for the renderer under the shared lock first
 * and go on to the WaveOut state under buffer_mutex_ when there is none. Completion meets on one
 * monitor thread: the renderer only raises a flag for it, while in WaveOut mode the thread polls
 * the buffers itself. The class's own mutexes are taken one at a time, none while another is held.
 */
#include "audio/pcm_player.h"

#include "platform/audio/thread_priority.h"
#include "util/logger.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace talven {
namespace {

// WaveOut completion is found by polling the done flags, so it can be noticed up to about this
// much late.
constexpr auto kMonitorPollInterval = std::chrono::milliseconds(50);

bool IsDone(const platform::WaveHeader& header) {
    return (header.flags.load() & platform::kWhdrDone) != 0;
}

}  // namespace

PCMPlayer::PCMPlayer() = default;

// The monitor thread is joined first, because it runs the owner's callback and uses the members
// torn down after it.
PCMPlayer::~PCMPlayer() {
    {
        // The flag changes under the mutex so that the monitor cannot check it, miss the
        // notification and then sleep on.
        std::lock_guard lock(monitor_mutex_);
        monitor_running_.store(false);
    }
    monitor_cv_.notify_all();
    if (monitor_thread_.joinable()) monitor_thread_.join();
    Close();
    {
        std::unique_lock lock(renderer_mutex_);
        renderer_.reset();
    }
    std::lock_guard lock(retired_mutex_);
    retired_.clear();
}

void PCMPlayer::Retire(std::unique_ptr<WASAPIRenderer> renderer) {
    std::lock_guard lock(retired_mutex_);
    retired_.push_back(std::move(renderer));
}

void PCMPlayer::ReapRetired() {
    std::vector<std::unique_ptr<WASAPIRenderer>> reaped;
    {
        std::lock_guard lock(retired_mutex_);
        // A thread cannot join itself, so a renderer whose render thread is making this call stays
        // in the list for a later round.
        std::erase_if(retired_, [&](std::unique_ptr<WASAPIRenderer>& renderer) {
            if (renderer->OnRenderThread()) return false;
            reaped.push_back(std::move(renderer));
            return true;
        });
    }
    reaped.clear();  // joins their render threads, outside the lock
}

void PCMPlayer::StartMonitor() {
    // Set before the thread exists, since MonitorLoop ends at once when it finds the flag false.
    // Close leaves the thread running, so a later Init finds it joinable and starts no second one.
    monitor_running_.store(true);
    if (monitor_thread_.joinable()) return;
    try {
        monitor_thread_ = std::thread([this] { MonitorLoop(); });
    } catch (const std::system_error&) {
        // Playback still works; only completion detection is missing.
        monitor_running_.store(false);
    }
}

// The caller must hold renderer_mutex_ for as long as it uses the pointer. It is null in WASAPI
// mode too once Close has taken the renderer away; callers then fall through to their WaveOut path
// or default result.
WASAPIRenderer* PCMPlayer::RendererLocked() const {
    return mode_.load() == PlaybackMode::WASAPI ? renderer_.get() : nullptr;
}

bool PCMPlayer::Init(int sample_rate, int channels, int bits_per_sample) {
    if (initialized_.load()) return true;
    ReapRetired();

    if (mode_.load() == PlaybackMode::WASAPI) {
        auto renderer = std::make_unique<WASAPIRenderer>();
        if (renderer->Init(sample_rate, channels, bits_per_sample)) {
            // Wired up before Start, so the render thread has its callback from the beginning.
            renderer->SetCompletionCallback([this] { OnRendererComplete(); });
            if (renderer->Start(std::u16string())) {
                {
                    // Published only after a successful Start, so other threads never reach a
                    // renderer that is still being set up.
                    std::unique_lock lock(renderer_mutex_);
                    renderer_ = std::move(renderer);
                }
                StartMonitor();
                initialized_.store(true);
                Log(LogLevel::INFO, "[PCMPlayer] WASAPI 模式初始化成功: ", sample_rate, " Hz, ",
                    channels, " ch, ", bits_per_sample, " bit");
                return true;
            }
            Log(LogLevel::ERROR, "[PCMPlayer] WASAPI 启动失败，回退到 WaveOut 模式");
        } else {
            Log(LogLevel::ERROR, "[PCMPlayer] WASAPI 初始化失败，回退到 WaveOut 模式");
        }
        renderer.reset();
        // Nothing in this class sets the mode back, so after this fallback a later Init goes
        // straight to WaveOut.
        mode_.store(PlaybackMode::WaveOut);
    }

    bool opened;
    {
        std::lock_guard lock(buffer_mutex_);
        format_ = {};
        format_.format_tag = platform::kWaveFormatPcm;
        format_.channels = static_cast<std::uint16_t>(channels);
        format_.samples_per_sec = static_cast<std::uint32_t>(sample_rate);
        format_.bits_per_sample = static_cast<std::uint16_t>(bits_per_sample);
        // For 48000 Hz, 1 channel and 16 bits this gives 2 bytes per frame, and so 96000 bytes per
        // second below, the figure QueuedMs divides by.
        format_.block_align = static_cast<std::uint16_t>(bits_per_sample * channels / 8);
        format_.avg_bytes_per_sec = format_.samples_per_sec * format_.block_align;
        format_.cb_size = 0;
        const platform::MmResult result =
            platform::WaveOutOpen(&device_, platform::kWaveMapper, format_);
        if (result != platform::kMmSysErrNoError) {
            device_.reset();
            Log(LogLevel::ERROR, "ERROR: Failed to open audio device, code: ", result);
        }
        opened = device_ != nullptr;
    }
    // Without any output nothing is queued, and an armed wait is answered at once: a reply must
    // still end where nothing can be heard.
    StartMonitor();
    if (!opened) return false;
    initialized_.store(true);
    Log(LogLevel::INFO, "[PCMPlayer] WaveOut 模式初始化成功: ", sample_rate, " Hz, ", channels,
        " ch, ", bits_per_sample, " bit");
    return true;
}

std::int64_t PCMPlayer::QueuedMs() const {
    if (!initialized_.load()) return 0;
    {
        std::shared_lock lock(renderer_mutex_);
        if (WASAPIRenderer* renderer = RendererLocked()) return renderer->QueueDurationMs();
    }
    std::lock_guard lock(buffer_mutex_);
    const std::int64_t bytes_per_second = format_.avg_bytes_per_sec;
    if (bytes_per_second <= 0) return 0;
    std::int64_t bytes = 0;
    for (const auto& buffer : pending_) {
        // A buffer counts in full until its done flag is set, even when part of it has been heard.
        // At 96000 bytes per second, 9600 unfinished bytes give 100 ms.
        if (!IsDone(buffer->header)) bytes += static_cast<std::int64_t>(buffer->bytes.size());
    }
    return bytes * 1000 / bytes_per_second;
}

bool PCMPlayer::Enqueue(const void* data, std::size_t bytes) {
    if (!initialized_.load() || bytes == 0 || data == nullptr) return false;
    {
        std::shared_lock lock(renderer_mutex_);
        if (WASAPIRenderer* renderer = RendererLocked()) {
            renderer->Enqueue(data, bytes);
            return true;
        }
    }
    // The header's length field has 32 bits; a larger size would be cut short there.
    if (bytes > UINT32_MAX) return false;
    std::lock_guard lock(buffer_mutex_);
    if (!device_) return false;
    // Played buffers are freed as new ones arrive, so a long stream without a completion wait
    // does not keep every buffer it ever played.
    FreeBuffersLocked(true);
    // The device keeps using the header and the bytes after Write returns, so each buffer has its
    // own heap object, whose address stays put when pending_ grows or is compacted.
    auto buffer = std::make_unique<WaveBuffer>();
    buffer->bytes.assign(static_cast<const char*>(data), static_cast<const char*>(data) + bytes);
    buffer->header.data = buffer->bytes.data();
    buffer->header.buffer_length = static_cast<std::uint32_t>(bytes);
    if (device_->Prepare(&buffer->header) != platform::kMmSysErrNoError) return false;
    if (device_->Write(&buffer->header) != platform::kMmSysErrNoError) {
        // The buffer is freed on return, so its header must be unprepared before that.
        device_->Unprepare(&buffer->header);
        return false;
    }
    pending_.push_back(std::move(buffer));
    return true;
}

// In WASAPI mode only the queue is cleared and the method returns early, which leaves the wait as
// it was.
void PCMPlayer::Stop() {
    if (!initialized_.load()) return;
    Log(LogLevel::DEBUG, "[PCMPlayer] Stop called");
    {
        std::shared_lock lock(renderer_mutex_);
        if (WASAPIRenderer* renderer = RendererLocked()) {
            renderer->ClearQueue();
            Log(LogLevel::DEBUG, "[PCMPlayer] WASAPI 队列已清空");
            return;
        }
    }
    {
        // Disarmed before the reset below: a reset marks the queued buffers done, which the
        // monitor would otherwise take for audio played to its end.
        std::lock_guard lock(monitor_mutex_);
        waiting_for_completion_.store(false);
    }
    monitor_cv_.notify_all();
    std::lock_guard lock(buffer_mutex_);
    ResetAndFreeLocked();
    Log(LogLevel::DEBUG, "[PCMPlayer] Playback stopped and buffers cleared");
}

void PCMPlayer::StartWaitingForCompletion() {
    {
        std::shared_lock lock(renderer_mutex_);
        if (WASAPIRenderer* renderer = RendererLocked()) {
            renderer->StartWaitingForCompletion();
            Log(LogLevel::DEBUG, "[PCMPlayer] WASAPI StartWaitingForCompletion called");
            return;
        }
    }
    {
        // Arming under the mutex keeps the notification from falling between the monitor's check
        // and its sleep.
        std::lock_guard lock(monitor_mutex_);
        waiting_for_completion_.store(true);
    }
    monitor_cv_.notify_all();
    Log(LogLevel::DEBUG, "[PCMPlayer] WaveOut StartWaitingForCompletion called");
}

// Kept here rather than in the renderer. RunCompletionCallback reads it at the moment of firing,
// so it may be set before or after Init and is used in both modes.
void PCMPlayer::SetCompletionCallback(std::function<void()> callback) {
    std::lock_guard lock(callback_mutex_);
    completion_callback_ = std::move(callback);
}

void PCMPlayer::BeginAudio(Source source) {
    // The player's own bits are kept in both modes, though only the WaveOut poll in MonitorLoop
    // reads them; a renderer is told separately.
    open_sources_.fetch_or(static_cast<unsigned>(source));
    std::shared_lock lock(renderer_mutex_);
    if (WASAPIRenderer* renderer = RendererLocked()) renderer->BeginAudio(source);
}

void PCMPlayer::EndOfAudio(Source source) {
    // Clears this source's bit alone, so repeating the call or ending a source that was never
    // begun changes nothing.
    open_sources_.fetch_and(~static_cast<unsigned>(source));
    {
        std::shared_lock lock(renderer_mutex_);
        if (WASAPIRenderer* renderer = RendererLocked()) {
            renderer->EndOfAudio(source);
            return;
        }
    }
    monitor_cv_.notify_all();
}

bool PCMPlayer::PlayedOut() {
    {
        std::shared_lock lock(renderer_mutex_);
        if (WASAPIRenderer* renderer = RendererLocked()) return renderer->PlayedOut();
    }
    std::lock_guard lock(buffer_mutex_);
    return WaveOutPlayedOutLocked();
}

// An empty list counts as played out, which is also the answer when no device could be opened.
// buffer_mutex_ must be held.
bool PCMPlayer::WaveOutPlayedOutLocked() const {
    return std::all_of(pending_.begin(), pending_.end(),
                       [](const auto& buffer) { return IsDone(buffer->header); });
}

// Leaves a flag and returns, so the render thread does not wait for the owner's callback, and a
// Close made from that callback can join the render thread.
void PCMPlayer::OnRendererComplete() {
    {
        std::lock_guard lock(monitor_mutex_);
        renderer_completed_ = true;
    }
    monitor_cv_.notify_all();
}

void PCMPlayer::RunCompletionCallback() {
    // Copied under the lock and called without it, so the callback may itself call
    // SetCompletionCallback without deadlock.
    std::function<void()> callback;
    {
        std::lock_guard lock(callback_mutex_);
        callback = completion_callback_;
    }
    if (!callback) return;
    try {
        callback();
    } catch (...) {
        // The owner's callback must not end the monitor thread.
    }
}

// Volume and mute exist only through a renderer. Without one the setters return false and the
// getters report the neutral values, 1.0 and not muted.
bool PCMPlayer::SetAppVolume(float volume) {
    {
        std::shared_lock lock(renderer_mutex_);
        if (WASAPIRenderer* renderer = RendererLocked()) return renderer->SetAppVolume(volume);
    }
    Log(LogLevel::WARN, "[PCMPlayer] SetAppVolume: 当前不在 WASAPI 模式，忽略");
    return false;
}

bool PCMPlayer::SetAppMute(bool mute) {
    {
        std::shared_lock lock(renderer_mutex_);
        if (WASAPIRenderer* renderer = RendererLocked()) return renderer->SetAppMute(mute);
    }
    Log(LogLevel::WARN, "[PCMPlayer] SetAppMute: 当前不在 WASAPI 模式，忽略");
    return false;
}

float PCMPlayer::GetAppVolume() {
    std::shared_lock lock(renderer_mutex_);
    if (WASAPIRenderer* renderer = RendererLocked()) return renderer->GetAppVolume();
    return 1.0f;
}

bool PCMPlayer::GetAppMute() {
    std::shared_lock lock(renderer_mutex_);
    if (WASAPIRenderer* renderer = RendererLocked()) return renderer->GetAppMute();
    return false;
}

// Without a renderer the name is dropped, not kept for a later Init; the icon path below is
// treated the same way.
void PCMPlayer::SetSessionDisplayName(const std::u16string& name) {
    std::shared_lock lock(renderer_mutex_);
    if (WASAPIRenderer* renderer = RendererLocked()) renderer->SetSessionDisplayName(name);
}

void PCMPlayer::SetSessionIconPath(const std::u16string& path) {
    std::shared_lock lock(renderer_mutex_);
    if (WASAPIRenderer* renderer = RendererLocked()) renderer->SetSessionIconPath(path);
}

void PCMPlayer::Close() {
    if (!initialized_.load()) return;
    std::unique_ptr<WASAPIRenderer> renderer;
    {
        // The exclusive lock waits for every call still using the renderer, and moving the pointer
        // out hides it from later ones.
        std::unique_lock lock(renderer_mutex_);
        if (mode_.load() == PlaybackMode::WASAPI) renderer = std::move(renderer_);
    }
    if (renderer) {
        // Outside the lock: the render thread's callback may still be queueing audio.
        renderer->Stop();
        renderer->Shutdown();
        initialized_.store(false);
        // Destroying the renderer joins its render thread, which that thread cannot do to itself,
        // so it is parked for a later ReapRetired.
        if (renderer->OnRenderThread()) {
            Retire(std::move(renderer));
        } else {
            renderer.reset();
            ReapRetired();
        }
        return;
    }
    {
        std::lock_guard lock(monitor_mutex_);
        waiting_for_completion_.store(false);
    }
    monitor_cv_.notify_all();
    std::lock_guard lock(buffer_mutex_);
    // The order matters: a WaveOut device refuses to close while buffers are still queued on it,
    // and unpreparing them needs the device open.
    ResetAndFreeLocked();
    if (device_) device_->Close();
    device_.reset();
    initialized_.store(false);
}

void PCMPlayer::FreeBuffersLocked(bool only_done) {
    std::erase_if(pending_, [&](const std::unique_ptr<WaveBuffer>& buffer) {
        if (only_done && !IsDone(buffer->header)) return false;
        // With no device there is nothing to unprepare, and the buffer is simply freed.
        if (device_ && device_->Unprepare(&buffer->header) != platform::kMmSysErrNoError) {
            return false;  // still queued on the device: its bytes must stay
        }
        return true;
    });
}

void PCMPlayer::ResetAndFreeLocked() {
    // The reset hands queued buffers back from the device, so that the unprepare in the next step
    // can succeed for them.
    if (device_) device_->Reset();
    FreeBuffersLocked(false);
}

void PCMPlayer::MonitorLoop() {
    // It runs the owner's completion, host code among it: never raised.
    platform::UseOrdinaryPriority();
    Log(LogLevel::DEBUG, "[PCMPlayer] Playback monitor thread started");
    // Each round sleeps until a renderer completes, a WaveOut wait is armed or the player is being
    // destroyed. Only an armed WaveOut wait leads to the polling loop.
    while (monitor_running_.load()) {
        bool renderer_completed;
        {
            std::unique_lock lock(monitor_mutex_);
            monitor_cv_.wait(lock, [this] {
                return waiting_for_completion_.load() || renderer_completed_ ||
                       !monitor_running_.load();
            });
            // Taken and cleared in one step under the lock, so a completion that arrives while the
            // callback runs is kept for the next round.
            renderer_completed = std::exchange(renderer_completed_, false);
        }
        if (!monitor_running_.load()) break;
        if (renderer_completed) RunCompletionCallback();

        while (waiting_for_completion_.load() && monitor_running_.load()) {
            bool complete;
            bool fire = false;
            {
                std::lock_guard lock(buffer_mutex_);
                // Both conditions are needed: between two chunks of a stream every buffer may be
                // done while its source still has more to queue.
                complete = open_sources_.load() == 0 && WaveOutPlayedOutLocked();
                // Cleared here, under the buffer lock, so that a Stop that disarmed the wait
                // first is never followed by a callback.
                if (complete && waiting_for_completion_.exchange(false)) {
                    fire = true;
                    Log(LogLevel::DEBUG, "[PCMPlayer] All audio playback completed");
                    FreeBuffersLocked(true);
                }
            }
            // Run after buffer_mutex_ is released, because the callback may call Enqueue, Stop or
            // Close, which lock it.
            if (fire) RunCompletionCallback();
            // Also leaves when a Stop disarmed the wait first. If the callback armed a new wait,
            // the outer wait returns at once and polling resumes.
            if (complete) break;
            std::unique_lock lock(monitor_mutex_);
            // A disarm or shutdown ends the pause early; otherwise it times out and the buffers
            // are checked again.
            monitor_cv_.wait_for(lock, kMonitorPollInterval, [this] {
                return !waiting_for_completion_.load() || !monitor_running_.load();
            });
        }
    }
    Log(LogLevel::DEBUG, "[PCMPlayer] Playback monitor thread stopped");
}

}  // namespace talven
