/*
 * Checks the conversion steps between 16-bit PCM and an audio device: writing frames in the
 * device's sample format and channel count, resampling, deciding whether two rates count as equal,
 * and reading the device's mix format. The first, second and last run as parameterized tests over
 * tables of named cases, each row holding the input and the exact expected result; the rate
 * comparison loops over its own small table. The functions under test are called directly, without
 * a device or a thread. The mix format test also compares log output, which it collects through a
 * LogCapture local to the test body.
 */
#include "audio/format_conversion.h"
#include "log_capture.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace talven::testing {
namespace {

// --- sample format and channels ---

struct DeviceWriteCase {
    const char* name;
    // Channels interleaved in `input`; its size divided by this gives the input frames, so it must
    // not be zero.
    std::size_t channels;
    std::size_t device_channels;
    bool is_float;
    std::vector<std::int16_t> input;
    // Length of the device buffer in frames. Where it exceeds the input, the rest must come out as
    // zeros: MonoS16 has 2 input frames for 3 buffer frames, so its last expected value is 0.
    std::size_t buffer_frames;
    // Every device sample of the buffer, as the 16-bit value it stands for (float: × 32768).
    std::vector<double> expected;
};

class DeviceWriteTest : public ::testing::TestWithParam<DeviceWriteCase> {};

TEST_P(DeviceWriteTest, WritesTheDeviceFormatThenZeros) {
    const DeviceWriteCase& c = GetParam();
    const std::size_t value_bytes = c.is_float ? sizeof(float) : sizeof(std::int16_t);
    // Filled with a pattern first: every byte of the buffer must be written.
    std::vector<std::uint8_t> buffer(c.buffer_frames * c.device_channels * value_bytes, 0xa5);
    // The input length is passed in frames, not samples: the four samples of StereoOnMonoS16 make
    // 4 / 2 = 2 frames. With an empty input the count is 0 and the whole buffer must still be
    // written.
    WriteDeviceFrames(c.input.data(), c.input.size() / c.channels, c.channels, c.device_channels,
                      c.is_float, c.buffer_frames, buffer.data());

    // Fatal on a mismatch, because the loop below indexes the buffer by the table's length: a row
    // that is too long would read past the buffer, and one that is too short would leave its tail
    // unchecked.
    ASSERT_EQ(c.expected.size(), c.buffer_frames * c.device_channels);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        if (c.is_float) {
            float value;
            // Copied out bytewise, since the buffer is an array of bytes and reading it through a
            // float pointer would break the aliasing rules.
            std::memcpy(&value, buffer.data() + i * sizeof value, sizeof value);
            // Exact comparison works here: a 16-bit integer fits a float's mantissa and dividing
            // by 32768 only changes the exponent. 16384 becomes 0.5 and -32768 becomes -1.0, while
            // 32767 stays just below 1.0.
            EXPECT_EQ(value, static_cast<float>(c.expected[i] / 32768.0)) << "sample " << i;
        } else {
            std::int16_t value;
            std::memcpy(&value, buffer.data() + i * sizeof value, sizeof value);
            EXPECT_EQ(value, static_cast<std::int16_t>(c.expected[i])) << "sample " << i;
        }
    }
}

// The lambda turns `name` into the test's name, so names must be unique within the table and
// consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, DeviceWriteTest,
    ::testing::Values(
        DeviceWriteCase{"MonoOnStereoFloat",
                        1,
                        2,
                        true,
                        {-32768, 16384},
                        3,
                        {-32768, -32768, 16384, 16384, 0, 0}},
        DeviceWriteCase{"MonoS16", 1, 1, false, {32767, -7}, 3, {32767, -7, 0}},
        DeviceWriteCase{"StereoKeepsItsChannelsS16",
                        2,
                        2,
                        false,
                        {100, -100, 200, -200},
                        2,
                        {100, -100, 200, -200}},
        DeviceWriteCase{"StereoFloatFullScale", 2, 2, true, {32767, -32768}, 1, {32767, -32768}},
        // More device channels than input ones: the input channels again, from the first.
        DeviceWriteCase{"StereoOnThreeChannelsFloat",
                        2,
                        3,
                        true,
                        {16384, -16384},
                        2,
                        {16384, -16384, 16384, 0, 0, 0}},
        DeviceWriteCase{
            "MonoOnSixChannelsS16", 1, 6, false, {1234}, 1, {1234, 1234, 1234, 1234, 1234, 1234}},
        // Fewer: the first input channels only.
        DeviceWriteCase{"StereoOnMonoS16", 2, 1, false, {7, 9, 11, 13}, 2, {7, 11}},
        DeviceWriteCase{"NothingReadIsSilence", 1, 2, true, {}, 2, {0, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- rate ---

struct ResampleCase {
    const char* name;
    std::uint32_t from_rate;
    std::uint32_t to_rate;
    std::size_t channels;
    std::vector<std::int16_t> input;
    // Frames appended for the whole input. In the table this is the input frames × to_rate /
    // from_rate: 480 × 44100 / 48000 = 441.
    std::size_t expected_frames;
    // (sample index, value) checkpoints; every sample when they cover the whole output.
    std::vector<std::pair<std::size_t, std::int16_t>> checkpoints;
};

// A ramp makes interpolation easy to work out by hand: the value at a fractional position p is
// 1000 + 50 × p. It stays within 16 bits up to 636 samples, whose last value is 1000 + 50 × 635 =
// 32750.
std::vector<std::int16_t> LinearRamp(std::size_t count) {
    std::vector<std::int16_t> out(count);
    for (std::size_t k = 0; k < count; ++k) out[k] = static_cast<std::int16_t>(1000 + 50 * k);
    return out;
}

class ResampleTest : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(ResampleTest, AppendsFramesInterpolatedAtTheNewRate) {
    const ResampleCase& c = GetParam();
    std::deque<std::int16_t> out{-1};  // appended to, not replaced
    AppendResampled(c.input, c.input.size() / c.channels, c.channels, c.from_rate, c.to_rate, out);
    // Fatal, because the checkpoints index into `out` below. The 1 is the marker sample already in
    // the queue.
    ASSERT_EQ(out.size(), 1 + c.expected_frames * c.channels);
    EXPECT_EQ(out.front(), -1);
    for (const auto& [index, value] : c.checkpoints) {
        // Checkpoint indices count samples behind the marker, not frames. In StereoPerChannel,
        // index 2 is the left sample of frame 1, halfway between 0 and 100, hence 50.
        EXPECT_EQ(out[1 + index], value) << "sample " << index;
    }
}

// Output frame k lies at input position k × from_rate / to_rate. DownTo44100's frame 440 is at
// 478.91, so 1000 + 50 × 478.91 = 24945.58, truncated to 24945. UpFrom44100's frame 479 is at
// 440.08, past the last input index 440, so it holds that sample's 23000.
INSTANTIATE_TEST_SUITE_P(
    Rates, ResampleTest,
    ::testing::Values(
        ResampleCase{"SameRateCopies", 48000, 48000, 1, {5, -5, 7}, 3, {{0, 5}, {1, -5}, {2, 7}}},
        // 480 samples at 48 kHz become 441; frame 1 lies 8.8 % of the way from sample 1 to
        // sample 2: 1050 + 0.0884 × 50, truncated.
        ResampleCase{"DownTo44100",
                     48000,
                     44100,
                     1,
                     LinearRamp(480),
                     441,
                     {{0, 1000}, {1, 1054}, {2, 1108}, {440, 24945}}},
        // Frame 1 lies at 0.91875 of the first step; the last frame past the last input sample
        // holds it.
        ResampleCase{"UpFrom44100",
                     44100,
                     48000,
                     1,
                     LinearRamp(441),
                     480,
                     {{0, 1000}, {1, 1045}, {479, 23000}}},
        // The last input sample is held, not ramped towards zero.
        ResampleCase{"UpFrom16000",
                     16000,
                     48000,
                     1,
                     {3000, 6000, 9000},
                     9,
                     {{0, 3000},
                      {1, 4000},
                      {2, 5000},
                      {3, 6000},
                      {4, 7000},
                      {5, 8000},
                      {6, 9000},
                      {7, 9000},
                      {8, 9000}}},
        // Each channel is interpolated on its own.
        ResampleCase{
            "StereoPerChannel",
            24000,
            48000,
            2,
            {0, 1000, 100, -1000},
            4,
            {{0, 0}, {1, 1000}, {2, 50}, {3, 0}, {4, 100}, {5, -1000}, {6, 100}, {7, -1000}}},
        ResampleCase{"NoFrameIn", 16000, 48000, 1, {}, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct SameRateCase {
    std::uint32_t a;
    std::uint32_t b;
    bool same;
};

// A tenth of a percent of 48000 is 48, so a difference of 40 passes and 49 does not. The pair
// 48000 and 48040 is tried in both orders because the result must not depend on which rate comes
// first.
TEST(SameRateTest, RatesWithinATenthOfAPercentPlayUnconverted) {
    const SameRateCase cases[] = {
        {48000, 48000, true},  {48000, 48040, true},  {48040, 48000, true},
        {48000, 48049, false}, {48000, 44100, false}, {16000, 48000, false},
    };
    for (const SameRateCase& c : cases) {
        EXPECT_EQ(SameRate(c.a, c.b), c.same) << c.a << " / " << c.b;
    }
}

// --- the device's mix format ---

platform::WaveFormatExtensible PlainFormat(std::uint16_t tag, std::uint16_t bits) {
    // Starts from the non-extensible format and overrides its tag and sample width; a `cb_size` of
    // 0 says that no extension bytes follow.
    platform::WaveFormatExtensible format = platform::MakeMixFormat(48000, 2, false);
    format.format.format_tag = tag;
    format.format.bits_per_sample = bits;
    format.format.cb_size = 0;
    return format;
}

struct DeviceFormatCase {
    const char* name;
    platform::WaveFormatExtensible mix;
    bool extensible;
    bool is_float;
    const char* sub_format_line;  // nullptr: none
};

class DeviceFormatTest : public ::testing::TestWithParam<DeviceFormatCase> {};

TEST_P(DeviceFormatTest, KeepsTheExtensionOnlyWhenWholeAndTellsFloat) {
    const DeviceFormatCase& c = GetParam();
    // Must exist before the calls below, since it collects only lines logged while it is
    // registered.
    LogCapture log;
    // Starts as the opposite of the expected value, so a call that leaves the out-parameter
    // untouched fails the check.
    bool extensible = !c.extensible;
    const platform::WaveFormatExtensible format = WritableDeviceFormat(c.mix, &extensible);
    EXPECT_EQ(extensible, c.extensible);
    EXPECT_EQ(IsFloatDeviceFormat(format, extensible), c.is_float);
    EXPECT_EQ(format.format.samples_per_sec, c.mix.format.samples_per_sec);
    EXPECT_EQ(format.format.channels, c.mix.format.channels);
    if (c.extensible) {
        EXPECT_EQ(format.format.cb_size, c.mix.format.cb_size);
        EXPECT_EQ(format.sub_format, c.mix.sub_format);
    } else {
        // Dropping the extension must also clear its fields. TruncatedExtension comes in with a
        // non-zero `cb_size` and must leave with 0 and an empty sub-format.
        EXPECT_EQ(format.format.cb_size, 0);
        EXPECT_EQ(format.sub_format, platform::Guid{});
    }
    const auto lines = log.LinesStartingWith("[WASAPIRenderer] 扩展格式 SubFormat: ");
    if (c.sub_format_line == nullptr) {
        EXPECT_TRUE(lines.empty());
    } else {
        // Comparing with a one-element list also fails when the line is logged twice.
        EXPECT_EQ(lines, (std::vector<LogLine>{{LogLevel::INFO, c.sub_format_line}}));
    }
}

platform::WaveFormatExtensible ExtensiblePcm() {
    platform::WaveFormatExtensible format = platform::MakeMixFormat(44100, 1, true);
    format.sub_format = platform::kSubFormatPcm;
    return format;
}

platform::WaveFormatExtensible TruncatedExtension() {
    platform::WaveFormatExtensible format = platform::MakeMixFormat(48000, 2, true);
    // One byte short of a whole extension. The format is otherwise the one from the
    // ExtensibleFloat case, yet the table expects it to be neither extensible nor float, so a
    // sub-format inside an incomplete extension must not be used.
    format.format.cb_size = platform::kWaveFormatExtensionSize - 1;
    return format;
}

// PlainFloat has no extension to consult, so its float answer has to come from the format tag, and
// no SubFormat line is expected.
INSTANTIATE_TEST_SUITE_P(
    Formats, DeviceFormatTest,
    ::testing::Values(
        DeviceFormatCase{"ExtensibleFloat", platform::MakeMixFormat(48000, 2, true), true, true,
                         "[WASAPIRenderer] 扩展格式 SubFormat: IEEE_FLOAT"},
        DeviceFormatCase{"ExtensiblePcm", ExtensiblePcm(), true, false,
                         "[WASAPIRenderer] 扩展格式 SubFormat: PCM"},
        DeviceFormatCase{"TruncatedExtension", TruncatedExtension(), false, false, nullptr},
        DeviceFormatCase{"PlainPcm", platform::MakeMixFormat(44100, 1, false), false, false,
                         nullptr},
        DeviceFormatCase{"PlainFloat", PlainFormat(platform::kWaveFormatIeeeFloat, 32), false, true,
                         nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace talven::testing
