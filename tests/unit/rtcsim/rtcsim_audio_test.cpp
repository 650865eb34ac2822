// Remote audio: frames, pulls in 10 ms frames, silence, fed bytes and WAV files.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

#include "rtcsim_fixture.h"

namespace rtcsim_test {
namespace {

using bytertc::AudioChannel;
using bytertc::AudioSampleRate;

// The format that remote audio is pulled in, 48 kHz mono with 16-bit samples. Tests change single
// fields of it to get other frames.
bytertc::AudioFrameBuilder PullDescription(std::uint8_t* buffer, std::int64_t size) {
    bytertc::AudioFrameBuilder b;
    b.sample_rate = AudioSampleRate::Rate48000;
    b.channel = AudioChannel::Mono;
    b.data = buffer;
    b.data_size = size;
    b.deep_copy = true;
    return b;
}

// Frames are given back through release(), not delete, so the unique_ptr needs its own deleter.
struct FrameDeleter {
    void operator()(bytertc::IAudioFrame* f) const { f->release(); }
};
using Frame = std::unique_ptr<bytertc::IAudioFrame, FrameDeleter>;

// Makes the pull frame the way the pull thread does: from a buffer freed right after.
Frame MakePullFrame(std::int64_t size = rtcsim::kFrameBytes) {
    // The buffer dies when this function returns, so the frame is usable only because the
    // description asks for a deep copy.
    auto buffer = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(size));
    return Frame(bytertc::buildAudioFrame(PullDescription(buffer.get(), size)));
}

// Returns a copy, so a later pull into the same frame does not change bytes already collected.
std::vector<std::uint8_t> Bytes(const bytertc::IAudioFrame& f) {
    return {f.data(), f.data() + f.dataSize()};
}

std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> v(size);
    // Gives 3, 10, 17 and so on, modulo 256. As 7 is odd, the values repeat only after 256 bytes,
    // so lost or shifted bytes show up in a comparison.
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return v;
}

// Starts each test with an engine in external render mode, which pulls require, and one 10 ms
// frame of 960 bytes that the pulls fill again and again.
class RemoteAudio : public RtcSimTest {
  protected:
    void SetUp() override {
        RtcSimTest::SetUp();
        engine = CreateEngine();
        ASSERT_NE(engine, nullptr);
        ASSERT_EQ(engine->setAudioRenderType(bytertc::AudioRenderType::External), 0);
        frame = MakePullFrame();
        ASSERT_NE(frame, nullptr);
    }
    std::vector<std::uint8_t> Pull() {
        EXPECT_EQ(engine->pullExternalAudioFrame(frame.get()), 0);
        return Bytes(*frame);
    }
    // Pulls until everything fed has been consumed.
    std::vector<std::uint8_t> PullAll() {
        std::vector<std::uint8_t> all;
        // The last frame is filled up with silence, so the result is a whole number of frames:
        // 3000 fed bytes come back as 3840. Callers cut or ignore the rest.
        while (rtcsim::PendingRemoteAudioBytes() > 0) {
            const auto pulled = Pull();
            all.insert(all.end(), pulled.begin(), pulled.end());
        }
        return all;
    }

    Frame frame;
};

TEST(AudioFrames, BuildRejectsUnusableDescriptions) {
    // 2 MiB exceeds each size in the table, so a refusal never depends on a buffer that is too
    // short.
    std::vector<std::uint8_t> buffer(1 << 21);
    struct Case {
        const char* name;
        std::function<void(bytertc::AudioFrameBuilder&)> spoil;
    };
    // Each case spoils one property. 961 bytes end inside a sample; 962 are whole samples but not
    // whole 4-byte stereo frames; 2 bytes above 1 MiB are still whole samples, so only the limit
    // can refuse them.
    const Case cases[] = {
        {"automatic rate", [](auto& b) { b.sample_rate = AudioSampleRate::Auto; }},
        {"unknown rate", [](auto& b) { b.sample_rate = static_cast<AudioSampleRate>(12345); }},
        {"automatic channel", [](auto& b) { b.channel = AudioChannel::Auto; }},
        {"three channels", [](auto& b) { b.channel = static_cast<AudioChannel>(3); }},
        {"null buffer", [](auto& b) { b.data = nullptr; }},
        {"zero size", [](auto& b) { b.data_size = 0; }},
        {"negative size", [](auto& b) { b.data_size = -960; }},
        {"half a sample", [](auto& b) { b.data_size = 961; }},
        {"half a stereo frame",
         [](auto& b) {
             b.channel = AudioChannel::Stereo;
             b.data_size = 962;
         }},
        {"above 1 MiB", [](auto& b) { b.data_size = (1 << 20) + 2; }},
    };
    for (const auto& c : cases) {
        // A fresh description for each case keeps one spoiled field from leaking into the next.
        auto b = PullDescription(buffer.data(), rtcsim::kFrameBytes);
        c.spoil(b);
        EXPECT_EQ(bytertc::buildAudioFrame(b), nullptr) << c.name;
    }
}

TEST(AudioFrames, DescribeTheirFormatAndOwnADeepCopy) {
    auto buffer = std::make_unique<std::uint8_t[]>(rtcsim::kFrameBytes);
    std::memset(buffer.get(), 0x5a, rtcsim::kFrameBytes);
    auto b = PullDescription(buffer.get(), rtcsim::kFrameBytes);
    b.timestamp_us = 1234;
    Frame copied(bytertc::buildAudioFrame(b));
    ASSERT_NE(copied, nullptr);
    buffer.reset();  // the caller frees its buffer at once
    EXPECT_EQ(copied->sampleRate(), AudioSampleRate::Rate48000);
    EXPECT_EQ(copied->channel(), AudioChannel::Mono);
    EXPECT_EQ(copied->timestampUs(), 1234);
    EXPECT_EQ(copied->frameType(), bytertc::AudioFrameType::PCM16);
    EXPECT_EQ(copied->dataSize(), rtcsim::kFrameBytes);
    EXPECT_EQ(Bytes(*copied), std::vector<std::uint8_t>(rtcsim::kFrameBytes, 0x5a));

    std::vector<std::uint8_t> shared(rtcsim::kFrameBytes);
    b = PullDescription(shared.data(), rtcsim::kFrameBytes);
    // Without a deep copy the frame points into the caller's memory. The vector is declared before
    // the frame, so it is destroyed after it.
    b.deep_copy = false;
    Frame borrowed(bytertc::buildAudioFrame(b));
    ASSERT_NE(borrowed, nullptr);
    EXPECT_EQ(borrowed->data(), shared.data());
}

TEST_F(RemoteAudio, PullsSilenceWhenNothingIsFed) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Pull(), std::vector<std::uint8_t>(rtcsim::kFrameBytes, 0));
    }
    // Pulls that find nothing are counted and timed like others.
    EXPECT_EQ(rtcsim::Observe().pulls, 3u);
    EXPECT_EQ(rtcsim::PullTimes().size(), 3u);
}

TEST_F(RemoteAudio, PullsReturnFedBytesExactlyThenSilence) {
    const auto fed = Pattern(2500);
    // The two feeds do not line up with frames: the second pull takes the last 40 bytes of the
    // first feed and 920 of the next. Feeds must therefore join into one stream.
    ASSERT_TRUE(rtcsim::FeedRemoteAudio(fed.data(), 1000));
    ASSERT_TRUE(rtcsim::FeedRemoteAudio(fed.data() + 1000, 1500));
    EXPECT_EQ(rtcsim::PendingRemoteAudioBytes(), 2500u);

    EXPECT_EQ(Pull(), std::vector<std::uint8_t>(fed.begin(), fed.begin() + 960));
    EXPECT_EQ(rtcsim::PendingRemoteAudioBytes(), 1540u);
    EXPECT_EQ(Pull(), std::vector<std::uint8_t>(fed.begin() + 960, fed.begin() + 1920));
    auto tail = std::vector<std::uint8_t>(fed.begin() + 1920, fed.end());
    // 2500 - 1920 leaves 580 bytes, so the third frame ends in 380 zero bytes.
    tail.resize(rtcsim::kFrameBytes, 0);
    EXPECT_EQ(Pull(), tail);
    EXPECT_EQ(rtcsim::PendingRemoteAudioBytes(), 0u);
    EXPECT_TRUE(rtcsim::WaitRemoteAudioDrained(0ms));
    EXPECT_EQ(Pull(), std::vector<std::uint8_t>(rtcsim::kFrameBytes, 0));

    // Audio fed after a drain starts a frame of its own.
    ASSERT_TRUE(rtcsim::FeedRemoteAudio(fed.data(), 960));
    EXPECT_EQ(Pull(), std::vector<std::uint8_t>(fed.begin(), fed.begin() + 960));
}

TEST_F(RemoteAudio, FramesOfOtherSizesTakeTheirSize) {
    const auto fed = Pattern(4000);
    ASSERT_TRUE(rtcsim::FeedRemoteAudio(fed.data(), fed.size()));
    // The amount taken follows the frame, here 20 ms, and not the usual 960 bytes.
    frame = MakePullFrame(1920);
    EXPECT_EQ(Pull(), std::vector<std::uint8_t>(fed.begin(), fed.begin() + 1920));
}

TEST_F(RemoteAudio, RefusedPullsLeaveTheFedAudio) {
    const auto fed = Pattern(960);
    ASSERT_TRUE(rtcsim::FeedRemoteAudio(fed.data(), fed.size()));
    std::vector<std::uint8_t> buffer(1920);
    // 1920 bytes are 960 mono samples or 480 stereo frames, so the size gives no reason to refuse
    // and only rate or channel is wrong.
    auto frame_of = [&](AudioSampleRate rate, AudioChannel channel) {
        auto b = PullDescription(buffer.data(), 1920);
        b.sample_rate = rate;
        b.channel = channel;
        return Frame(bytertc::buildAudioFrame(b));
    };
    const Frame wrong_rate = frame_of(AudioSampleRate::Rate16000, AudioChannel::Mono);
    const Frame stereo = frame_of(AudioSampleRate::Rate48000, AudioChannel::Stereo);
    EXPECT_EQ(engine->pullExternalAudioFrame(nullptr), bytertc::kReturnInvalidArgument);
    EXPECT_EQ(engine->pullExternalAudioFrame(wrong_rate.get()), bytertc::kReturnInvalidArgument);
    EXPECT_EQ(engine->pullExternalAudioFrame(stereo.get()), bytertc::kReturnInvalidArgument);
    // The frame itself fits now; the render mode alone makes the pull fail, with a different code.
    ASSERT_EQ(engine->setAudioRenderType(bytertc::AudioRenderType::Internal), 0);
    EXPECT_EQ(engine->pullExternalAudioFrame(frame.get()), bytertc::kReturnWrongState);
    EXPECT_EQ(rtcsim::PendingRemoteAudioBytes(), 960u);
    // Refused pulls count too, even the one with a null frame: three bad frames and one wrong
    // mode.
    EXPECT_EQ(rtcsim::Observe().pulls, 4u);
}

TEST_F(RemoteAudio, FeedRefusesOddOrMissingBytes) {
    const auto fed = Pattern(4);
    // Three bytes would split a 16-bit sample and put all later audio out of step.
    EXPECT_FALSE(rtcsim::FeedRemoteAudio(fed.data(), 3));
    EXPECT_FALSE(rtcsim::FeedRemoteAudio(nullptr, 2));
    // Null is accepted when there are no bytes to read.
    EXPECT_TRUE(rtcsim::FeedRemoteAudio(nullptr, 0));
    EXPECT_EQ(rtcsim::PendingRemoteAudioBytes(), 0u);
}

TEST_F(RemoteAudio, DrainWaitReturnsOnceAPullingThreadTookEverything) {
    const auto fed = Pattern(960 * 20);
    ASSERT_TRUE(rtcsim::FeedRemoteAudio(fed.data(), fed.size()));
    // Nobody pulls yet, so the wait must run out and report false.
    EXPECT_FALSE(rtcsim::WaitRemoteAudioDrained(10ms));
    std::atomic<bool> stop{false};
    // While this thread runs, it alone uses the shared frame; the main thread only waits until the
    // join.
    std::thread puller([&] {
        while (!stop) {
            engine->pullExternalAudioFrame(frame.get());
            std::this_thread::sleep_for(1ms);  // pacing of the puller, not a wait for a result
        }
    });
    EXPECT_TRUE(rtcsim::WaitRemoteAudioDrained(5s));
    stop = true;
    puller.join();
    // 20 frames were fed, but the puller may add silent pulls before it sees stop, so this is a
    // lower bound.
    EXPECT_GE(rtcsim::Observe().pulls, 20u);
}

TEST_F(RemoteAudio, ClearDropsWhatWasFed) {
    const auto fed = Pattern(960);
    ASSERT_TRUE(rtcsim::FeedRemoteAudio(fed.data(), fed.size()));
    rtcsim::ClearRemoteAudio();
    EXPECT_EQ(Pull(), std::vector<std::uint8_t>(rtcsim::kFrameBytes, 0));
}

// A WAV file written field by field.
struct Wav {
    // The tests below set these fields with designated initializers, which must follow the order
    // of declaration.
    std::uint16_t tag = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 48000;
    std::uint16_t bits = 16;
    std::vector<std::uint8_t> data;
    bool extensible = false;
    bool odd_chunk_before_data = false;

    // Builds the whole file in memory, writes it to the temporary directory and returns its path.
    // A repeated name replaces the earlier file.
    std::string Write(const std::string& name) const {
        std::vector<std::uint8_t> out;
        // Numbers are copied in the byte order of the host, which matches the little-endian WAV
        // format only on little-endian machines.
        auto put = [&](const void* p, std::size_t n) {
            const auto* b = static_cast<const std::uint8_t*>(p);
            out.insert(out.end(), b, b + n);
        };
        auto u16 = [&](std::uint16_t v) { put(&v, 2); };
        auto u32 = [&](std::uint32_t v) { put(&v, 4); };
        put("RIFF", 4);
        // Placeholder for the RIFF size, filled in once the total length is known.
        u32(0);
        put("WAVE", 4);
        put("fmt ", 4);
        // The extensible form adds 24 bytes to the basic 16: a 2-byte extension size and the 22
        // bytes it announces.
        u32(extensible ? 40 : 16);
        u16(extensible ? 0xFFFE : tag);
        u16(channels);
        u32(rate);
        // Bytes per second: 48000 * 1 * 16 / 8 = 96000 with the default fields.
        u32(rate * channels * bits / 8);
        u16(static_cast<std::uint16_t>(channels * bits / 8));
        u16(bits);
        if (extensible) {
            u16(22);
            u16(bits);
            u32(0);
            // The real format tag moves here, to the start of the 16-byte subformat field. The 14
            // bytes after it need an explicit length because they contain zeros.
            u16(tag);
            put("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
        }
        if (odd_chunk_before_data) {
            put("LIST", 4);
            // The chunk size leaves out the pad byte, so 3 is announced and 4 bytes follow. A
            // reader that does not round up would look for the data chunk one byte too early.
            u32(3);
            put("abc\0", 4);  // with its pad byte
        }
        put("data", 4);
        u32(static_cast<std::uint32_t>(data.size()));
        put(data.data(), data.size());
        // The RIFF size does not count its own 8-byte header.
        const auto riff_size = static_cast<std::uint32_t>(out.size() - 8);
        std::memcpy(out.data() + 4, &riff_size, 4);
        const std::string path = testing::TempDir() + name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(out.data()),
                   static_cast<std::streamsize>(out.size()));
        return path;
    }
};

std::vector<std::uint8_t> S16(const std::vector<std::int16_t>& samples) {
    std::vector<std::uint8_t> out(samples.size() * 2);
    std::memcpy(out.data(), samples.data(), out.size());
    return out;
}

// Copying avoids reading 16-bit values through a byte pointer. An odd last byte would be dropped.
std::vector<std::int16_t> Samples(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::int16_t> out(bytes.size() / 2);
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

TEST_F(RemoteAudio, WavAt48kMono16IsFedByteForByte) {
    Wav wav;
    wav.data = Pattern(3000);
    wav.odd_chunk_before_data = true;
    ASSERT_TRUE(rtcsim::FeedRemoteAudioWav(wav.Write("mono48k.wav").c_str()));
    // Exactly the data chunk is queued; nothing of the LIST chunk before it counts as audio.
    EXPECT_EQ(rtcsim::PendingRemoteAudioBytes(), 3000u);
    auto pulled = PullAll();
    pulled.resize(3000);
    EXPECT_EQ(pulled, wav.data);
}

TEST_F(RemoteAudio, WavFormatsAreConvertedTo48kMono16) {
    const std::vector<std::int16_t> ramp = {0, 1000, -1000, 16384, -16384, 32767, -32767, 0};
    std::vector<std::int16_t> stereo;
    for (auto s : ramp) stereo.insert(stereo.end(), {s, s});
    std::vector<std::uint8_t> u8;
    // Unsigned 8-bit audio is centred on 128 and keeps only the high byte: 1000 becomes 3 + 128 =
    // 131, and -1000 becomes -4 + 128 = 124.
    for (auto s : ramp) u8.push_back(static_cast<std::uint8_t>((s >> 8) + 128));
    std::vector<std::uint8_t> f32(ramp.size() * 4);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        // Scales 32767 to 1.0, the full range of float audio.
        const float v = ramp[i] / 32767.0f;
        std::memcpy(f32.data() + 4 * i, &v, 4);
    }
    struct Case {
        const char* name;
        Wav wav;
        // The 8-bit case needs 256 because its low byte is lost: 1000 comes back as about 3 * 256
        // = 768. The others may differ by rounding only.
        int tolerance;  // per sample
    };
    const Case cases[] = {
        {"stereo 16-bit", {.channels = 2, .data = S16(stereo)}, 1},
        {"8-bit", {.bits = 8, .data = u8}, 256},
        {"float", {.tag = 3, .bits = 32, .data = f32}, 1},
        {"extensible float", {.tag = 3, .bits = 32, .data = f32, .extensible = true}, 1},
    };
    for (const auto& c : cases) {
        rtcsim::ClearRemoteAudio();
        ASSERT_TRUE(rtcsim::FeedRemoteAudioWav(c.wav.Write("format.wav").c_str())) << c.name;
        // The rate stays at 48 kHz, so each input frame yields one mono sample of 2 bytes, 16
        // bytes in all.
        ASSERT_EQ(rtcsim::PendingRemoteAudioBytes(), ramp.size() * 2) << c.name;
        const auto got = Samples(PullAll());
        // The pull returns a full frame of 480 samples; those after the ramp are silence and not
        // compared.
        for (std::size_t i = 0; i < ramp.size(); ++i) {
            EXPECT_NEAR(got[i], ramp[i], c.tolerance) << c.name << " sample " << i;
        }
    }
}

TEST_F(RemoteAudio, WavAtAnotherRateIsResampledKeepingItsPitch) {
    // 100 ms of a 1 kHz tone at 16 kHz.
    std::vector<std::int16_t> tone(1600);
    for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] =
            static_cast<std::int16_t>(10000 * std::sin(2 * std::numbers::pi * 1000 * i / 16000.0));
    }
    Wav wav;
    wav.rate = 16000;
    wav.data = S16(tone);
    ASSERT_TRUE(rtcsim::FeedRemoteAudioWav(wav.Write("tone16k.wav").c_str()));
    const std::size_t bytes = rtcsim::PendingRemoteAudioBytes();
    // Tripling the rate turns 1600 samples into 4800. The margin of 64 bytes, 32 samples, leaves
    // room for how the resampler treats the ends.
    EXPECT_NEAR(static_cast<double>(bytes), 4800 * 2, 64);
    auto got = Samples(PullAll());
    // Cuts off the silence that filled the last pulled frame, so it cannot disturb the count
    // below.
    got.resize(bytes / 2);
    // 1 kHz at 48 kHz: one rising zero crossing every 48 samples, away from the edges.
    int crossings = 0;
    // Leaves out 10 ms at both ends, where the resampler lacks neighbouring samples.
    for (std::size_t i = 480; i + 480 < got.size(); ++i) {
        if (got[i - 1] < 0 && got[i] >= 0) ++crossings;
    }
    // With 4800 samples this is 3840 / 48 = 80. Playing the samples without resampling would
    // triple the pitch and the count per sample.
    EXPECT_NEAR(crossings, (got.size() - 960) / 48, 1);
    // The tone has a peak of 10000, so resampling may cost at most a tenth of its level.
    EXPECT_GT(*std::max_element(got.begin(), got.end()), 9000);
}

TEST_F(RemoteAudio, UnreadableWavFilesAddNothing) {
    Wav adpcm;
    adpcm.tag = 2;
    adpcm.bits = 4;
    adpcm.data = Pattern(100);
    Wav no_channels;
    no_channels.channels = 0;
    no_channels.data = Pattern(100);
    const std::string not_riff = testing::TempDir() + "not_riff.wav";
    std::ofstream(not_riff) << "this is not a wave file at all";
    Wav good;
    good.data = Pattern(100);
    const std::string truncated = testing::TempDir() + "truncated.wav";
    {
        // The block closes both streams at its end, so the shortened file is fully written before
        // it is read.
        const std::string full = good.Write("full.wav");
        std::ifstream in(full, std::ios::binary);
        // The RIFF header takes 12 bytes and the chunk header 8, which leaves 10 of the 16 format
        // bytes.
        std::string head(30, '\0');
        in.read(head.data(), 30);  // cut inside the fmt chunk
        std::ofstream(truncated, std::ios::binary) << head;
    }
    const std::string paths[] = {adpcm.Write("adpcm.wav"), no_channels.Write("nochan.wav"),
                                 not_riff, truncated, testing::TempDir() + "missing.wav"};
    for (const auto& path : paths) {
        EXPECT_FALSE(rtcsim::FeedRemoteAudioWav(path.c_str())) << path;
        // A failed file must not leave a partial feed behind, or later pulls would play it.
        EXPECT_EQ(rtcsim::PendingRemoteAudioBytes(), 0u) << path;
    }
    EXPECT_FALSE(rtcsim::FeedRemoteAudioWav(nullptr));
}

}  // namespace
}  // namespace rtcsim_test
