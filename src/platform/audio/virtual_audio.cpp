/*
 * Holds the state of audio devices that exist only in memory, so that tests can script device
 * events and failures and read back what was played. Streams report through State: raw mix-format
 * bytes become floats, take the session's gain, and go into a per-device record and the optional
 * WAV file, after which waiting threads are woken. One mutex in State guards the device list, the
 * settings and the records. Device events change state under that mutex, release it, and only then
 * break streams or notify clients. Readers return copies, and a device with no record yet reads as
 * empty or zero.
 */
#include "platform/audio/virtual_audio.h"

#include "platform/audio/virtual_audio_state.h"
#include "platform/audio/virtual_stream.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace talven::platform {
namespace {

// Appends the low `bytes` bytes of `value`, least significant first: 0x1234 with 2 bytes gives
// 0x34, 0x12. The order comes from the shifts, so it does not depend on the host's byte order.
void PutLe(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

WaveFormatExtensible DefaultMixFormat() {
    const char* text = std::getenv("TALVEN_VIRTUAL_AUDIO_FORMAT");
    if (text != nullptr && *text != '\0') {
        // A setting that does not parse is treated like one that is not set: both end in the
        // built-in format below.
        if (auto format = ParseVirtualAudioFormat(text)) return *format;
    }
    return MakeMixFormat(48000, 2, true);
}

}  // namespace

std::optional<WaveFormatExtensible> ParseVirtualAudioFormat(std::string_view text) {
    const std::size_t first = text.find(':');
    // With no first colon, `second` takes npos as well, so the one check below covers text with no
    // colon and text with only one.
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto number = [](std::string_view part, std::uint32_t* value) {
        const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), *value);
        // from_chars stops at the first character that is not a digit, so the end must also be the
        // end of the part: "48k" is refused. An empty part or a number too large for 32 bits comes
        // back as an error.
        return error == std::errc() && end == part.data() + part.size();
    };
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    if (!number(text.substr(0, first), &rate) ||
        !number(text.substr(first + 1, second - first - 1), &channels)) {
        return std::nullopt;
    }
    // Everything after the second colon, so a third colon ends up in the type and fails the
    // comparison below: "48000:2:s16" passes, "48000:2:s16:" does not.
    const std::string_view type = text.substr(second + 1);
    // The bounds also make the cast to 16 bits below lossless.
    if (rate < 8000 || rate > 384000 || channels < 1 || channels > 8) return std::nullopt;
    if (type != "float" && type != "s16") return std::nullopt;
    return MakeMixFormat(rate, static_cast<std::uint16_t>(channels), type == "float");
}

void MixFramesToFloat(const WaveFormatExtensible& format, const std::uint8_t* data,
                      std::size_t frames, std::vector<float>* out) {
    // Samples, not frames: 480 stereo frames are 960 samples. `data` must hold that many in the
    // given format, and whatever `out` held is replaced.
    const std::size_t count = frames * format.format.channels;
    out->resize(count);
    if (IsFloatFormat(format)) {
        std::memcpy(out->data(), data, count * sizeof(float));
        return;
    }
    // A format that is not float is read as 16-bit samples. Dividing by 32768 maps -32768 to
    // exactly -1.0 and 32767 to just under 1.0.
    for (std::size_t i = 0; i < count; ++i) {
        std::int16_t sample;
        // Copied rather than read through a cast pointer, since a byte buffer need not be aligned
        // for 16-bit access.
        std::memcpy(&sample, data + 2 * i, 2);
        (*out)[i] = static_cast<float>(sample) / 32768.0f;
    }
}

// --- WavRecorder ---

WavRecorder::~WavRecorder() {
    Close();
}

// Starts a new recording, ending one in progress and truncating an existing file. The header goes
// out at once with a data size of zero, so that samples always follow it. On failure `file_` stays
// null, which turns Append into a no-op.
bool WavRecorder::Open(const std::string& path, const WaveFormatExtensible& format) {
    Close();
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) return false;
    format_ = format;
    data_bytes_ = 0;
    WriteHeader();
    return true;
}

// Nothing has to be patched here, because Append brings the header up to date after each chunk.
// Clearing `file_` lets this be called again, as Open and the destructor do.
void WavRecorder::Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

// Rewrites the 44 bytes at the start of the file from `format_` and `data_bytes_`, then moves back
// to the end, where the next Append must continue. The file must be open.
void WavRecorder::WriteHeader() {
    const bool is_float = IsFloatFormat(format_);
    const std::uint16_t channels = format_.format.channels;
    const std::uint16_t bits = is_float ? 32 : 16;
    // Bytes per frame: stereo float gives 2 * 32 / 8 = 8, stereo 16-bit gives 4.
    const std::uint16_t block = static_cast<std::uint16_t>(channels * bits / 8);
    std::array<std::uint8_t, 44> header{};
    const auto put = [&](std::size_t at, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            header[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    const auto tag = [&](std::size_t at, const char* text) { std::memcpy(&header[at], text, 4); };
    tag(0, "RIFF");
    // The RIFF size leaves out its own tag and size field, 8 bytes: the other 36 header bytes plus
    // the data. With 1000 bytes of samples it is 1036.
    put(4, 36 + data_bytes_, 4);
    tag(8, "WAVE");
    tag(12, "fmt ");
    put(16, 16, 4);
    put(20, is_float ? kWaveFormatIeeeFloat : kWaveFormatPcm, 2);
    put(22, channels, 2);
    put(24, format_.format.samples_per_sec, 4);
    // Bytes per second: 48000 Hz with 8-byte frames gives 384000.
    put(28, static_cast<std::uint64_t>(format_.format.samples_per_sec) * block, 4);
    put(32, block, 2);
    put(34, bits, 2);
    tag(36, "data");
    put(40, data_bytes_, 4);
    std::fseek(file_, 0, SEEK_SET);
    std::fwrite(header.data(), 1, header.size(), file_);
    std::fseek(file_, 0, SEEK_END);
}

// Converts interleaved floats to the file's sample type and channel count and adds them at the
// end. The sample rate is not converted: frames are written one for one.
void WavRecorder::Append(const float* samples, std::size_t frames, int channels) {
    if (file_ == nullptr || channels <= 0) return;
    const bool is_float = IsFloatFormat(format_);
    const int out_channels = format_.format.channels;
    scratch_.clear();
    for (std::size_t f = 0; f < frames; ++f) {
        for (int c = 0; c < out_channels; ++c) {
            // Source channels repeat when the file has more and are cut off when it has fewer:
            // mono goes to both sides of a stereo file, and six channels into stereo keep the
            // first two.
            const float value = samples[f * channels + (c % channels)];
            if (is_float) {
                std::uint32_t bits;
                std::memcpy(&bits, &value, 4);
                PutLe(scratch_, bits, 4);
            } else {
                // Full scale 1.0 becomes 32768, one more than 16 bits can hold, so it is clamped
                // to 32767 before the cast; -1.0 fits exactly as -32768.
                const float scaled = std::clamp(value * 32768.0f, -32768.0f, 32767.0f);
                PutLe(scratch_, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)), 2);
            }
        }
    }
    std::fwrite(scratch_.data(), 1, scratch_.size(), file_);
    data_bytes_ += scratch_.size();
    // Sizes are updated and flushed with each chunk because Close may never run: the VirtualAudio
    // instance that owns the recorder is not destroyed at exit.
    WriteHeader();
    std::fflush(file_);
}

// --- State ---

const VirtualDeviceInfo* VirtualAudio::State::FindDeviceLocked(std::u16string_view id) const {
    // The caller holds `mutex`. The result points into `devices`, so it must not be used after the
    // lock is released.
    for (const VirtualDeviceInfo& device : devices) {
        if (device.id == id) return &device;
    }
    return nullptr;
}

void VirtualAudio::State::RecordPlayed(std::u16string_view device_id,
                                       const WaveFormatExtensible& format,
                                       const std::vector<std::uint8_t>& frames, std::size_t count,
                                       std::size_t starved, float volume, bool mute,
                                       std::int64_t time_ns, double frame_ns) {
    // `count` is in frames. Conversion and gain work on a local buffer before the lock is taken,
    // which keeps the locked part short. Muted audio still counts as played, as zeros.
    std::vector<float> samples;
    MixFramesToFloat(format, frames.data(), count, &samples);
    const float gain = mute ? 0.0f : volume;
    for (float& sample : samples) sample *= gain;
    {
        std::lock_guard lock(mutex);
        // The record is created by the first report for a device, whichever of the Record
        // functions makes it.
        auto it = records.find(device_id);
        if (it == records.end())
            it = records.emplace(std::u16string(device_id), VirtualDeviceRecord{}).first;
        VirtualDeviceRecord& record = it->second;
        // These counters run whether or not capture is on, so `played_frames` can be larger than
        // the number of frames held in `played`.
        record.played_frames += count;
        record.starved_frames += starved;
        if (capture) {
            record.played_channels = format.format.channels;
            // The chunk's position within the captured samples, not within all played frames: with
            // 1920 stereo samples already stored, it starts at frame 960. It must be taken before
            // the insert below.
            const std::uint64_t first =
                record.played.size() /
                static_cast<std::size_t>(std::max<int>(format.format.channels, 1));
            // `played` only grows between resets, so with an unchanged channel count these starts
            // never decrease, which the binary search in PlayTimeOf needs.
            record.chunk_times.push_back({first, time_ns, frame_ns});
            record.played.insert(record.played.end(), samples.begin(), samples.end());
        }
        // Under the lock because Reset closes and reopens the recorder under the same one. This
        // does not depend on `capture`.
        recorder.Append(samples.data(), count, format.format.channels);
    }
    // Notified after the lock is released, so a woken waiter does not at once block on it.
    played.notify_all();
}

void VirtualAudio::State::RecordWritten(std::u16string_view device_id, std::uint32_t frames,
                                        bool silent) {
    std::lock_guard lock(mutex);
    auto it = records.find(device_id);
    if (it == records.end())
        it = records.emplace(std::u16string(device_id), VirtualDeviceRecord{}).first;
    // Frames are counted when handed over, which is separate from their being played. A silent
    // release of 480 frames adds 480 here and 1 to `silent_releases`.
    it->second.written_frames += frames;
    if (silent) ++it->second.silent_releases;
}

void VirtualAudio::State::RecordSession(std::u16string_view device_id,
                                        const VirtualSessionState& session) {
    std::lock_guard lock(mutex);
    auto it = records.find(device_id);
    if (it == records.end())
        it = records.emplace(std::u16string(device_id), VirtualDeviceRecord{}).first;
    // The whole session state is replaced, so the last report for the device wins.
    it->second.session = session;
}

// Uses up one failure planned by FailPadding: after a count of 2, two calls get the code and the
// third gets kSOk. Test and decrement share one lock, so two threads cannot take the same failure.
HResult VirtualAudio::State::TakePaddingFailure() {
    std::lock_guard lock(mutex);
    if (fail_padding_count <= 0) return kSOk;
    --fail_padding_count;
    return fail_padding_code;
}

// --- VirtualAudio ---

VirtualAudio& VirtualAudio::Instance() {
    // Never destroyed: device threads of clients still open at exit may use it.
    static VirtualAudio* instance = new VirtualAudio();
    return *instance;
}

VirtualAudio::VirtualAudio() : state_(std::make_unique<State>()) {
    Reset();
}

// Rebuilds devices and settings without raising any notification. The stream list and the count of
// prepared WaveOut headers are left as they are, since clients opened earlier live on and still
// belong to them.
void VirtualAudio::Reset() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    s.devices.clear();
    s.device_states.clear();
    VirtualDeviceInfo speakers;
    speakers.id = std::u16string(kDefaultRenderId);
    speakers.friendly_name = u"Virtual Speakers";
    speakers.enumerator_name = u"SWD";
    speakers.mix_format = DefaultMixFormat();
    VirtualDeviceInfo microphone;
    microphone.id = std::u16string(kDefaultCaptureId);
    microphone.flow = DataFlow::kCapture;
    microphone.friendly_name = u"Virtual Microphone";
    microphone.enumerator_name = u"SWD";
    microphone.mix_format = MakeMixFormat(48000, 1, true);
    s.devices = {speakers, microphone};
    // Each device needs an entry here as well as in `devices`: SetDeviceState ignores an id
    // without one. AddDevice and RemoveDevice keep the two in step.
    s.device_states[speakers.id] = kDeviceStateActive;
    s.device_states[microphone.id] = kDeviceStateActive;
    s.default_render = speakers.id;
    s.default_capture = microphone.id;
    s.pace = 1.0;
    s.device_threads_held.store(false);
    s.engine_available = true;
    s.render_callbacks = false;
    s.waveout_available = true;
    s.capture = false;
    s.records.clear();
    s.fail_padding_count = 0;
    s.release_hook = nullptr;
    s.waveout_played.clear();
    // Ends the earlier recording even when the variable is now unset and no new file is opened.
    s.recorder.Close();
    if (const char* path = std::getenv("TALVEN_VIRTUAL_AUDIO_WAV"); path && *path) {
        // The file keeps the speakers' format of this moment; a later SetMixFormat does not change
        // it. If the file cannot be opened, the device works on without a recording.
        s.recorder.Open(path, speakers.mix_format);
    }
}

void VirtualAudio::SetPace(double speed) {
    std::lock_guard lock(state_->mutex);
    // Zero, negative and NaN speeds all fail the comparison and become real time, so the stored
    // pace is always positive.
    state_->pace = speed > 0 ? speed : 1.0;
}

double VirtualAudio::Pace() const {
    std::lock_guard lock(state_->mutex);
    return state_->pace;
}

void VirtualAudio::SetEngineAvailable(bool available) {
    std::lock_guard lock(state_->mutex);
    state_->engine_available = available;
}

void VirtualAudio::SetRenderCallbacks(bool enabled) {
    std::lock_guard lock(state_->mutex);
    state_->render_callbacks = enabled;
}

void VirtualAudio::SetWaveOutAvailable(bool available) {
    std::lock_guard lock(state_->mutex);
    state_->waveout_available = available;
}

void VirtualAudio::SetCaptureEnabled(bool enabled) {
    std::lock_guard lock(state_->mutex);
    state_->capture = enabled;
}

void VirtualAudio::AddDevice(const VirtualDeviceInfo& info) {
    {
        std::lock_guard lock(state_->mutex);
        // An id already present is ignored, with no notification. A new device does not become the
        // default, even when its flow has none.
        if (state_->FindDeviceLocked(info.id) != nullptr) return;
        state_->devices.push_back(info);
        state_->device_states[info.id] = kDeviceStateActive;
    }
    state_->Notify([&](NotificationClient* client) { client->OnDeviceAdded(info.id); });
}

// Works in three steps: change the state and collect the streams under the lock, break those
// streams, then notify, with the removal first and a change of default after it. An unknown id
// does nothing.
void VirtualAudio::RemoveDevice(std::u16string_view id) {
    std::vector<std::shared_ptr<VirtualStream>> affected;
    std::optional<std::pair<DataFlow, std::u16string>> new_default;
    {
        std::lock_guard lock(state_->mutex);
        auto it = std::find_if(state_->devices.begin(), state_->devices.end(),
                               [&](const VirtualDeviceInfo& d) { return d.id == id; });
        if (it == state_->devices.end()) return;
        // Copied before the erase, which invalidates `it`.
        const DataFlow flow = it->flow;
        state_->devices.erase(it);
        if (auto state = state_->device_states.find(id); state != state_->device_states.end()) {
            state_->device_states.erase(state);
        }
        std::u16string& current =
            flow == DataFlow::kRender ? state_->default_render : state_->default_capture;
        if (current == id) {
            current.clear();
            // The first remaining device of the flow in list order takes over: with A and then B
            // added after the speakers, removing the speakers makes A the default. If there is
            // none, the default stays empty.
            for (const VirtualDeviceInfo& d : state_->devices) {
                if (d.flow == flow) {
                    current = d.id;
                    break;
                }
            }
            // A copy, since the notifications below run after the lock is released, when the
            // default may change again.
            new_default.emplace(flow, current);
        }
        for (const auto& weak : state_->streams) {
            if (auto stream = weak.lock(); stream && stream->device_id == id) {
                // The strong pointer keeps the stream alive until Break is called outside the
                // lock, even if its owner lets go of it meanwhile.
                affected.push_back(stream);
            }
        }
    }
    for (const auto& stream : affected) stream->Break(kAudclntEDeviceInvalidated);
    state_->Notify([&](NotificationClient* client) { client->OnDeviceRemoved(id); });
    if (new_default) {
        for (Role role : {Role::kConsole, Role::kMultimedia, Role::kCommunications}) {
            state_->Notify([&](NotificationClient* client) {
                client->OnDefaultDeviceChanged(new_default->first, role, new_default->second);
            });
        }
    }
}

// The id is stored without looking it up in the device list, and clients are notified even when it
// already was the default. The caller's `id` must stay valid until the last of the three
// notifications.
void VirtualAudio::SetDefaultDevice(DataFlow flow, std::u16string_view id) {
    {
        std::lock_guard lock(state_->mutex);
        (flow == DataFlow::kRender ? state_->default_render : state_->default_capture) = id;
    }
    for (Role role : {Role::kConsole, Role::kMultimedia, Role::kCommunications}) {
        RaiseDefaultDeviceChanged(flow, role, id);
    }
}

void VirtualAudio::RaiseDefaultDeviceChanged(DataFlow flow, Role role, std::u16string_view id) {
    state_->Notify(
        [&](NotificationClient* client) { client->OnDefaultDeviceChanged(flow, role, id); });
}

void VirtualAudio::SetDeviceState(std::u16string_view id, std::uint32_t device_state) {
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->device_states.find(id);
        // An unknown id is ignored. For a known one, clients are notified even if the state is the
        // same, and its open streams are not broken.
        if (it == state_->device_states.end()) return;
        it->second = device_state;
    }
    state_->Notify(
        [&](NotificationClient* client) { client->OnDeviceStateChanged(id, device_state); });
}

void VirtualAudio::SetMixFormat(std::u16string_view id, const WaveFormatExtensible& format) {
    std::lock_guard lock(state_->mutex);
    for (VirtualDeviceInfo& device : state_->devices) {
        if (device.id == id) device.mix_format = format;
    }
}

// Breaks the streams that are alive when the list is read; one opened after that is not affected.
// They are collected first so that Break runs without the state's mutex held.
void VirtualAudio::InvalidateStreams(HResult code) {
    std::vector<std::shared_ptr<VirtualStream>> affected;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& weak : state_->streams) {
            if (auto stream = weak.lock()) affected.push_back(stream);
        }
    }
    for (const auto& stream : affected) stream->Break(code);
}

void VirtualAudio::FailPadding(HResult code, int count) {
    std::lock_guard lock(state_->mutex);
    state_->fail_padding_code = code;
    // Replaces what was left of an earlier plan rather than adding to it; a count of 0 cancels it.
    state_->fail_padding_count = count;
}

std::vector<float> VirtualAudio::PlayedSamples(std::u16string_view id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->records.find(id);
    if (it == state_->records.end()) return {};
    return std::vector<float>(it->second.played.begin(), it->second.played.end());
}

std::optional<std::chrono::steady_clock::time_point> VirtualAudio::PlayTimeOf(
    std::u16string_view id, std::uint64_t frame) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->records.find(id);
    if (it == state_->records.end() || it->second.chunk_times.empty()) return std::nullopt;
    const auto& times = it->second.chunk_times;
    // Finds the first chunk that starts after the frame; the one before it holds the frame. With
    // chunks starting at 0, 480 and 960, frame 500 finds 960 and steps back to 480.
    auto chunk = std::upper_bound(
        times.begin(), times.end(), frame,
        [](std::uint64_t f, const VirtualDeviceRecord::ChunkTime& c) { return f < c.first_frame; });
    if (chunk == times.begin()) return std::nullopt;
    --chunk;
    // Adds the offset within the chunk: 20 frames at about 20833 ns each (48000 Hz at normal pace)
    // is some 0.417 ms. A frame past the last chunk is extrapolated from that chunk.
    const auto ns =
        chunk->time_ns + static_cast<std::int64_t>(static_cast<double>(frame - chunk->first_frame) *
                                                   chunk->frame_ns);
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

std::uint64_t VirtualAudio::PlayedFrames(std::u16string_view id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->records.find(id);
    return it == state_->records.end() ? 0 : it->second.played_frames;
}

std::uint64_t VirtualAudio::WrittenFrames(std::u16string_view id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->records.find(id);
    return it == state_->records.end() ? 0 : it->second.written_frames;
}

std::uint64_t VirtualAudio::SilentReleases(std::u16string_view id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->records.find(id);
    return it == state_->records.end() ? 0 : it->second.silent_releases;
}

std::uint64_t VirtualAudio::StarvedFrames(std::u16string_view id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->records.find(id);
    return it == state_->records.end() ? 0 : it->second.starved_frames;
}

void VirtualAudio::HoldDeviceThreads(bool held) {
    // An atomic, so this takes effect without waiting for the state's mutex.
    state_->device_threads_held.store(held);
}

void VirtualAudio::SetReleaseHook(ReleaseHook hook) {
    std::lock_guard lock(state_->mutex);
    state_->release_hook = std::move(hook);
}

bool VirtualAudio::WaitForPlayedFrames(std::u16string_view id, std::uint64_t frames,
                                       std::chrono::milliseconds timeout) const {
    // Streams their owners stopped play zeros that nobody accounts until they are looked at;
    // they are looked at here every slice, so that the device's time goes on for the waiter.
    constexpr auto kSlice = std::chrono::milliseconds(10);
    // Fixed once, before the loop, so the slices do not stretch the total timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads the records, so it must run with the state's mutex held, as wait_until does when it
    // calls it.
    const auto played_enough = [&] {
        auto it = state_->records.find(id);
        return it != state_->records.end() && it->second.played_frames >= frames;
    };
    while (true) {
        std::vector<std::shared_ptr<VirtualStream>> streams;
        {
            std::lock_guard lock(state_->mutex);
            for (const auto& weak : state_->streams) {
                if (auto stream = weak.lock(); stream && stream->device_id == id) {
                    streams.push_back(std::move(stream));
                }
            }
        }
        // The state's mutex is released before a stream's is taken, so this loop never holds both
        // and cannot add a lock order of its own.
        for (const auto& stream : streams) {
            std::lock_guard lock(stream->mutex);
            stream->AdvanceLocked();
        }
        // Dropped before waiting, so that the waiter does not keep a closed stream alive and
        // counted by OpenStreams.
        streams.clear();
        std::unique_lock lock(state_->mutex);
        const auto now = std::chrono::steady_clock::now();
        // The condition is checked before any sleep, so enough frames already played return at
        // once. With a timeout of 25 ms the waits last at most about 10, 10 and 5 ms.
        if (state_->played.wait_until(lock, std::min(deadline, now + kSlice), played_enough)) {
            return true;
        }
        // Checked only after a full round, so even a timeout of zero advances the streams and
        // tests the count once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

std::optional<VirtualSessionState> VirtualAudio::Session(std::u16string_view id) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->records.find(id);
    return it == state_->records.end() ? std::nullopt : it->second.session;
}

int VirtualAudio::OpenStreams() const {
    std::lock_guard lock(state_->mutex);
    // The list holds weak pointers, and entries whose stream is gone may still be in it; only
    // those still alive are counted.
    return static_cast<int>(std::count_if(state_->streams.begin(), state_->streams.end(),
                                          [](const auto& weak) { return !weak.expired(); }));
}

std::vector<std::int16_t> VirtualAudio::WaveOutPlayed() const {
    std::lock_guard lock(state_->mutex);
    return std::vector<std::int16_t>(state_->waveout_played.begin(), state_->waveout_played.end());
}

int VirtualAudio::WaveOutPreparedHeaders() const {
    std::lock_guard lock(state_->mutex);
    return state_->waveout_prepared;
}

}  // namespace talven::platform
