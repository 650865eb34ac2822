// MP3 files decoded through Media Foundation: whatever the file's rate and channel count, the
// output is the requested 48 kHz mono 16-bit PCM with the tone's pitch kept, and files that
// cannot be decoded end with a failure and no PCM.
#include "audio/mp3_decoder.h"

#include "log_capture.h"
#include "util/logger.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace talven::testing {
namespace {

constexpr auto kTimeout = std::chrono::seconds(60);
constexpr double kToneHz = 440.0;  // the build makes the files with this tone

// The build folder of the MP3 files as a Windows path on Wine's drive for the Unix root.
std::string FileInBuild(const std::string& name) {
    std::string path = std::string("Z:") + TALVEN_TEST_MP3_DIR + "/" + name;
    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

struct Result {
    bool ok = false;
    std::vector<char> pcm;
};

Result Decode(Mp3Decoder& decoder, const std::string& path, int rate, int channels) {
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> future = promise->get_future();
    const bool queued = decoder.DecodeAsync(Utf8ToWide(path), rate, channels,
                                            [promise](bool ok, const std::vector<char>& pcm) {
                                                promise->set_value({ok, pcm});
                                            });
    EXPECT_TRUE(queued);
    if (!queued || future.wait_for(kTimeout) != std::future_status::ready) return {};
    return future.get();
}

std::vector<std::int16_t> Samples(const std::vector<char>& pcm) {
    std::vector<std::int16_t> samples(pcm.size() / 2);
    std::memcpy(samples.data(), pcm.data(), samples.size() * 2);
    return samples;
}

// Frequency from the rising zero crossings between two sample indices.
double ToneFrequency(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end,
                     int rate) {
    std::size_t first = 0;
    std::size_t last = 0;
    int crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    if (crossings < 2) return 0.0;
    return (crossings - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

double Rms(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end) {
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(end - begin));
}

class Mp3DecoderWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(decoder.Start()); }

    LogCapture log;
    Mp3Decoder decoder;
};

struct ToneCase {
    const char* file;
    int file_rate;
};

void PrintTo(const ToneCase& c, std::ostream* os) {
    *os << c.file;
}

class DecodeToneTest : public Mp3DecoderWindowsTest,
                       public ::testing::WithParamInterface<ToneCase> {};

TEST_P(DecodeToneTest, OneSecondBecomes48kMonoWithTheTonesPitch) {
    const ToneCase& c = GetParam();
    const Result result = Decode(decoder, FileInBuild(c.file), 48000, 1);
    ASSERT_TRUE(result.ok);
    // One second, give or take the decoder's delay and padding: one MP3 frame of the file's rate.
    const double frame_bytes = 1152.0 * 48000 / c.file_rate * 2;
    EXPECT_NEAR(static_cast<double>(result.pcm.size()), 96000.0, frame_bytes);
    EXPECT_EQ(result.pcm.size() % 2, 0u);
    const std::string line =
        "[mp3_decoder] decoded pcm bytes=" + std::to_string(result.pcm.size()) +
        " (48000Hz/1ch/16bit)";
    EXPECT_TRUE(log.Contains(LogLevel::INFO, line)) << line;

    const std::vector<std::int16_t> samples = Samples(result.pcm);
    ASSERT_GT(samples.size(), 40000u);
    // The middle half: clear of the encoder's ramp at both ends.
    const std::size_t begin = samples.size() / 4;
    const std::size_t end = samples.size() * 3 / 4;
    // Read at the wrong rate, 440 Hz from 44.1 kHz would come out at 404 Hz or 479 Hz.
    EXPECT_NEAR(ToneFrequency(samples, begin, end, 48000), kToneHz, 3.0);
    EXPECT_NEAR(Rms(samples, begin, end), 16384 / std::sqrt(2.0), 1500);  // half scale
}

INSTANTIATE_TEST_SUITE_P(Files, DecodeToneTest,
                         ::testing::Values(ToneCase{"tone_stereo_44100.mp3", 44100},
                                           ToneCase{"tone_mono_48000.mp3", 48000}),
                         [](const auto& info) {
                             return info.param.file_rate == 44100 ? std::string("Stereo44k")
                                                                  : std::string("Mono48k");
                         });

TEST_F(Mp3DecoderWindowsTest, StereoRequestKeepsBothChannelsOfTheTone) {
    const Result result = Decode(decoder, FileInBuild("tone_stereo_44100.mp3"), 48000, 2);
    ASSERT_TRUE(result.ok);
    EXPECT_NEAR(static_cast<double>(result.pcm.size()), 192000.0, 1152.0 * 48000 / 44100 * 4);
    EXPECT_EQ(result.pcm.size() % 4, 0u);
    const std::vector<std::int16_t> interleaved = Samples(result.pcm);
    std::vector<std::int16_t> left;
    for (std::size_t i = 0; i < interleaved.size(); i += 2) left.push_back(interleaved[i]);
    EXPECT_NEAR(ToneFrequency(left, left.size() / 4, left.size() * 3 / 4, 48000), kToneHz, 3.0);
}

TEST_F(Mp3DecoderWindowsTest, FilesThatCannotBeDecodedFailWithoutPcm) {
    const std::string text = FileInBuild("not_audio.mp3");
    {
        // Created here, in the build folder the Unix side sees as TALVEN_TEST_MP3_DIR.
        std::ofstream(text, std::ios::binary) << "just some words, not audio at all\n";
    }
    const struct {
        const char* name;
        std::string path;
        const char* error_prefix;
    } cases[] = {
        {"missing", FileInBuild("missing.mp3"),
         "[mp3_decoder] MFCreateSourceReaderFromURL failed: 0x"},
        {"text", text, "[mp3_decoder] "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        const Result result = Decode(decoder, c.path, 48000, 1);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.pcm.empty());
        bool logged = false;
        for (const LogLine& line : log.LinesStartingWith(c.error_prefix)) {
            logged = logged || line.level == static_cast<int>(LogLevel::ERROR);
        }
        EXPECT_TRUE(logged);
    }
}

TEST_F(Mp3DecoderWindowsTest, DecodesAgainAfterARestart) {
    decoder.Stop();
    ASSERT_TRUE(decoder.Start());
    EXPECT_TRUE(Decode(decoder, FileInBuild("tone_mono_48000.mp3"), 48000, 1).ok);
}

}  // namespace
}  // namespace talven::testing
