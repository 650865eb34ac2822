// The audio engine on the virtual device.
#include "platform/audio/audio_engine_backends.h"

#include "platform/audio/thread_priority.h"
#include "platform/audio/virtual_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace talven::platform {

using Clock = std::chrono::steady_clock;

// Members are initialised in the order they are declared, and the thread may run at once, so
// thread_ has to be declared after everything Run uses.
VirtualStream::VirtualStream(VirtualAudio::State& system_state, std::u16string id,
                             WaveFormatExtensible format, bool accepts_callback)
    : system(system_state),
      device_id(std::move(id)),
      mix_format(format),
      frame_bytes(format.format.block_align),
      accepts_render_callback(accepts_callback),
      thread_([this] { Run(); }) {}

// closing is set under the mutex so that Run cannot miss it between testing its condition and
// going to sleep. The join must finish before the members Run uses are destroyed. A thread cannot
// join itself, so the last reference to a stream must not be dropped on the stream's own thread.
VirtualStream::~VirtualStream() {
    {
        std::lock_guard lock(mutex);
        closing = true;
    }
    wake.notify_all();
    thread_.join();
}

// Puts the stream in a failed state whose code later calls return; if it breaks twice, the first
// code stays. The event is set after the mutex is released, so a client waiting on it can wake and
// learn the code from its next call.
void VirtualStream::Break(HResult code) {
    std::shared_ptr<AudioEvent> to_signal;
    {
        std::lock_guard lock(mutex);
        // Has to come before broken is set: AdvanceLocked does nothing on a broken stream, and the
        // frames due so far would go unrecorded.
        AdvanceLocked();
        if (broken == kSOk) broken = code;
        started = false;
        to_signal = event;
    }
    if (to_signal) to_signal->Set();
}

// Brings the stream up to the present: works out how many frames the clock says are due, takes
// what it can from the ring and records the result as played. The caller holds mutex. Methods that
// depend on fill call this first, so the level is current between periods too.
void VirtualStream::AdvanceLocked() {
    if (!clock_running || broken != kSOk) return;
    const double elapsed = std::chrono::duration<double>(Clock::now() - origin).count();
    // Counted from the last Start and not added up per call, so rounding does not pile up. At
    // 48000 Hz and pace 2, 0.25 s after a start with consumed at 1000, due is 1000 + 24000 =
    // 25000.
    const std::uint64_t due =
        consumed_at_origin +
        static_cast<std::uint64_t>(elapsed * mix_format.format.samples_per_sec * pace);
    // Not one new frame is due yet. The test also keeps the unsigned difference below from
    // wrapping.
    if (due <= consumed) return;
    const std::size_t frames = static_cast<std::size_t>(due - consumed);
    const double frame_ns = 1e9 / (mix_format.format.samples_per_sec * pace);
    // The steady-clock time of the chunk's first frame. At 48000 Hz and pace 1 a frame lasts about
    // 20833 ns, so a chunk starting 480 frames past the origin begins 10 ms after it.
    const std::int64_t first_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(origin.time_since_epoch()).count() +
        static_cast<std::int64_t>(static_cast<double>(consumed - consumed_at_origin) * frame_ns);
    consumed = due;
    played_chunk.assign(frames * frame_bytes, 0);
    // With 480 frames due and 300 queued, 300 are taken, the last 180 stay zero and count as
    // starved. A stopped stream plays 480 zeros, keeps its queue and counts none as starved.
    const std::size_t taken = started ? std::min<std::size_t>(frames, fill) : 0;
    // Copied frame by frame because the ring may wrap inside the chunk: with 1440 slots, slot 0
    // follows slot 1439.
    for (std::size_t i = 0; i < taken; ++i) {
        std::memcpy(played_chunk.data() + i * frame_bytes, ring.data() + ring_read * frame_bytes,
                    frame_bytes);
        ring_read = (ring_read + 1) % buffer_frames;
    }
    fill -= static_cast<std::uint32_t>(taken);
    const std::size_t starved = started ? frames - taken : 0;
    // Recorded under the stream's lock, so that chunks played by different threads stay in order.
    system.RecordPlayed(device_id, mix_format, played_chunk, frames, starved, session.volume,
                        session.mute, first_ns, frame_ns);
}

// Holds mutex except while it waits or calls out. Each period it advances the stream, then lets
// the render callback do the work or, failing that, sets the event.
void VirtualStream::Run() {
    // The system's audio engine runs above ordinary work; so does the stand-in's.
    const AudioThreadPriority priority;
    std::unique_lock lock(mutex);
    auto next = Clock::now();
    while (!closing) {
        if (!started) {
            // A stopped stream is not signalled: nothing to wake for until it starts again.
            wake.wait(lock, [this] { return closing || started; });
            // Time spent stopped must not count as missed periods.
            next = Clock::now();
            continue;
        }
        // Ten milliseconds of stream time, but at least 1 ms of real time: pace 2 gives 5 ms, pace
        // 20 gives 1 ms and not 0.5. The longer period loses no frames, because AdvanceLocked goes
        // by the clock.
        const auto period = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(std::max(1.0, 10.0 / pace)));
        next += period;
        const auto now = Clock::now();
        if (next < now) next = now;  // late: skip the missed periods instead of bursting
        wake.wait_until(lock, next, [this] { return closing; });
        // The mutex was free during the wait, so the flags are read again. While device threads
        // are held, periods are skipped but the clock goes on, and the next advance takes all the
        // frames that fell due.
        if (closing || !started || system.device_threads_held.load()) continue;
        AdvanceLocked();
        // The copy keeps the event alive after the unlock, even if SetEventHandle swaps it. The
        // mutex is released because the callback or the woken client may call methods that lock
        // it.
        const std::shared_ptr<AudioEvent> to_signal = event;
        lock.unlock();
        if (!RenderHere() && to_signal) to_signal->Set();
        lock.lock();
    }
}

// A true result means the callback dealt with the period and the event is not set. render_mutex
// stays held during the call, so SetRenderCallback waits for a running callback; the callback
// itself must therefore not call SetRenderCallback.
bool VirtualStream::RenderHere() {
    std::lock_guard lock(render_mutex);
    if (!render) return false;
    try {
        return render();
    } catch (...) {
        return false;  // the owner's thread takes over
    }
}

namespace {

// Writing takes two steps: GetBuffer lends the scratch area and ReleaseBuffer copies it into the
// ring. The loan is noted in the stream, so render clients of one stream share it and one buffer
// can be out at a time.
class VirtualRenderClient final : public AudioRenderClient {
  public:
    explicit VirtualRenderClient(std::shared_ptr<VirtualStream> stream)
        : stream_(std::move(stream)) {}

    HResult GetBuffer(std::uint32_t frames, std::uint8_t** data) override {
        if (data == nullptr) return kEPointer;
        *data = nullptr;
        std::lock_guard lock(stream_->mutex);
        if (stream_->broken != kSOk) return stream_->broken;
        if (stream_->buffer_out) return kAudclntEOutOfOrder;
        stream_->AdvanceLocked();
        // Frames already due have just left the ring, and fill is at most buffer_frames, so the
        // subtraction cannot wrap. With 1440 frames and 1000 queued, 440 are accepted and 441
        // refused. A granted request for zero frames still has to be released.
        if (frames > stream_->buffer_frames - stream_->fill) return kAudclntEBufferTooLarge;
        // The resize may move the memory, so a pointer from an earlier GetBuffer must not be used
        // any more.
        stream_->scratch.resize(static_cast<std::size_t>(frames) * stream_->frame_bytes);
        stream_->buffer_out = true;
        stream_->buffer_requested = frames;
        *data = stream_->scratch.data();
        return kSOk;
    }

    HResult ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) override {
        const bool silent = (flags & kBufferFlagsSilent) != 0;
        {
            std::lock_guard lock(stream_->mutex);
            VirtualStream& s = *stream_;
            if (s.broken != kSOk) return s.broken;
            if (!s.buffer_out) return kAudclntEOutOfOrder;
            // Cleared before the size check, so a release that is too large also gives up the
            // buffer, with nothing queued. Releasing fewer frames than requested is allowed, and
            // the rest are dropped.
            s.buffer_out = false;
            if (frames > s.buffer_requested) return kAudclntEInvalidSize;
            // Frames that fell due while the buffer was out played before these arrive.
            s.AdvanceLocked();
            if (silent) std::fill(s.scratch.begin(), s.scratch.end(), 0);
            for (std::uint32_t i = 0; i < frames; ++i) {
                // The first free slot: with 1440 slots, reading at 1400 and 100 queued, 1500 %
                // 1440 = 60. GetBuffer checked the room, and fill can only shrink while the buffer
                // is out.
                const std::size_t slot = (s.ring_read + s.fill) % s.buffer_frames;
                std::memcpy(s.ring.data() + slot * s.frame_bytes,
                            s.scratch.data() + i * s.frame_bytes, s.frame_bytes);
                ++s.fill;
            }
        }
        stream_->system.RecordWritten(stream_->device_id, frames, silent);
        // Copied under the system's mutex but called with neither lock held, so the hook may
        // itself use the stream or the system.
        VirtualAudio::ReleaseHook hook;
        {
            std::lock_guard lock(stream_->system.mutex);
            hook = stream_->system.release_hook;
        }
        if (hook) hook(frames, silent);
        return kSOk;
    }

  private:
    std::shared_ptr<VirtualStream> stream_;
};

// Volume and mute live in the stream's session, so objects made for the same stream see the same
// values. They do not scale the samples: AdvanceLocked hands them over beside the unchanged chunk.
class VirtualSessionVolume final : public SimpleAudioVolume {
  public:
    explicit VirtualSessionVolume(std::shared_ptr<VirtualStream> stream)
        : stream_(std::move(stream)) {}

    HResult SetMasterVolume(float level) override {
        // Written as a negated range so that NaN, which fails both comparisons, is refused as
        // well.
        if (!(level >= 0.0f && level <= 1.0f)) return kEInvalidArg;
        return Update([&](VirtualSessionState& s) { s.volume = level; });
    }
    HResult GetMasterVolume(float* level) override {
        if (level == nullptr) return kEPointer;
        std::lock_guard lock(stream_->mutex);
        if (stream_->broken != kSOk) return stream_->broken;
        *level = stream_->session.volume;
        return kSOk;
    }
    HResult SetMute(bool mute) override {
        return Update([&](VirtualSessionState& s) { s.mute = mute; });
    }
    HResult GetMute(bool* mute) override {
        if (mute == nullptr) return kEPointer;
        std::lock_guard lock(stream_->mutex);
        if (stream_->broken != kSOk) return stream_->broken;
        *mute = stream_->session.mute;
        return kSOk;
    }

    // Changes the session under the stream's mutex and passes a copy to the system after
    // unlocking. It is public because VirtualSessionControl sends its name and icon path through
    // it.
    template <typename F>
    HResult Update(F&& change) {
        VirtualSessionState copy;
        {
            std::lock_guard lock(stream_->mutex);
            if (stream_->broken != kSOk) return stream_->broken;
            change(stream_->session);
            copy = stream_->session;
        }
        stream_->system.RecordSession(stream_->device_id, copy);
        return kSOk;
    }

  private:
    std::shared_ptr<VirtualStream> stream_;
};

class VirtualSessionControl final : public AudioSessionControl {
  public:
    explicit VirtualSessionControl(std::shared_ptr<VirtualStream> stream)
        : volume_(std::move(stream)) {}

    HResult SetDisplayName(std::u16string_view name) override {
        return volume_.Update([&](VirtualSessionState& s) { s.display_name = name; });
    }
    HResult SetIconPath(std::u16string_view path) override {
        return volume_.Update([&](VirtualSessionState& s) { s.icon_path = path; });
    }

  private:
    VirtualSessionVolume volume_;  // shares its update path
};

bool RenderCallbacksEnabled(VirtualAudio::State& system) {
    std::lock_guard lock(system.mutex);
    return system.render_callbacks;
}

// The calls build on each other: Initialize, then SetEventHandle, then Start; the service getters
// need Initialize alone. The client and its services work on one shared stream, which lives until
// the last of them lets go.
class VirtualAudioClient final : public AudioClient {
  public:
    VirtualAudioClient(VirtualAudio::State& system, std::u16string device_id,
                       WaveFormatExtensible mix_format)
        : system_(system),
          mix_format_(mix_format),
          stream_(std::make_shared<VirtualStream>(system, std::move(device_id), mix_format,
                                                  RenderCallbacksEnabled(system))) {
        std::lock_guard lock(system_.mutex);
        // The list holds weak references and keeps no stream alive, so expired entries are cleared
        // out whenever a new one is added.
        std::erase_if(system_.streams, [](const auto& weak) { return weak.expired(); });
        system_.streams.push_back(stream_);
    }

    HResult GetMixFormat(std::unique_ptr<WaveFormatExtensible>* format) override {
        if (format == nullptr) return kEPointer;
        *format = std::make_unique<WaveFormatExtensible>(mix_format_);
        return Broken();
    }

    HResult Initialize(ShareMode mode, std::uint32_t, std::int64_t buffer_duration, std::int64_t,
                       const WaveFormatExtensible& format, const Guid*) override {
        if (mode != ShareMode::kShared) return kAudclntEUnsupportedFormat;
        const WaveFormatEx& a = format.format;
        const WaveFormatEx& b = mix_format_.format;
        // There is no conversion: samples are copied byte for byte into a ring laid out for the
        // mix format, so these fields have to match.
        if (a.channels != b.channels || a.samples_per_sec != b.samples_per_sec ||
            a.bits_per_sample != b.bits_per_sample ||
            IsFloatFormat(format) != IsFloatFormat(mix_format_)) {
            return kAudclntEUnsupportedFormat;
        }
        {
            std::lock_guard lock(stream_->mutex);
            if (stream_->broken != kSOk) return stream_->broken;
            if (stream_->initialized) return kAudclntEAlreadyInitialized;
            // The duration is in units of 100 ns, with 3 ms as the minimum even for zero. At 48000
            // Hz, 200000 gives 20 ms or 960 frames; at 44100 Hz the minimum is 132.3 frames,
            // rounded up to 133.
            const double seconds =
                static_cast<double>(std::max<std::int64_t>(buffer_duration, 30000)) / 1e7;
            stream_->buffer_frames =
                static_cast<std::uint32_t>(std::ceil(seconds * b.samples_per_sec));
            stream_->ring.assign(
                static_cast<std::size_t>(stream_->buffer_frames) * stream_->frame_bytes, 0);
            stream_->initialized = true;
            stream_->session = {};
        }
        // A new session starts at full volume, unmuted and unnamed.
        system_.RecordSession(stream_->device_id, VirtualSessionState{});
        return kSOk;
    }

    HResult SetEventHandle(std::shared_ptr<AudioEvent> event) override {
        if (!event) return kEInvalidArg;
        std::lock_guard lock(stream_->mutex);
        if (!stream_->initialized) return kAudclntENotInitialized;
        stream_->event = std::move(event);
        return kSOk;
    }

    HResult SetRenderCallback(std::function<bool()> render) override {
        if (!stream_->accepts_render_callback) return kENotImpl;
        {
            // This lock ends before render_mutex is taken. A running callback holds render_mutex
            // and may need mutex, so waiting for it with mutex held could deadlock.
            std::lock_guard lock(stream_->mutex);
            if (!stream_->initialized) return kAudclntENotInitialized;
        }
        std::lock_guard lock(stream_->render_mutex);
        // Once this is set, the earlier callback has finished and is not called again. An empty
        // function brings the event back into use.
        stream_->render = std::move(render);
        return kSOk;
    }

    HResult GetBufferSize(std::uint32_t* frames) override {
        if (frames == nullptr) return kEPointer;
        std::lock_guard lock(stream_->mutex);
        if (!stream_->initialized) return kAudclntENotInitialized;
        *frames = stream_->buffer_frames;
        return kSOk;
    }

    // The latency is the length of the whole buffer in units of 100 ns: 960 frames at 48000 Hz
    // give 200000, or 20 ms.
    HResult GetStreamLatency(std::int64_t* latency) override {
        if (latency == nullptr) return kEPointer;
        std::lock_guard lock(stream_->mutex);
        if (!stream_->initialized) return kAudclntENotInitialized;
        *latency = static_cast<std::int64_t>(stream_->buffer_frames) * 10000000 /
                   mix_format_.format.samples_per_sec;
        return kSOk;
    }

    HResult GetCurrentPadding(std::uint32_t* frames) override {
        if (frames == nullptr) return kEPointer;
        if (const HResult injected = system_.TakePaddingFailure(); injected != kSOk) {
            return injected;
        }
        std::lock_guard lock(stream_->mutex);
        if (stream_->broken != kSOk) return stream_->broken;
        if (!stream_->initialized) return kAudclntENotInitialized;
        stream_->AdvanceLocked();
        *frames = stream_->fill;
        return kSOk;
    }

    HResult Start() override {
        // Read once per start, so a change of the system's pace reaches a running stream at its
        // next Start.
        const double pace = [&] {
            std::lock_guard lock(system_.mutex);
            return system_.pace;
        }();
        {
            std::lock_guard lock(stream_->mutex);
            if (stream_->broken != kSOk) return stream_->broken;
            if (!stream_->initialized) return kAudclntENotInitialized;
            if (stream_->started) return kAudclntENotStopped;
            // Needed even with a render callback, because Run falls back to the event when the
            // callback returns false or throws.
            if (!stream_->event) return kAudclntEEventHandleNotSet;
            stream_->AdvanceLocked();  // the zeros played while it was stopped
            // The advance above still needed the old pace and origin. From here the count goes on
            // from the present total at the new pace.
            stream_->pace = pace;
            stream_->origin = std::chrono::steady_clock::now();
            stream_->consumed_at_origin = stream_->consumed;
            stream_->started = true;
            stream_->clock_running = true;
        }
        stream_->wake.notify_all();
        return kSOk;
    }

    HResult Stop() override {
        std::lock_guard lock(stream_->mutex);
        if (!stream_->initialized) return kAudclntENotInitialized;
        if (!stream_->started) return kSFalse;
        // Done while started is still set, so that frames due up to now come from the queue and
        // are not played as zeros.
        stream_->AdvanceLocked();
        // The clock goes on, so a stopped stream plays silence while its queue waits for the next
        // Start or for Reset.
        stream_->started = false;
        return kSOk;
    }

    HResult Reset() override {
        std::lock_guard lock(stream_->mutex);
        if (!stream_->initialized) return kAudclntENotInitialized;
        if (stream_->started) return kAudclntENotStopped;
        // This is enough to drop the queue: the next write lands at ring_read. consumed stays, so
        // the stream's position does not go back.
        stream_->fill = 0;
        return kSOk;
    }

    HResult GetRenderClient(std::shared_ptr<AudioRenderClient>* client) override {
        return Service(client, [&] { return std::make_shared<VirtualRenderClient>(stream_); });
    }

    HResult GetSimpleAudioVolume(std::shared_ptr<SimpleAudioVolume>* volume) override {
        return Service(volume, [&] { return std::make_shared<VirtualSessionVolume>(stream_); });
    }

    HResult GetSessionControl(std::shared_ptr<AudioSessionControl>* control) override {
        return Service(control, [&] { return std::make_shared<VirtualSessionControl>(stream_); });
    }

  private:
    HResult Broken() {
        std::lock_guard lock(stream_->mutex);
        return stream_->broken;
    }

    // Common to the three getters. make runs after the mutex is released and builds a new object
    // each time; these agree with each other because their state is in the stream.
    template <typename T, typename Make>
    HResult Service(std::shared_ptr<T>* out, Make make) {
        if (out == nullptr) return kEPointer;
        out->reset();
        {
            std::lock_guard lock(stream_->mutex);
            if (stream_->broken != kSOk) return stream_->broken;
            if (!stream_->initialized) return kAudclntENotInitialized;
        }
        *out = make();
        return kSOk;
    }

    VirtualAudio::State& system_;
    const WaveFormatExtensible mix_format_;
    std::shared_ptr<VirtualStream> stream_;
};

class VirtualPropertyStore final : public PropertyStore {
  public:
    explicit VirtualPropertyStore(VirtualDeviceInfo info) : info_(std::move(info)) {}

    HResult GetValue(PropertyKey key, PropVariant* value) override {
        if (value == nullptr) return kEPointer;
        const std::u16string& text =
            key == PropertyKey::kDeviceFriendlyName ? info_.friendly_name : info_.enumerator_name;
        if (text.empty()) {
            *value = std::monostate{};
        } else {
            *value = text;
        }
        return kSOk;
    }

  private:
    VirtualDeviceInfo info_;
};

// Holds an id and looks the device up on each call that needs more, so the object can outlive the
// device it names.
class VirtualDevice final : public AudioDevice {
  public:
    VirtualDevice(VirtualAudio::State& system, std::u16string id)
        : system_(system), id_(std::move(id)) {}

    HResult GetId(std::u16string* id) override {
        if (id == nullptr) return kEPointer;
        *id = id_;
        return kSOk;
    }

    HResult GetState(std::uint32_t* state) override {
        if (state == nullptr) return kEPointer;
        std::lock_guard lock(system_.mutex);
        auto it = system_.device_states.find(id_);
        *state = it == system_.device_states.end() ? kDeviceStateNotPresent : it->second;
        return kSOk;
    }

    HResult OpenPropertyStore(std::unique_ptr<PropertyStore>* store) override {
        if (store == nullptr) return kEPointer;
        std::lock_guard lock(system_.mutex);
        const VirtualDeviceInfo* info = system_.FindDeviceLocked(id_);
        if (info == nullptr) return kENotFound;
        *store = std::make_unique<VirtualPropertyStore>(*info);
        return kSOk;
    }

    HResult ActivateAudioClient(std::unique_ptr<AudioClient>* client) override {
        if (client == nullptr) return kEPointer;
        WaveFormatExtensible format;
        {
            std::lock_guard lock(system_.mutex);
            const VirtualDeviceInfo* info = system_.FindDeviceLocked(id_);
            if (info == nullptr) return kAudclntEDeviceInvalidated;
            if (info->flow != DataFlow::kRender) return kENoInterface;
            auto state = system_.device_states.find(id_);
            if (state == system_.device_states.end() || state->second != kDeviceStateActive) {
                return kAudclntEDeviceInvalidated;
            }
            // Copied out so that the client can be built without the mutex, which its constructor
            // locks again.
            format = info->mix_format;
        }
        *client = std::make_unique<VirtualAudioClient>(system_, id_, format);
        return kSOk;
    }

  private:
    VirtualAudio::State& system_;
    const std::u16string id_;
};

class VirtualEngine final : public AudioEngine {
  public:
    explicit VirtualEngine(VirtualAudio::State& system) : system_(system) {}
    // The system outlives this engine, so the clients registered through it are taken out of the
    // shared list; their bare pointers would otherwise stay there.
    ~VirtualEngine() override {
        std::lock_guard lock(system_.notify_mutex);
        for (NotificationClient* client : registered_) std::erase(system_.clients, client);
    }

    HResult EnumAudioEndpoints(DataFlow flow, std::uint32_t state_mask,
                               std::vector<std::u16string>* ids) override {
        if (ids == nullptr) return kEPointer;
        ids->clear();
        std::lock_guard lock(system_.mutex);
        for (const VirtualDeviceInfo& device : system_.devices) {
            // A device without a state entry gets one of zero here, which matches no mask, so it
            // is not listed.
            const std::uint32_t state = system_.device_states[device.id];
            if ((flow == DataFlow::kAll || device.flow == flow) && (state & state_mask) != 0) {
                ids->push_back(device.id);
            }
        }
        return kSOk;
    }

    HResult GetDefaultAudioEndpoint(DataFlow flow, Role,
                                    std::shared_ptr<AudioDevice>* device) override {
        if (device == nullptr) return kEPointer;
        device->reset();
        if (flow == DataFlow::kAll) return kEInvalidArg;
        std::u16string id;
        {
            std::lock_guard lock(system_.mutex);
            id = flow == DataFlow::kRender ? system_.default_render : system_.default_capture;
        }
        if (id.empty()) return kENotFound;
        *device = std::make_shared<VirtualDevice>(system_, id);
        return kSOk;
    }

    HResult GetDevice(std::u16string_view id, std::shared_ptr<AudioDevice>* device) override {
        if (device == nullptr) return kEPointer;
        device->reset();
        {
            std::lock_guard lock(system_.mutex);
            if (system_.FindDeviceLocked(id) == nullptr) return kENotFound;
        }
        *device = std::make_shared<VirtualDevice>(system_, std::u16string(id));
        return kSOk;
    }

    HResult RegisterEndpointNotificationCallback(NotificationClient* client) override {
        if (client == nullptr) return kEPointer;
        std::lock_guard lock(system_.notify_mutex);
        // The system's list is shared between engines, while registered_ remembers which clients
        // came through this one. Neither owns the client, which has to be unregistered before it
        // is destroyed.
        system_.clients.push_back(client);
        registered_.push_back(client);
        return kSOk;
    }

    HResult UnregisterEndpointNotificationCallback(NotificationClient* client) override {
        std::lock_guard lock(system_.notify_mutex);
        // Looks in this engine's own list first, so a client registered only through another
        // engine is not found. Each call undoes one registration.
        auto it = std::find(registered_.begin(), registered_.end(), client);
        if (it == registered_.end()) return kENotFound;
        registered_.erase(it);
        auto global = std::find(system_.clients.begin(), system_.clients.end(), client);
        if (global != system_.clients.end()) system_.clients.erase(global);
        return kSOk;
    }

  private:
    VirtualAudio::State& system_;
    std::vector<NotificationClient*> registered_;  // under system_.notify_mutex
};

}  // namespace

// Engines made here share one system state, so they see the same devices and defaults. If it is
// marked unavailable, the call fails before the engine is written.
HResult CreateVirtualAudioEngine(std::unique_ptr<AudioEngine>* engine) {
    VirtualAudio::State& system = VirtualAudio::Instance().state();
    {
        std::lock_guard lock(system.mutex);
        if (!system.engine_available) return kEClassNotRegistered;
    }
    *engine = std::make_unique<VirtualEngine>(system);
    return kSOk;
}

}  // namespace talven::platform
