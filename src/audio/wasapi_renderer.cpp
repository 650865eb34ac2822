/*
 * Plays queued 16-bit samples through a shared, event-driven endpoint, converting them to the
 * device's rate and format. Enqueue and ClearQueue change the queue under queue_mutex_; a render
 * step drains it under render_mutex_, on the render thread or, where the client allows it, on the
 * engine's own thread. Once playback runs, the render thread alone reopens the endpoint, parks the
 * idle stream and runs the completion callback. Device notifications only leave it a request and
 * wake it. Where both mutexes are needed, render_mutex_ is taken first. Init must succeed before
 * Start can.
 */
#include "audio/wasapi_renderer.h"

#include "audio/device_type.h"
#include "audio/format_conversion.h"
#include "platform/audio/thread_priority.h"
#include "util/logger.h"
#include "util/text.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

namespace talven {
namespace {

using platform::HexCode;
using platform::HResult;

constexpr std::int64_t kHundredNsPerMs = 10000;
// Longest wait for a device event while the loop also has something to check on the clock.
constexpr auto kRenderWait = std::chrono::milliseconds(100);
// A parked render thread has nothing to look at until it is woken; the timeout only bounds the
// wait call.
constexpr auto kParkedWait = std::chrono::hours(1);
constexpr auto kRebuildRetryDelay = std::chrono::milliseconds(200);

// The renderer whose render loop runs on this thread.
thread_local const void* t_rendering_for = nullptr;

// Steady, so the gaps, delays and bounds computed from two readings do not jump when the system
// time is set.
std::int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Errors that only a reopen can cure. Other failures are just logged, and the next event tries the
// same endpoint again.
bool IsEndpointInvalid(HResult hr) {
    return hr == platform::kAudclntENotInitialized || hr == platform::kAudclntEDeviceInvalidated ||
           hr == platform::kAudclntEServiceNotRunning;
}

}  // namespace

WASAPIRenderer::WASAPIRenderer() = default;

WASAPIRenderer::~WASAPIRenderer() {
    Shutdown();
    // A Stop from the completion callback left the thread to end on its own.
    if (render_thread_.joinable()) render_thread_.join();
}

// Compared per renderer, so a completion callback of one renderer can still stop and join another.
bool WASAPIRenderer::OnRenderThread() const {
    return t_rendering_for == this;
}

// --- lifecycle ---

bool WASAPIRenderer::Init(int sample_rate, int channels, int bits_per_sample) {
    // Stored even when the engine already exists: a second Init changes only the format in which
    // Enqueue expects its samples.
    input_sample_rate_ = sample_rate;
    input_channels_ = channels;
    input_bits_ = bits_per_sample;
    if (engine_) return true;  // already initialized: the enumerator and event stay

    const HResult hr = platform::CreateAudioEngine(&engine_);
    if (platform::Failed(hr) || !engine_) {
        Log(LogLevel::ERROR, "[WASAPIRenderer] 创建设备枚举器失败: ", HexCode(hr));
        Shutdown();
        return false;
    }
    // The event exists before the first notification can arrive.
    render_event_ = std::make_shared<platform::AudioEvent>();
    // Remembered so that Shutdown unregisters only what was registered. Without notifications
    // playback still works, and a rebuild then comes from a failed call.
    registered_ = platform::Succeeded(engine_->RegisterEndpointNotificationCallback(this));
    Log(LogLevel::INFO, "[WASAPIRenderer] 初始化完成: ", sample_rate, " Hz, ", channels, " ch, ",
        bits_per_sample, " bit");
    return true;
}

bool WASAPIRenderer::Start(const std::u16string& endpoint_id) {
    // Refused on the render thread too, because a start has to join that very thread.
    if (playing_.load() || OnRenderThread()) {
        Log(LogLevel::WARN, "[WASAPIRenderer] 已在播放中");
        return false;
    }
    if (render_thread_.joinable()) render_thread_.join();  // stopped from its own callback
    {
        // A step the engine's thread began before that Stop has ended after this.
        std::lock_guard fence(render_mutex_);
    }
    if (!engine_ || !render_event_) {
        Log(LogLevel::ERROR,
            "[WASAPIRenderer] 获取渲染设备失败: ", HexCode(platform::kAudclntENotInitialized));
        return false;
    }
    if (!InitAudioClient(endpoint_id)) {
        ReleaseDeviceObjects();
        return false;
    }
    // The endpoint starts full of zeros: a stream started empty has nothing to hand the server
    // until the first event, and a stream of Wine's PulseAudio driver started so kept about
    // 45 ms more queued in the server than its padding showed, for as long as it ran, so that
    // every completion came that much before the reply was heard.
    std::uint8_t* prefill = nullptr;
    // A refused prefill does not fail the start; it only means that no zeros are credited below.
    const bool prefilled =
        platform::Succeeded(render_client_->GetBuffer(buffer_frame_count_, &prefill)) &&
        prefill != nullptr &&
        platform::Succeeded(
            render_client_->ReleaseBuffer(buffer_frame_count_, platform::kBufferFlagsSilent));
    const HResult hr = audio_client_->Start();
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[WASAPIRenderer] 启动音频客户端失败: ", HexCode(hr));
        ReleaseDeviceObjects();
        return false;
    }
    stop_requested_.store(false);
    // Completion is judged against this time, so it must not still hold the last progress of an
    // earlier run.
    last_progress_ns_ = SteadyNowNs();
    playout_.Start(clear_count_.load(), SteadyNowNs());
    // The prefilled zeros count as written after the last audio. With 960 of them, a padding of
    // 960 or less shows that no audio is waiting in the endpoint.
    zeros_since_audio_ = prefilled ? buffer_frame_count_ : 0;
    SetParked(false);
    playing_.store(true);
    // Set here, not by the thread: a Stop before the thread runs must leave it cleared.
    engine_renders_.store(true);
    try {
        render_thread_ = std::thread([this] { RenderLoop(); });
    } catch (const std::system_error&) {
        // std::thread throws when the system cannot create a thread. The flags set just above are
        // taken back, so that a later Start is not refused as already playing.
        engine_renders_.store(false);
        playing_.store(false);
        audio_client_->Stop();
        ReleaseDeviceObjects();
        Log(LogLevel::ERROR,
            "[WASAPIRenderer] 启动音频客户端失败: ", HexCode(platform::kEOutOfMemory));
        return false;
    }
    Log(LogLevel::INFO,
        "[WASAPIRenderer] 播放已启动，设备类型: ", static_cast<int>(device_type_.load()),
        ", 延迟: ", latency_ms_.load(), " ms");
    return true;
}

void WASAPIRenderer::Stop() {
    const bool on_render_thread = OnRenderThread();
    if (!playing_.load()) {
        // Not playing, but a thread may still be left over from a Stop made in its own callback.
        if (!on_render_thread && render_thread_.joinable()) render_thread_.join();
        return;
    }
    Log(LogLevel::DEBUG, "[WASAPIRenderer] 停止播放");
    // Flags first, then the event: the loop may be in its long parked wait and must find the
    // request when it wakes. Only after the join and the fence below is the client stopped, when
    // no step can still be writing to it.
    stop_requested_.store(true);
    engine_renders_.store(false);
    completion_.Disarm();
    render_event_->Set();
    // From the completion callback the loop ends once the callback returns; it touches nothing
    // after that, and the join waits for the next Start, Stop or the destructor.
    if (!on_render_thread) {
        if (render_thread_.joinable()) render_thread_.join();
        // A step the engine's thread began before the flags changed has ended after this.
        std::lock_guard fence(render_mutex_);
    }
    if (audio_client_) {
        // WASAPI resets only a stopped stream, hence this order.
        audio_client_->Stop();
        audio_client_->Reset();
    }
    // After a Stop from the callback the flag is left for the next Start to clear.
    if (!on_render_thread) SetParked(false);
    playing_.store(false);
    Log(LogLevel::INFO, "[WASAPIRenderer] 播放停止, 总渲染帧: ", total_rendered_frames_.load(),
        ", 静音帧: ", silent_frames_.load(), ", 总入队样本: ", total_enqueued_samples_.load());
    const UnderrunFigures gaps = playout_.Figures();
    if (gaps.endpoint_underruns + gaps.starvations > 0) {
        Log(LogLevel::INFO, "[WASAPIRenderer] 播放空隙合计: 端点欠载 ", gaps.endpoint_underruns,
            " 次 ", gaps.endpoint_gap_us / 1000, " ms, 队列断流 ", gaps.starvations, " 次 ",
            gaps.starved_us / 1000, " ms");
    }
}

void WASAPIRenderer::Shutdown() {
    // Stop comes first because the render thread uses the objects released below. The notification
    // callback is unregistered while the engine that holds it still exists. A second call finds
    // nothing left to release.
    Stop();
    if (engine_ && registered_) engine_->UnregisterEndpointNotificationCallback(this);
    registered_ = false;
    ReleaseDeviceObjects();
    render_event_.reset();
    engine_.reset();
}

// --- endpoint ---

bool WASAPIRenderer::InitAudioClient(const std::u16string& endpoint_id) {
    // Follows the order WASAPI needs: Initialize must succeed before the event handle, buffer size
    // and render client can be had. A failure returns with members partly filled, and both callers
    // then clear them with ReleaseDeviceObjects.
    std::shared_ptr<platform::AudioDevice> device;
    HResult hr = endpoint_id.empty()
                     ? engine_->GetDefaultAudioEndpoint(platform::DataFlow::kRender,
                                                        platform::Role::kConsole, &device)
                     : engine_->GetDevice(endpoint_id, &device);
    // Success without a device becomes an error, so that one check covers both cases; the steps
    // below do the same.
    if (platform::Succeeded(hr) && !device) hr = platform::kENotFound;
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[WASAPIRenderer] 获取渲染设备失败: ", HexCode(hr));
        return false;
    }
    device_ = device;

    const DeviceType type = DetectDeviceType(*device_);
    device_type_.store(type);
    Log(LogLevel::DEBUG, "[WASAPIRenderer] 设备类型: ", static_cast<int>(type));

    hr = device_->ActivateAudioClient(&audio_client_);
    if (platform::Succeeded(hr) && !audio_client_) hr = platform::kEFail;
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[WASAPIRenderer] 激活音频客户端失败: ", HexCode(hr));
        return false;
    }

    std::unique_ptr<platform::WaveFormatExtensible> mix;
    hr = audio_client_->GetMixFormat(&mix);
    if (platform::Succeeded(hr) && !mix) hr = platform::kEFail;
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[WASAPIRenderer] 获取混合格式失败: ", HexCode(hr));
        return false;
    }
    device_format_ = WritableDeviceFormat(*mix, &has_extensible_format_);
    // Underruns and stretches are measured in device frames, so the policy needs this rate before
    // the first write.
    playout_.SetDeviceRate(device_format_.format.samples_per_sec);

    // Shared mode requires a periodicity of 0. The duration is only a request: GetBufferSize below
    // tells what was granted, and the render step computes its free space from that.
    hr =
        audio_client_->Initialize(platform::ShareMode::kShared, platform::kStreamFlagsEventCallback,
                                  playout_.BufferDuration(), 0, *mix, nullptr);
    mix.reset();
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[WASAPIRenderer] 初始化音频客户端失败: ", HexCode(hr));
        return false;
    }
    // An event-driven stream cannot start without its event. The same event serves each reopened
    // client, so Stop and Enqueue can wake the thread whichever endpoint is open.
    hr = audio_client_->SetEventHandle(render_event_);
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[WASAPIRenderer] 设置事件句柄失败: ", HexCode(hr));
        return false;
    }
    // Where the engine can, it fills the buffer from its own thread when it asks for data, and
    // wakes the render thread only for what only that thread does.
    client_renders_.store(platform::Succeeded(
        audio_client_->SetRenderCallback([this] { return RenderOnEngineThread(); })));
    if (client_renders_.load()) {
        Log(LogLevel::DEBUG, "[WASAPIRenderer] 由音频引擎线程直接填充缓冲区");
    }
    hr = audio_client_->GetBufferSize(&buffer_frame_count_);
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[WASAPIRenderer] 获取缓冲区大小失败: ", HexCode(hr));
        return false;
    }
    hr = audio_client_->GetRenderClient(&render_client_);
    if (platform::Succeeded(hr) && !render_client_) hr = platform::kEFail;
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[WASAPIRenderer] 获取渲染客户端失败: ", HexCode(hr));
        return false;
    }
    UpdateStreamLatency();
    session_.Attach(*audio_client_);
    {
        // Queued samples are kept at the device rate; a device with another rate gets them
        // converted, so they keep their pitch and length across a rebuild.
        std::lock_guard lock(queue_mutex_);
        ResampleQueueLocked(device_format_.format.samples_per_sec);
    }
    return true;
}

void WASAPIRenderer::ResampleQueueLocked(std::uint32_t to_rate) {
    // The caller holds queue_mutex_. A queue rate of 0 means that no device has been opened yet,
    // so anything queued is still at the input rate.
    const std::uint32_t from_rate =
        queue_rate_ != 0 ? queue_rate_
                         : static_cast<std::uint32_t>(std::max(input_sample_rate_, 0));
    // Recorded even when there is nothing to convert, because Enqueue converts new samples to this
    // rate.
    queue_rate_ = to_rate;
    if (queue_.empty() || from_rate == 0 || to_rate == 0 || SameRate(to_rate, from_rate)) return;
    const std::size_t channels = static_cast<std::size_t>(std::max(input_channels_, 1));
    std::deque<std::int16_t> converted;
    AppendResampled(queue_, queue_.size() / channels, channels, from_rate, to_rate, converted);
    queue_.swap(converted);
}

void WASAPIRenderer::UpdateStreamLatency() {
    std::int64_t latency = 0;
    // A failure keeps the previous figure, as latency is only reported and does not steer
    // playback.
    if (platform::Failed(audio_client_->GetStreamLatency(&latency))) return;
    latency_ms_.store(static_cast<int>(latency / kHundredNsPerMs));
    playout_.NoteStreamLatency(latency_ms_.load());
    Log(LogLevel::DEBUG, "[WASAPIRenderer] WASAPI 流延迟: ", latency_ms_.load(), " ms");
}

bool WASAPIRenderer::RebuildAudioClient(const std::u16string& endpoint_id) {
    // Counts attempts, so the number in the log includes failed ones. Type and buffer size are
    // copied before the reopen overwrites them.
    const int count = rebuild_count_.fetch_add(1) + 1;
    const DeviceType old_type = device_type_.load();
    const std::uint32_t old_frames = buffer_frame_count_;
    if (!ReopenAudioClient(endpoint_id)) return false;
    std::size_t queued;
    {
        std::lock_guard lock(queue_mutex_);
        queued = queue_.size();
    }
    Log(LogLevel::INFO, "[WASAPIRenderer] 端点重建成功 (#", count, ")",
        ", 设备类型: ", static_cast<int>(old_type), " -> ", static_cast<int>(device_type_.load()),
        ", bufferFrameCount: ", old_frames, " -> ", buffer_frame_count_,
        ", 流延迟: ", latency_ms_.load(), " ms", ", 队列残留样本: ", queued);
    first_render_logged_ = false;
    return true;
}

bool WASAPIRenderer::ReopenAudioClient(const std::u16string& endpoint_id) {
    // Serves both a device change and a larger buffer. The queue is not emptied, only converted if
    // the rate differs, so playback goes on from the next unread sample. After a failure no device
    // object is left.
    if (audio_client_) {
        audio_client_->Stop();
        audio_client_->Reset();
    }
    ReleaseDeviceObjects();
    // The new endpoint starts empty. Without this the time spent reopening would be counted as an
    // underrun after the last write.
    playout_.NoteEndpointEmptied();
    if (!InitAudioClient(endpoint_id)) {
        Log(LogLevel::ERROR, "[WASAPIRenderer] RebuildAudioClient: InitAudioClient 失败");
        ReleaseDeviceObjects();
        return false;
    }
    const HResult hr = audio_client_->Start();
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR,
            "[WASAPIRenderer] RebuildAudioClient: 启动音频客户端失败: ", HexCode(hr));
        ReleaseDeviceObjects();
        return false;
    }
    return true;
}

void WASAPIRenderer::ReleaseDeviceObjects() {
    // The callback holds a pointer to this renderer, so it is withdrawn before the client is let
    // go.
    if (audio_client_) audio_client_->SetRenderCallback({});
    client_renders_.store(false);
    session_.Detach();
    render_client_.reset();
    audio_client_.reset();
    device_.reset();
    first_render_logged_ = false;
}

// --- samples ---

void WASAPIRenderer::Enqueue(const void* data, std::size_t bytes) {
    if (data == nullptr || bytes == 0) return;
    const std::size_t channels = static_cast<std::size_t>(std::max(input_channels_, 1));
    // Only whole frames are taken: 7 bytes of stereo input hold 3 samples, which make 1 frame, and
    // the rest is dropped.
    const std::size_t frames = bytes / 2 / channels;
    const std::size_t n = frames * channels;
    if (n == 0) return;
    // Copied bytewise because the caller's memory need not be aligned for 16-bit samples, and
    // before the lock is taken, so that a render step waits less.
    std::vector<std::int16_t> samples(n);
    std::memcpy(samples.data(), data, n * 2);
    const std::uint32_t input_rate = static_cast<std::uint32_t>(std::max(input_sample_rate_, 0));
    {
        std::lock_guard lock(queue_mutex_);
        const std::uint32_t device_rate = queue_rate_ != 0 ? queue_rate_ : input_rate;
        // Set only when the queue goes from empty to filled, so it dates the first waiting piece.
        // HoldForJitterBuffer uses it to let a reply too short to reach the target play anyway.
        if (queue_.empty()) queue_filled_since_ns_ = SteadyNowNs();
        if (input_rate == 0 || SameRate(device_rate, input_rate)) {
            queue_.insert(queue_.end(), samples.begin(), samples.end());
        } else {
            AppendResampled(samples, frames, channels, input_rate, device_rate, queue_);
        }
        // While the endpoint is lost nothing drains the queue, so each addition has to be bounded
        // here.
        if (endpoint_lost_.load()) TrimQueueLocked();
        played_out_.store(false);
        // Set under the lock: a parked renderer is running, so its event exists.
        if (parked_) render_event_->Set();
    }
    total_enqueued_samples_.fetch_add(n);
}

void WASAPIRenderer::ClearQueue() {
    {
        // Emptying and counting share one lock, so ReadFrames never pairs samples from before a
        // clear with the count after it. Audio already handed to the endpoint plays on.
        std::lock_guard lock(queue_mutex_);
        queue_.clear();
        clear_count_.fetch_add(1);
    }
    Log(LogLevel::DEBUG, "[WASAPIRenderer] 队列已清空");
}

std::size_t WASAPIRenderer::ReadFrames(std::int16_t* destination, std::size_t frames,
                                       std::uint64_t* clears_at_read) {
    const std::size_t channels = static_cast<std::size_t>(std::max(input_channels_, 1));
    const std::size_t wanted = frames * channels;
    std::size_t taken;
    {
        std::lock_guard lock(queue_mutex_);
        *clears_at_read = clear_count_.load();
        // Takes what there is and lets zeros fill the rest. Asked for 480 stereo frames with 600
        // samples queued, it copies 600, clears 360 and returns 300 frames.
        taken = std::min(queue_.size(), wanted);
        std::copy_n(queue_.begin(), taken, destination);
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
    }
    std::fill(destination + taken, destination + wanted, std::int16_t{0});
    return taken / channels;
}

std::int64_t WASAPIRenderer::QueueDurationMs() {
    const std::int64_t channels = std::max(input_channels_, 1);
    std::lock_guard lock(queue_mutex_);
    const std::int64_t rate = queue_rate_ != 0 ? queue_rate_ : input_sample_rate_;
    if (rate <= 0) return 0;
    // Measured at the rate the queue is kept in, not the input rate: 9600 stereo samples at 48000
    // Hz are 100 ms.
    return static_cast<std::int64_t>(queue_.size()) * 1000 / (rate * channels);
}

// --- completion ---

void WASAPIRenderer::TrimQueueLocked() {
    // The caller holds queue_mutex_. The limit is in samples, at the rate of the queue and over
    // all channels.
    const std::uint64_t rate = queue_rate_ != 0
                                   ? queue_rate_
                                   : static_cast<std::uint64_t>(std::max(input_sample_rate_, 0));
    const std::uint64_t channels = static_cast<std::uint64_t>(std::max(input_channels_, 1));
    const std::size_t limit = static_cast<std::size_t>(
        rate * channels * static_cast<std::uint64_t>(kQueueLimitWithoutEndpoint.count()) / 1000);
    if (queue_.size() <= limit) return;
    const std::size_t excess = queue_.size() - limit;
    // The oldest samples go, so a returning endpoint continues with the most recent audio.
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(excess));
    // Warns once per outage; NoteEndpointOpen sets the count back to zero, which also allows the
    // next warning.
    if (dropped_samples_ == 0) {
        Log(LogLevel::WARN, "[WASAPIRenderer] 输出端点缺失，队列上限 ",
            kQueueLimitWithoutEndpoint.count(), " ms，丢弃最旧的音频");
    }
    dropped_samples_ += excess;
}

void WASAPIRenderer::NoteEndpointMissing(std::int64_t now_ns) {
    // Zero means the endpoint is there; the first failed rebuild starts the clock. Failures within
    // the grace period change nothing more, so a quick device switch keeps its whole queue.
    if (endpoint_missing_since_ns_ == 0) endpoint_missing_since_ns_ = now_ns;
    if (endpoint_lost_.load()) return;
    const std::int64_t missing_ms = (now_ns - endpoint_missing_since_ns_) / 1000000;
    if (missing_ms < kEndpointLossGrace.count()) return;
    Log(LogLevel::WARN, "[WASAPIRenderer] 输出端点已缺失 ", missing_ms,
        " ms，播放完成不再等待队列");
    // Flag and trim share one lock: an Enqueue either came before and is trimmed here, or sees the
    // flag and trims by itself.
    std::lock_guard lock(queue_mutex_);
    endpoint_lost_.store(true);
    TrimQueueLocked();
}

void WASAPIRenderer::NoteEndpointOpen() {
    // Cleared even when the loss was never declared, so that a later outage gets its full grace
    // period.
    endpoint_missing_since_ns_ = 0;
    if (!endpoint_lost_.load()) return;
    std::uint64_t dropped;
    {
        std::lock_guard lock(queue_mutex_);
        endpoint_lost_.store(false);
        dropped = std::exchange(dropped_samples_, 0);
    }
    Log(LogLevel::INFO, "[WASAPIRenderer] 输出端点已恢复，缺失期间丢弃样本: ", dropped);
}

bool WASAPIRenderer::CompletionDue(bool endpoint_lost) {
    // Called with render_mutex_ held. The lambda tells whether audio is still to be heard, in the
    // queue or in the endpoint, so an empty queue alone does not count as played out.
    const bool due = completion_.EndIfDue(SteadyNowNs(), endpoint_lost, last_progress_ns_, [this] {
        bool queued;
        {
            std::lock_guard lock(queue_mutex_);
            queued = !queue_.empty();
        }
        return queued || endpoint_holds_audio_;
    });
    // The reply is over. Were the stretch left open, a short pause before the next reply would
    // count as a starvation.
    if (due) playout_.EndStretch();
    return due;
}

void WASAPIRenderer::NotePlayedOut(bool endpoint_holds_audio) {
    endpoint_holds_audio_ = endpoint_holds_audio;
    if (endpoint_holds_audio) {
        played_out_.store(false);
        return;
    }
    // Test and store share the lock with Enqueue. Otherwise samples queued between the two would
    // have their false overwritten with true.
    std::lock_guard lock(queue_mutex_);
    played_out_.store(queue_.empty());
}

void WASAPIRenderer::StartWaitingForCompletion() {
    completion_.Arm(SteadyNowNs());
    {
        // Armed before the lock: a renderer about to park sees it and stays awake.
        std::lock_guard lock(queue_mutex_);
        if (parked_) render_event_->Set();
    }
    Log(LogLevel::DEBUG, "[WASAPIRenderer] 开始等待播放完成");
}

// --- render thread ---

void WASAPIRenderer::RenderLoop() {
    t_rendering_for = this;
    platform::AudioThreadPriority priority;
    if (!priority.Raised()) {
        Log(LogLevel::WARN, "[WASAPIRenderer] 无法提升线程优先级");
    } else {
        Log(LogLevel::INFO, "[WASAPIRenderer] 渲染线程优先级: ",
            priority.RealTime() ? (priority.ByRealtimeKit() ? "实时 (RealtimeKit)" : "实时")
                                : "已提升");
    }
    Log(LogLevel::DEBUG, "[WASAPIRenderer] 渲染线程启动");

    while (!stop_requested_.load()) {
        // Parked, or with the engine's thread taking the requests, the event brings everything
        // there is to do. A rebuild this thread asked for itself is retried on the clock.
        // An armed completion wait is looked at on the clock too: a device that stopped
        // signalling must not hold it beyond its bound.
        const bool event_only = parked_ || (client_renders_.load() && !rebuild_requested_.load() &&
                                            !completion_.Armed());
        const bool signalled = render_event_->Wait(event_only ? kParkedWait : kRenderWait);
        if (stop_requested_.load()) break;
        std::unique_lock render(render_mutex_);

        // The request is taken before the work starts, so one that arrives during the rebuild is
        // kept for another pass.
        if (rebuild_requested_.exchange(false)) {
            SetParked(false);  // the rebuilt stream starts at once
            std::u16string id;
            {
                std::lock_guard lock(pending_id_mutex_);
                // The swap leaves the pending id empty, so a retry after a failure opens the
                // default endpoint unless a notification has named another.
                id.swap(pending_device_id_);
            }
            Log(LogLevel::INFO, "[WASAPIRenderer] 检测到设备变更，开始重建音频端点");
            if (RebuildAudioClient(id)) {
                Log(LogLevel::INFO,
                    "[WASAPIRenderer] 音频端点重建完成，bufferFrameCount=", buffer_frame_count_);
                NoteEndpointOpen();
            } else {
                Log(LogLevel::ERROR, "[WASAPIRenderer] 音频端点重建失败，稍后将再次尝试");
                // Asks for the next attempt. Completion may end without an endpoint only after the
                // loss has been declared; until then a reply keeps waiting for the device.
                rebuild_requested_.store(true);
                NoteEndpointMissing(SteadyNowNs());
                const bool complete = endpoint_lost_.load() && CompletionDue(true);
                render.unlock();
                if (complete) completion_.RunCallback();
                // Waits out the retry delay unless Stop wakes the event first.
                const auto until = std::chrono::steady_clock::now() + kRebuildRetryDelay;
                // Other wakes, such as a device notification, do not shorten the delay; the loop
                // waits out the remainder.
                while (!stop_requested_.load() && std::chrono::steady_clock::now() < until) {
                    // The extra millisecond keeps a remainder below 1 ms from being cut to a wait
                    // of zero, which would make this loop spin.
                    render_event_->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now() + std::chrono::milliseconds(1)));
                }
            }
            continue;
        }
        // A wake with an empty queue and no armed wait leaves the stream parked.
        if (parked_ && !ResumeIfNeeded()) continue;
        if (!signalled || !render_client_ || !audio_client_) {
            if (CompletionDue(false)) {
                // Released before the callback, so that the engine's thread can go on filling the
                // endpoint however long it takes, and a Stop made by another thread can pass its
                // fence.
                render.unlock();
                completion_.RunCallback();
            }
            continue;
        }
        if (!RenderStep()) {
            // Done with render_mutex_ still held, which keeps the engine's thread away from the
            // client while it is replaced.
            if (playout_.GrowthDue()) GrowEndpointBuffer(SteadyNowNs());
            continue;
        }
        if (CompletionDue(false)) {
            render.unlock();
            completion_.RunCallback();
            continue;
        }
        ParkIfIdle();
    }
    Log(LogLevel::DEBUG, "[WASAPIRenderer] 渲染线程退出");
    t_rendering_for = nullptr;
}

bool WASAPIRenderer::RenderOnEngineThread() {
    // Whatever the render thread is doing with the lock held, it will look at the endpoint next.
    std::unique_lock render(render_mutex_, std::try_to_lock);
    // Stop clears engine_renders_ and then passes through render_mutex_, so once it holds that
    // lock no new step can start here. The other conditions leave an endpoint that is to be
    // reopened to the render thread.
    if (!render.owns_lock() || !engine_renders_.load() || stop_requested_.load() ||
        rebuild_requested_.load() || playout_.GrowthDue() || !render_client_ || !audio_client_) {
        return false;
    }
    {
        std::lock_guard lock(queue_mutex_);
        // A parked stream is stopped, and only the render thread restarts it.
        if (parked_) return false;
    }
    // False after a good step does not undo the write; it passes on what is left to do, such as
    // parking or ending the completion wait.
    return RenderStep() && !RenderThreadHasWork();
}

bool WASAPIRenderer::RenderThreadHasWork() {
    if (playout_.GrowthDue() || rebuild_requested_.load() || IdleLongEnough()) return true;
    // While a source is open the wait cannot be due: the engine's thread keeps the stream.
    if (!completion_.Armed() || completion_.SourcesOpen()) return false;
    // With an armed wait and nothing queued the end may come at any request, so the render thread
    // has to look each time.
    std::lock_guard lock(queue_mutex_);
    return queue_.empty();
}

void WASAPIRenderer::NoteCallFailed(const char* call, HResult hr) {
    Log(LogLevel::ERROR, "[WASAPIRenderer] ", call, " 失败: ", HexCode(hr));
    if (!IsEndpointInvalid(hr)) return;
    Log(LogLevel::WARN, "[WASAPIRenderer] 端点失效，标记重建");
    rebuild_requested_.store(true);
}

bool WASAPIRenderer::RenderStep() {
    // Needs render_mutex_. Fills all the free space of the endpoint, audio first and zeros after
    // it. Returns true also when the endpoint is full, and false when a call failed before the
    // write or the buffer should grow.
    std::uint32_t padding = 0;
    HResult hr = audio_client_->GetCurrentPadding(&padding);
    if (platform::Failed(hr)) {
        NoteCallFailed("GetCurrentPadding", hr);
        return false;
    }
    const std::int64_t now_ns = SteadyNowNs();
    // Comes before this step's write, because NoteWrite replaces the time and padding from which
    // the gap is computed.
    playout_.CheckEndpointUnderrun(now_ns);
    if (playout_.GrowthDue()) return false;
    // The endpoint plays in order: once its padding is no more than the zeros written after the
    // last audio, that audio has been played.
    const std::uint64_t zeros_before_write = zeros_since_audio_;
    if (padding >= buffer_frame_count_) {
        // With 960 frames buffered and 480 zeros at the end, 480 frames of audio are still to be
        // played; with 960 or more zeros there are none.
        NotePlayedOut(padding > zeros_before_write);
        return true;
    }
    const std::uint32_t available = buffer_frame_count_ - padding;
    // Reached only when the device has made room. A device that stalls with a full buffer leaves
    // this time behind, which the completion check can see.
    last_progress_ns_ = now_ns;

    std::uint8_t* buffer = nullptr;
    hr = render_client_->GetBuffer(available, &buffer);
    if (platform::Failed(hr) || buffer == nullptr) {
        NoteCallFailed("GetBuffer", hr);
        return false;
    }

    const std::size_t channels = static_cast<std::size_t>(std::max(input_channels_, 1));
    // Only ever grows, so a steady stream stops allocating after its first steps.
    if (render_scratch_.size() < channels * available) render_scratch_.resize(channels * available);
    std::int16_t* const scratch = render_scratch_.data();
    std::size_t read = 0;
    std::uint64_t clears_at_read = 0;
    // While a stretch is held back, read stays 0 and the whole write is zeros: the stream keeps
    // running and the queue keeps filling. The clears are still read, as NoteWritten needs them
    // either way.
    if (HoldForJitterBuffer(now_ns)) {
        clears_at_read = clear_count_.load();
    } else {
        read = ReadFrames(scratch, available, &clears_at_read);
    }
    const std::size_t device_channels = device_format_.format.channels;
    WriteDeviceFrames(scratch, read, channels, device_channels,
                      IsFloatDeviceFormat(device_format_, has_extensible_format_), available,
                      buffer);

    // The silent flag makes the endpoint treat the frames as silence whatever the buffer contains.
    hr = render_client_->ReleaseBuffer(available, read == 0 ? platform::kBufferFlagsSilent : 0);
    if (platform::Failed(hr)) NoteCallFailed("ReleaseBuffer", hr);

    // The endpoint now holds the old padding plus this write. This call also changes
    // zeros_since_audio_, which is why the next line uses the copy taken before it.
    NoteWritten(read, available, padding + available, now_ns, clears_at_read);
    NotePlayedOut(read > 0 || padding > zeros_before_write);
    total_rendered_frames_.fetch_add(read);
    // Counts all zeros written here, also those of a held or idle stream, so it is no measure of
    // gaps.
    silent_frames_.fetch_add(available - read);
    ++render_cycle_count_;

    if (!first_render_logged_ && read > 0) {
        Log(LogLevel::DEBUG, "[WASAPIRenderer] 首次渲染: ", read, " 帧",
            ", deviceCh=", device_channels, ", deviceSR=", device_format_.format.samples_per_sec,
            ", bufferFrameCount=", buffer_frame_count_);
        first_render_logged_ = true;
    }
    if (render_cycle_count_ % 100 == 0) {
        Log(LogLevel::DEBUG, "[WASAPIRenderer] 渲染状态 #", render_cycle_count_,
            " - 总渲染: ", total_rendered_frames_.load(), " 帧", ", 静音: ", silent_frames_.load(),
            " 帧", ", 队列: ", QueueDurationMs(), " ms");
    }
    return true;
}

// --- underruns ---

void WASAPIRenderer::GrowEndpointBuffer(std::int64_t now_ns) {
    const std::int64_t old_duration = playout_.GrowBuffer(now_ns);
    std::u16string id;
    // Reopens the device in use instead of moving to the default one. Without a device the id
    // stays empty, which selects the default.
    if (device_) device_->GetId(&id);
    // The endpoint is empty right now, so reopening it loses no audio.
    if (!ReopenAudioClient(id)) {
        // The retry goes through the ordinary rebuild, which then asks again for the size that
        // last worked.
        playout_.UndoGrowth(old_duration);
        rebuild_requested_.store(true);
        return;
    }
    Log(LogLevel::WARN, "[WASAPIRenderer] 端点反复欠载，缓冲增大: ", old_duration / kHundredNsPerMs,
        " ms -> ", playout_.BufferDuration() / kHundredNsPerMs,
        " ms, bufferFrameCount=", buffer_frame_count_);
}

void WASAPIRenderer::NoteWritten(std::size_t audio_frames, std::size_t frames,
                                 std::uint32_t padding, std::int64_t now_ns,
                                 std::uint64_t clears_at_read) {
    // A write of 960 frames with 300 of audio sets this to 660; a following write of 480 zeros
    // makes it 1140.
    zeros_since_audio_ = audio_frames > 0 ? frames - audio_frames : zeros_since_audio_ + frames;
    playout_.NoteWrite(audio_frames, frames, padding, now_ns, clears_at_read);
    // A clear that came while this write was on its way ends the stretch after its samples: the
    // next audio starts a new one.
    playout_.EndStretchOnClear(clear_count_.load());
}

bool WASAPIRenderer::IdleLongEnough() const {
    const std::uint64_t rate = device_format_.format.samples_per_sec;
    // Multiplied out instead of divided, so no part of a millisecond is lost. The rate is 0 until
    // a device has been opened.
    return rate != 0 && zeros_since_audio_ * 1000 >=
                            rate * static_cast<std::uint64_t>(kParkAfterSilence.count());
}

void WASAPIRenderer::ParkIfIdle() {
    if (!audio_client_ || !IdleLongEnough() || rebuild_requested_.load() || playout_.GrowthDue()) {
        return;
    }
    {
        std::lock_guard lock(queue_mutex_);
        // Checked and parked under one lock. An Enqueue that comes later sees parked_ and sets the
        // event; with a gap between the two, its samples could lie unheard until the parked wait
        // ran out.
        if (!queue_.empty() || completion_.Armed()) return;
        parked_ = true;
    }
    // Only zeros are left in the endpoint: dropping them loses nothing.
    audio_client_->Stop();
    audio_client_->Reset();
    playout_.NoteEndpointEmptied();
    Log(LogLevel::DEBUG, "[WASAPIRenderer] 无待播音频，渲染线程休眠");
}

bool WASAPIRenderer::ResumeIfNeeded() {
    {
        std::lock_guard lock(queue_mutex_);
        // An armed wait ends the parking even with nothing queued, so that the loop goes back to
        // checking it on the clock.
        if (queue_.empty() && !completion_.Armed()) return false;
        parked_ = false;
    }
    // A stream that cannot start fails its next padding call, which rebuilds it.
    if (audio_client_) audio_client_->Start();
    Log(LogLevel::DEBUG, "[WASAPIRenderer] 有待播音频，渲染线程恢复");
    return true;
}

void WASAPIRenderer::SetParked(bool parked) {
    std::lock_guard lock(queue_mutex_);
    parked_ = parked;
}

bool WASAPIRenderer::HoldForJitterBuffer(std::int64_t now_ns) {
    const std::optional<std::int64_t> threshold_ns = playout_.StartThresholdNs(now_ns);
    // No threshold means that a stretch is playing: holding it back now would itself make a gap.
    if (!threshold_ns) return false;
    const std::int64_t target_ns = *threshold_ns;
    const std::int64_t channels = std::max(input_channels_, 1);
    std::lock_guard lock(queue_mutex_);
    // The second test bounds the delay: a piece shorter than the target plays once it has waited
    // that long.
    if (queue_.empty() || now_ns - queue_filled_since_ns_ >= target_ns) return false;
    const std::int64_t rate = queue_rate_ != 0 ? queue_rate_ : input_sample_rate_;
    if (rate <= 0) return false;
    // 1920 stereo samples at 48000 Hz are 960 frames, or 20 ms. Against a target of 40 ms they are
    // held until more arrives or 40 ms have passed.
    const std::int64_t queued_ns =
        static_cast<std::int64_t>(queue_.size()) / channels * 1000000000 / rate;
    return queued_ns < target_ns;
}

// --- notifications ---

platform::HResult WASAPIRenderer::QueryInterface(const platform::Guid& iid, void** object) {
    if (object == nullptr) return platform::kEPointer;
    if (iid == platform::kIidUnknown || iid == platform::kIidNotificationClient) {
        *object = static_cast<platform::NotificationClient*>(this);
        // By COM's rule a pointer that is handed out carries its own reference, and a refused
        // request leaves a null pointer.
        AddRef();
        return platform::kSOk;
    }
    *object = nullptr;
    return platform::kENoInterface;
}

std::uint32_t WASAPIRenderer::AddRef() {
    return static_cast<std::uint32_t>(ref_count_.fetch_add(1) + 1);
}

std::uint32_t WASAPIRenderer::Release() {
    // The owner deletes the renderer; the count is only bookkeeping.
    return static_cast<std::uint32_t>(ref_count_.fetch_sub(1) - 1);
}

void WASAPIRenderer::RequestRebuild(bool clear_pending_id) {
    if (clear_pending_id) {
        std::lock_guard lock(pending_id_mutex_);
        // An empty id makes the rebuild open the default endpoint. An id left from an earlier
        // notification might name the device that has just gone.
        pending_device_id_.clear();
    }
    // Set before the event, so the woken loop finds it. The reopening itself is left to the render
    // thread, which keeps the notifying thread from waiting for it.
    rebuild_requested_.store(true);
    if (const std::shared_ptr<platform::AudioEvent> event = render_event_) event->Set();
}

platform::HResult WASAPIRenderer::OnDeviceStateChanged(std::u16string_view, std::uint32_t state) {
    // The device is not compared with the open one: each state other than active leads back to the
    // default endpoint.
    if (state == platform::kDeviceStateActive) return platform::kSOk;
    Log(LogLevel::DEBUG, "[WASAPIRenderer] OnDeviceStateChanged: state=", state,
        ", 标记重建以回到当前默认设备");
    RequestRebuild(true);
    return platform::kSOk;
}

platform::HResult WASAPIRenderer::OnDeviceAdded(std::u16string_view) {
    // A new device matters only once it becomes the default, and that is reported separately.
    return platform::kSOk;
}

platform::HResult WASAPIRenderer::OnDeviceRemoved(std::u16string_view) {
    Log(LogLevel::DEBUG, "[WASAPIRenderer] OnDeviceRemoved，标记重建");
    RequestRebuild(true);
    return platform::kSOk;
}

platform::HResult WASAPIRenderer::OnDefaultDeviceChanged(platform::DataFlow flow,
                                                         platform::Role role,
                                                         std::u16string_view default_device_id) {
    // Changes are reported for each flow and role; InitAudioClient opens the console render
    // default, so only that one counts.
    if (flow != platform::DataFlow::kRender || role != platform::Role::kConsole) {
        return platform::kSOk;
    }
    Log(LogLevel::INFO, "[WASAPIRenderer] 默认播放设备已更改，标记重建");
    {
        std::lock_guard lock(pending_id_mutex_);
        // Stored before the request is made, so that the rebuild it triggers finds the id; passing
        // false below keeps it.
        pending_device_id_ = default_device_id;
    }
    RequestRebuild(false);
    return platform::kSOk;
}

platform::HResult WASAPIRenderer::OnPropertyValueChanged(std::u16string_view,
                                                         platform::PropertyKey) {
    return platform::kSOk;
}

}  // namespace talven
