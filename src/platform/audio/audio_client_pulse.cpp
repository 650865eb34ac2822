/*
 * Implements playback on PulseAudio as one stream shared by a client and the services it hands
 * out. Initialize builds and connects the stream corked, and records the buffer size and
 * sink-input index that the later calls use. After that the renderer reads the padding, takes a
 * buffer, fills it and releases it, which writes to the stream. Volume, mute and name changes go
 * as requests through the connection instead. Stream state is touched under the main loop's lock
 * because libpulse delivers its callbacks on the loop's thread.
 */
#include "platform/audio/audio_client_pulse.h"

#include "platform/audio/pulse_stream.h"
#include "util/text.h"

#include <cstring>
#include <vector>

namespace talven::platform::pulse {
namespace {

// Holds at most one outstanding buffer: begun_, scratch_ and requested_ all describe the one that
// out_ marks as handed out. Its shared_ptr keeps the stream alive even when the audio client is
// destroyed first.
class PulseRenderClient final : public AudioRenderClient {
  public:
    explicit PulseRenderClient(std::shared_ptr<PulseStream> stream) : stream_(std::move(stream)) {}

    // On the loop's thread (a render callback) the buffer is the stream's own next memory block
    // where the library can give one that size, so the samples are written once; otherwise it is
    // a buffer of ours, copied on release. A begun block is only safe while the loop's lock is
    // held throughout: the library may take it back when the stream fails.
    HResult GetBuffer(std::uint32_t frames, std::uint8_t** data) override {
        if (data == nullptr) return kEPointer;
        *data = nullptr;
        // A second GetBuffer before ReleaseBuffer would overwrite begun_, and the first block
        // could then be neither written nor cancelled.
        if (out_) return kAudclntEOutOfOrder;
        if (frames > stream_->buffer_frames) return kAudclntEBufferTooLarge;
        // Widened before the multiplication so that the product is computed in size_t rather than
        // in 32 bits.
        const std::size_t bytes = static_cast<std::size_t>(frames) * stream_->frame_bytes;
        {
            MainLoopLock lock(stream_->connection->loop());
            if (const HResult hr = stream_->BrokenCodeLocked(); hr != kSOk) return hr;
            void* block = nullptr;
            // Goes in as the size wanted and comes back as the size the library offers, which may
            // be smaller or larger.
            std::size_t block_bytes = bytes;
            if (lock.OnLoopThread() && bytes > 0 &&
                Pulse().stream_begin_write(stream_->stream, &block, &block_bytes) == 0) {
                if (block_bytes >= bytes) {
                    begun_ = static_cast<std::uint8_t*>(block);
                } else {
                    // A block that is too short is given back here. begun_ stays null for it, so
                    // ReleaseBuffer would have no record that it needs cancelling.
                    Pulse().stream_cancel_write(stream_->stream);
                }
            }
        }
        if (begun_ == nullptr) scratch_.resize(bytes);
        // Remembered because ReleaseBuffer may be given fewer frames than were asked for, but not
        // more.
        requested_ = frames;
        out_ = true;
        *data = begun_ != nullptr ? begun_ : scratch_.data();
        return kSOk;
    }

    HResult ReleaseBuffer(std::uint32_t frames, std::uint32_t flags) override {
        if (!out_) return kAudclntEOutOfOrder;
        // The buffer counts as returned before anything is checked, so a release that fails below
        // still lets the next GetBuffer through.
        out_ = false;
        const bool begun = begun_ != nullptr;
        std::uint8_t* const data = begun ? begun_ : scratch_.data();
        begun_ = nullptr;
        const std::size_t bytes = static_cast<std::size_t>(frames) * stream_->frame_bytes;
        // The size check comes first because memset must stay inside the buffer. With 480 frames
        // requested and 600 released, nothing is cleared here and the call ends in
        // kAudclntEInvalidSize below.
        if ((flags & kBufferFlagsSilent) != 0 && frames <= requested_) {
            std::memset(data, 0, bytes);
        }
        MainLoopLock lock(stream_->connection->loop());
        HResult hr = stream_->BrokenCodeLocked();
        // A broken stream takes precedence over a wrong size, so the caller learns that the stream
        // is gone.
        if (hr == kSOk && frames > requested_) hr = kAudclntEInvalidSize;
        // Releasing 0 frames is a valid way to hand the buffer back unwritten; hr is then still
        // kSOk.
        if (hr != kSOk || frames == 0) {
            // A begun block that is not written goes back to the stream.
            if (begun) Pulse().stream_cancel_write(stream_->stream);
            return hr;
        }
        // With no free callback libpulse copies data that is not its own begun block, so scratch_
        // can be reused as soon as this returns. Offset 0 with a relative seek appends at the
        // current write position.
        if (Pulse().stream_write(stream_->stream, data, bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            return kAudclntEDeviceInvalidated;
        }
        return kSOk;
    }

  private:
    std::shared_ptr<PulseStream> stream_;
    std::uint8_t* begun_ = nullptr;      // the stream's block between GetBuffer and ReleaseBuffer
    std::vector<std::uint8_t> scratch_;  // handed out when no block could be begun
    std::uint32_t requested_ = 0;
    bool out_ = false;
};

// Reads and sets volume and mute on the server through the sink-input index that Initialize
// stored. Each method passes Run a lambda that starts the operation, with the Request as the
// callback's user data, and looks at the result once Run returns.
class PulseSessionVolume final : public SimpleAudioVolume {
  public:
    explicit PulseSessionVolume(std::shared_ptr<PulseStream> stream) : stream_(std::move(stream)) {}

    HResult SetMasterVolume(float level) override {
        // Written as a negated range test so that NaN is refused too: both comparisons are false
        // for it, while "level < 0 || level > 1" would let it through.
        if (!(level >= 0.0f && level <= 1.0f)) return kEInvalidArg;
        pa_cvolume volume;
        // Gives all channels the same volume, converted from linear to PulseAudio's cubic scale. A
        // level of 0.5 becomes about 0.794 of the normal volume 65536, which is 52016.
        Pulse().cvolume_set(&volume, stream_->mix_format.format.channels,
                            Pulse().sw_volume_from_linear(level));
        PulseConnection& connection = *stream_->connection;
        Request request(&connection);
        const std::uint32_t index = stream_->sink_input;
        if (!connection.Run(request, [&](pa_context* context, Request* r) {
                return Pulse().context_set_sink_input_volume(context, index, &volume,
                                                             &OnContextSuccess, r);
            })) {
            return Failure();
        }
        MainLoopLock lock(connection.loop());
        // Stored after the server has accepted the change, so a failed request leaves the earlier
        // value for GetMasterVolume to compare with.
        stream_->last_volume = level;
        return kSOk;
    }

    HResult GetMasterVolume(float* level) override {
        if (level == nullptr) return kEPointer;
        Request request(stream_->connection.get());
        if (!Query(request)) return Failure();
        // Channels can be set apart by other programs; the loudest one stands for the whole
        // session.
        const pa_volume_t current = Pulse().cvolume_max(&request.volume);
        MainLoopLock lock(stream_->connection->loop());
        // Our own setting reads back as it was given, not as its cubic round trip.
        *level = current == Pulse().sw_volume_from_linear(stream_->last_volume)
                     ? stream_->last_volume
                     : static_cast<float>(Pulse().sw_volume_to_linear(current));
        return kSOk;
    }

    HResult SetMute(bool mute) override {
        PulseConnection& connection = *stream_->connection;
        Request request(&connection);
        const std::uint32_t index = stream_->sink_input;
        // No copy of the mute state is kept on this side, so GetMute asks the server and also sees
        // changes made elsewhere.
        if (!connection.Run(request, [&](pa_context* context, Request* r) {
                return Pulse().context_set_sink_input_mute(context, index, mute ? 1 : 0,
                                                           &OnContextSuccess, r);
            })) {
            return Failure();
        }
        return kSOk;
    }

    HResult GetMute(bool* mute) override {
        if (mute == nullptr) return kEPointer;
        Request request(stream_->connection.get());
        if (!Query(request)) return Failure();
        *mute = request.mute;
        return kSOk;
    }

  private:
    // Shared by both getters. After it returns true they take the volume or the mute flag from the
    // request; on false they go to Failure instead.
    bool Query(Request& request) {
        const std::uint32_t index = stream_->sink_input;
        return stream_->connection->Run(request, [&](pa_context* context, Request* r) {
            return Pulse().context_get_sink_input_info(context, index, &OnSinkInputInfo, r);
        });
    }

    // Picks the code for a request that did not succeed: the stream's own failure if it has one,
    // otherwise a plain kEFail. Takes the loop's lock itself.
    HResult Failure() {
        MainLoopLock lock(stream_->connection->loop());
        const HResult hr = stream_->BrokenCodeLocked();
        return hr != kSOk ? hr : kEFail;
    }

    std::shared_ptr<PulseStream> stream_;
};

class PulseSessionControl final : public AudioSessionControl {
  public:
    explicit PulseSessionControl(std::shared_ptr<PulseStream> stream)
        : stream_(std::move(stream)) {}

    HResult SetDisplayName(std::u16string_view name) override {
        return Update(PA_PROP_APPLICATION_NAME, WideToUtf8(name));
    }
    HResult SetIconPath(std::u16string_view path) override {
        return Update(PA_PROP_APPLICATION_ICON_NAME, WideToUtf8(path));
    }

  private:
    // Changes one property of the stream and waits for the outcome. Keys and values go to libpulse
    // as UTF-8, hence the conversion in the two setters.
    HResult Update(const char* key, const std::string& value) {
        PulseConnection& connection = *stream_->connection;
        Request request(&connection);
        pa_proplist* properties = Pulse().proplist_new();
        Pulse().proplist_sets(properties, key, value.c_str());
        pa_stream* stream = stream_->stream;
        const bool ok = connection.Run(request, [&](pa_context*, Request* r) {
            // Replace mode overwrites this key and leaves the others alone, so the media.name set
            // in Initialize survives.
            return Pulse().stream_proplist_update(stream, PA_UPDATE_REPLACE, properties,
                                                  &OnStreamSuccess, r);
        });
        // Freed after Run has returned, because the lambda that Run is given reads the list.
        Pulse().proplist_free(properties);
        if (ok) return kSOk;
        MainLoopLock lock(connection.loop());
        const HResult hr = stream_->BrokenCodeLocked();
        return hr != kSOk ? hr : kEFail;
    }

    std::shared_ptr<PulseStream> stream_;
};

// Owns the stream record together with the services. Until Initialize succeeds in creating it, the
// record's libpulse stream is null, and several methods use that to answer
// kAudclntENotInitialized.
class PulseAudioClient final : public AudioClient {
  public:
    PulseAudioClient(std::shared_ptr<PulseConnection> connection, std::string sink,
                     WaveFormatExtensible mix_format)
        : stream_(std::make_shared<PulseStream>()) {
        stream_->connection = std::move(connection);
        stream_->sink = std::move(sink);
        stream_->mix_format = mix_format;
        // Bytes per frame over all channels, the unit for every frame-to-byte conversion here:
        // stereo float gives 2 * 4 = 8.
        stream_->frame_bytes = mix_format.format.block_align;
    }

    HResult GetMixFormat(std::unique_ptr<WaveFormatExtensible>* format) override {
        if (format == nullptr) return kEPointer;
        *format = std::make_unique<WaveFormatExtensible>(stream_->mix_format);
        return kSOk;
    }

    // Works in three steps: create and connect under the lock, wait for the stream to settle, then
    // read back what the server granted. Stream flags, periodicity and session are ignored.
    HResult Initialize(ShareMode mode, std::uint32_t, std::int64_t buffer_duration, std::int64_t,
                       const WaveFormatExtensible& format, const Guid*) override {
        if (mode != ShareMode::kShared) return kAudclntEUnsupportedFormat;
        const WaveFormatEx& mix = stream_->mix_format.format;
        // No conversion is offered: rate, channel count and sample kind must equal the mix format,
        // since frame_bytes was fixed from it in the constructor.
        if (format.format.channels != mix.channels ||
            format.format.samples_per_sec != mix.samples_per_sec ||
            IsFloatFormat(format) != IsFloatFormat(stream_->mix_format)) {
            return kAudclntEUnsupportedFormat;
        }
        PulseConnection& connection = *stream_->connection;
        {
            MainLoopLock lock(connection.loop());
            // Tests the pointer set further down, so an attempt that failed after creating the
            // stream counts as well; trying again takes a new client.
            if (stream_->stream != nullptr) return kAudclntEAlreadyInitialized;
            if (connection.Dead()) return kAudclntEServiceNotRunning;
            pa_sample_spec sample_format;
            sample_format.format = IsFloatFormat(format) ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
            sample_format.rate = mix.samples_per_sec;
            sample_format.channels = static_cast<std::uint8_t>(mix.channels);
            pa_channel_map map;
            // The WAVEEX order matches the speaker order of the mix format's channel mask, so
            // samples need no reordering.
            Pulse().channel_map_init_auto(&map, sample_format.channels, PA_CHANNEL_MAP_WAVEEX);
            // A null stream name keeps the media.name given here.
            pa_proplist* properties = Pulse().proplist_new();
            Pulse().proplist_sets(properties, PA_PROP_MEDIA_NAME, "Playback");
            stream_->stream = Pulse().stream_new_with_proplist(connection.context(), nullptr,
                                                               &sample_format, &map, properties);
            // The stream has copied the properties by now, whether or not its creation succeeded.
            Pulse().proplist_free(properties);
            if (stream_->stream == nullptr) return kAudclntEUnsupportedFormat;
            // Registration and callbacks come before the connect, and all under the lock, so that
            // no state change or write request can slip by unseen.
            connection.AddStreamLocked(stream_.get());
            Pulse().stream_set_state_callback(stream_->stream, &PulseStream::OnState,
                                              stream_.get());
            Pulse().stream_set_write_callback(stream_->stream, &PulseStream::OnWrite,
                                              stream_.get());
            Pulse().stream_set_moved_callback(stream_->stream, &PulseStream::OnMoved,
                                              stream_.get());
            pa_buffer_attr attr;
            attr.maxlength = static_cast<std::uint32_t>(-1);
            // The duration is in hundred-nanosecond units and libpulse wants microseconds. 200000
            // becomes 20000 us, which at 48000 Hz stereo float is 960 frames or 7680 bytes. The
            // fields set to -1 leave the choice to the server.
            attr.tlength = static_cast<std::uint32_t>(Pulse().usec_to_bytes(
                static_cast<pa_usec_t>(buffer_duration / 10), &sample_format));
            attr.prebuf = static_cast<std::uint32_t>(-1);
            attr.minreq = static_cast<std::uint32_t>(-1);
            attr.fragsize = static_cast<std::uint32_t>(-1);
            // Corked means that nothing plays until Start. With latency adjustment the target
            // length covers the sink's own buffer too, so the server may settle on another value.
            const auto flags =
                static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
            if (Pulse().stream_connect_playback(stream_->stream, stream_->sink.c_str(), &attr,
                                                flags, nullptr, nullptr) < 0) {
                return kAudclntEDeviceInvalidated;
            }
        }
        PulseStream* stream = stream_.get();
        // The wait ends on failure as well as on success, so a refused stream does not use up the
        // whole timeout.
        const bool ready = connection.WaitFor(
            [stream] {
                return stream->state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(stream->state);
            },
            kOperationTimeout);
        MainLoopLock lock(connection.loop());
        // Asked again under the lock, because the stream may have failed between the end of the
        // wait and this point.
        if (!ready || Pulse().stream_get_state(stream_->stream) != PA_STREAM_READY) {
            return connection.Dead() ? kAudclntEServiceNotRunning : kAudclntEDeviceInvalidated;
        }
        const pa_buffer_attr* attr = Pulse().stream_get_buffer_attr(stream_->stream);
        // Uses the length the server granted, not the one requested: 7680 bytes at 8 per frame
        // give 960 frames. Without attributes the size is 0 and the call fails below.
        stream_->buffer_frames =
            attr != nullptr ? static_cast<std::uint32_t>(attr->tlength / stream_->frame_bytes) : 0;
        stream_->sink_input = Pulse().stream_get_index(stream_->stream);
        return stream_->buffer_frames > 0 ? kSOk : kAudclntEDeviceInvalidated;
    }

    HResult SetEventHandle(std::shared_ptr<AudioEvent> event) override {
        if (!event) return kEInvalidArg;
        MainLoopLock lock(stream_->connection->loop());
        if (stream_->stream == nullptr) return kAudclntENotInitialized;
        stream_->event = std::move(event);
        return kSOk;
    }

    // Swapped under the loop's lock, which is held while a render callback runs. Once an empty
    // function has been stored, the old one is therefore no longer running.
    HResult SetRenderCallback(std::function<bool()> render) override {
        MainLoopLock lock(stream_->connection->loop());
        if (stream_->stream == nullptr) return kAudclntENotInitialized;
        stream_->render = std::move(render);
        return kSOk;
    }

    HResult GetBufferSize(std::uint32_t* frames) override {
        if (frames == nullptr) return kEPointer;
        MainLoopLock lock(stream_->connection->loop());
        if (stream_->stream == nullptr) return kAudclntENotInitialized;
        *frames = stream_->buffer_frames;
        return kSOk;
    }

    // Reports the nominal length of the buffer, not a measurement: 960 frames at 48000 Hz give
    // 200000 units, or 20 ms. The 64-bit cast comes first because 960 * 10000000 does not fit in
    // 32 bits.
    HResult GetStreamLatency(std::int64_t* latency) override {
        if (latency == nullptr) return kEPointer;
        MainLoopLock lock(stream_->connection->loop());
        if (stream_->stream == nullptr) return kAudclntENotInitialized;
        *latency = static_cast<std::int64_t>(stream_->buffer_frames) * 10000000 /
                   stream_->mix_format.format.samples_per_sec;
        return kSOk;
    }

    HResult GetCurrentPadding(std::uint32_t* frames) override {
        if (frames == nullptr) return kEPointer;
        MainLoopLock lock(stream_->connection->loop());
        if (const HResult hr = stream_->BrokenCodeLocked(); hr != kSOk) return hr;
        // The free space is what the server still wants. With a 960-frame buffer and 5760 writable
        // bytes, 720 frames are free and the padding is 240. After an underrun more than the whole
        // buffer can be writable, and the padding is then held at 0.
        const std::size_t writable = Pulse().stream_writable_size(stream_->stream);
        if (writable == static_cast<std::size_t>(-1)) return kAudclntEDeviceInvalidated;
        const std::size_t free_frames = writable / stream_->frame_bytes;
        *frames = free_frames >= stream_->buffer_frames
                      ? 0
                      : stream_->buffer_frames - static_cast<std::uint32_t>(free_frames);
        return kSOk;
    }

    HResult Start() override { return Cork(false); }
    HResult Stop() override { return Cork(true); }

    HResult Reset() override {
        MainLoopLock lock(stream_->connection->loop());
        if (const HResult hr = stream_->BrokenCodeLocked(); hr != kSOk) return hr;
        // Flushing is refused while the stream plays, so Stop has to come first.
        if (stream_->started) return kAudclntENotStopped;
        pa_operation* op = Pulse().stream_flush(stream_->stream, nullptr, nullptr);
        // Drops our reference to the operation without waiting; the flush itself carries on.
        if (op != nullptr) Pulse().operation_unref(op);
        return kSOk;
    }

    HResult GetRenderClient(std::shared_ptr<AudioRenderClient>* client) override {
        return Service(client, [&] { return std::make_shared<PulseRenderClient>(stream_); });
    }
    HResult GetSimpleAudioVolume(std::shared_ptr<SimpleAudioVolume>* volume) override {
        return Service(volume, [&] { return std::make_shared<PulseSessionVolume>(stream_); });
    }
    HResult GetSessionControl(std::shared_ptr<AudioSessionControl>* control) override {
        return Service(control, [&] { return std::make_shared<PulseSessionControl>(stream_); });
    }

  private:
    // Common part of Start and Stop. Nothing waits for the server, so started records what was
    // last asked for.
    HResult Cork(bool cork) {
        MainLoopLock lock(stream_->connection->loop());
        if (const HResult hr = stream_->BrokenCodeLocked(); hr != kSOk) return hr;
        // True when the stream is already in the wanted state. A second Stop is harmless and gives
        // kSFalse, while a second Start is an error.
        if (stream_->started == !cork) return cork ? kSFalse : kAudclntENotStopped;
        // Needed even with a render callback, because the first request below is raised through
        // the event.
        if (!cork && !stream_->event) return kAudclntEEventHandleNotSet;
        pa_operation* op = Pulse().stream_cork(stream_->stream, cork ? 1 : 0, nullptr, nullptr);
        if (op != nullptr) Pulse().operation_unref(op);
        stream_->started = !cork;
        // The server asks for data only as it plays; a stream that was never filled has to be
        // asked once by us.
        if (!cork && Pulse().stream_writable_size(stream_->stream) > 0) stream_->event->Set();
        return kSOk;
    }

    // Resets the output first, so a caller sees null after a failure. The lock covers the state
    // check and is let go before the service object is made.
    template <typename T, typename Make>
    HResult Service(std::shared_ptr<T>* out, Make make) {
        if (out == nullptr) return kEPointer;
        out->reset();
        {
            MainLoopLock lock(stream_->connection->loop());
            if (const HResult hr = stream_->BrokenCodeLocked(); hr != kSOk) return hr;
        }
        *out = make();
        return kSOk;
    }

    std::shared_ptr<PulseStream> stream_;
};

}  // namespace

std::unique_ptr<AudioClient> MakePulseAudioClient(std::shared_ptr<PulseConnection> connection,
                                                  std::string sink,
                                                  WaveFormatExtensible mix_format) {
    return std::make_unique<PulseAudioClient>(std::move(connection), std::move(sink), mix_format);
}

}  // namespace talven::platform::pulse
