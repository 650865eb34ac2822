/*
 * Runs the MP3 decoder on real files and checks its samples, callbacks, threads and log lines. The
 * fixture encodes three one-second tones before the tests of a suite run, and each test then gets
 * a fresh log capture and a decoder that is not yet started. A test normally calls Start first and
 * then the Decode helper, which queues a file and blocks until the callback has handed over its
 * result. Tests about ordering, stopping and rejected requests call DecodeAsync directly instead.
 * Damaged, tagged and unusual files are written into the suite's temporary folder, and tests are
 * skipped where the tools they need are not installed.
 */
#include "audio/mp3_decoder.h"

#include "audio_support.h"
#include "log_capture.h"
#include "platform/audio/media_source_reader.h"
#include "util/logger.h"
#include "util/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

namespace talven::testing {
namespace {

// Upper bound for waiting on decoder callbacks; when it passes, the wait gives up and the test
// fails.
constexpr auto kTimeout = std::chrono::seconds(30);

// Stands for a file in the parameter table, which GoogleTest evaluates before SetUpTestSuite has
// run, when the paths are still empty. File() turns it into a path once the test runs.
enum class Tone { kMono48k, kStereo44k, kMono16k };

// The default value, not ok and without samples, is also what Decode returns when a request is
// refused or times out.
struct Result {
    bool ok = false;
    std::vector<char> pcm;
    std::thread::id thread;
};

// MP3 files made once for the suite with sox and lame.
class Mp3DecoderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without the tools the paths stay empty, and SetUp turns that into a skip for each test.
        if (!HaveProgram("sox") || !HaveProgram("lame")) return;
        files_ = new AudioTempDir();
        mono_48k_ = MakeToneMp3(*files_, "mono48k.mp3", 48000, 1, 1.0);
        stereo_44k_ = MakeToneMp3(*files_, "stereo44k.mp3", 44100, 2, 1.0);
        mono_16k_ = MakeToneMp3(*files_, "mono16k.mp3", 16000, 1, 1.0);
    }
    static void TearDownTestSuite() {
        // DecodeFormatTest inherits these static functions, so set-up and teardown run for that
        // suite too and share the same statics. Resetting the pointer keeps a deleted folder from
        // being used or deleted again; it may be null here if the tools were absent, which delete
        // accepts.
        delete files_;
        files_ = nullptr;
    }

    void SetUp() override {
        if (mono_48k_.empty() || stereo_44k_.empty() || mono_16k_.empty()) {
            GTEST_SKIP() << "sox and lame are needed to make the MP3 files";
        }
    }

    static std::u16string Path(const std::string& file) { return Utf8ToWide(file); }
    static const std::string& File(Tone tone) {
        switch (tone) {
            case Tone::kMono48k:
                return mono_48k_;
            case Tone::kStereo44k:
                return stereo_44k_;
            case Tone::kMono16k:
                break;
        }
        return mono_16k_;
    }

    // Decodes one file and waits for its callback.
    Result Decode(const std::string& file, int rate, int channels) {
        // Shared with the callback, so the promise outlives this call: after a timeout the
        // callback may still run and set a value nobody reads.
        auto promise = std::make_shared<std::promise<Result>>();
        std::future<Result> future = promise->get_future();
        const bool queued = decoder.DecodeAsync(
            Path(file), rate, channels, [promise](bool ok, const std::vector<char>& pcm) {
                // Copies the samples, as the reference need not be valid after the callback
                // returns. A second callback for the same request would make set_value throw.
                promise->set_value({ok, pcm, std::this_thread::get_id()});
            });
        // A non-fatal check, because ASSERT macros need a function returning void; the next line
        // handles the failure.
        EXPECT_TRUE(queued);
        if (!queued || future.wait_for(kTimeout) != std::future_status::ready) return {};
        return future.get();
    }

    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::string path = files_->File(name);
        // Binary mode keeps newlines and other bytes as given. The temporary stream is closed at
        // the end of this statement, so the content is on disk before the path is returned; an
        // existing file of that name is replaced.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static inline AudioTempDir* files_ = nullptr;
    static inline std::string mono_48k_;
    static inline std::string stereo_44k_;
    static inline std::string mono_16k_;

    // Declared before the decoder, so it is constructed first and destroyed last: the log
    // callback's target stays valid for as long as the decoder exists.
    LogCapture log;
    Mp3Decoder decoder;
};

struct FormatCase {
    const char* name;
    Tone tone;
    int rate;
    int channels;
    // One second of 16-bit samples: rate × channels × 2 bytes, so 48000 Hz stereo gives 192000.
    std::size_t expected_bytes;
    std::size_t tolerance_bytes;  // resampling ends within a few samples of the exact length
};

class DecodeFormatTest : public Mp3DecoderTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(DecodeFormatTest, DecodesOneSecondToTheRequestedFormat) {
    const FormatCase& c = GetParam();
    ASSERT_TRUE(decoder.Start());
    const Result result = Decode(File(c.tone), c.rate, c.channels);
    ASSERT_TRUE(result.ok);
    EXPECT_NEAR(static_cast<double>(result.pcm.size()), static_cast<double>(c.expected_bytes),
                static_cast<double>(c.tolerance_bytes));
    // Only whole frames may come out: 2 bytes per sample times the channels.
    EXPECT_EQ(result.pcm.size() % (2 * c.channels), 0u);
    // Built from the size actually received, because resampled output may differ from the expected
    // size within the tolerance.
    const std::string line =
        "[mp3_decoder] decoded pcm bytes=" + std::to_string(result.pcm.size()) + " (" +
        std::to_string(c.rate) + "Hz/" + std::to_string(c.channels) + "ch/16bit)";
    EXPECT_TRUE(log.Contains(LogLevel::INFO, line)) << line;
    // A 440 Hz tone at half scale, not silence and not clipped noise.
    const auto* samples = reinterpret_cast<const std::int16_t*>(result.pcm.data());
    const std::vector<std::int16_t> pcm(samples, samples + result.pcm.size() / 2);
    // Measures the middle half of the samples, away from the start and end of the tone; 48000
    // samples give the bounds 12000 and 36000.
    const double rms = Rms(pcm, pcm.size() / 4, pcm.size() * 3 / 4);
    // A sine's RMS is its peak divided by √2: 16384 / 1.414 is about 11585, so results from about
    // 10085 to 13085 pass.
    EXPECT_NEAR(rms, 16384 / std::sqrt(2.0), 1500);
}

// Rows that keep the file's rate must match to the byte. The resampled ones may be off by four
// frames: 8 bytes in mono, 16 in stereo.
INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeFormatTest,
    ::testing::Values(
        // Gapless: the encoder's delay and padding are trimmed, so exactly one second.
        FormatCase{"Mono48kAsIs", Tone::kMono48k, 48000, 1, 96000, 0},
        FormatCase{"Mono48kToStereo", Tone::kMono48k, 48000, 2, 192000, 0},
        FormatCase{"Stereo44kToMono48k", Tone::kStereo44k, 48000, 1, 96000, 8},
        FormatCase{"Stereo44kToStereo48k", Tone::kStereo44k, 48000, 2, 192000, 16},
        FormatCase{"Mono16kTo48k", Tone::kMono16k, 48000, 1, 96000, 8},
        FormatCase{"Mono48kDownTo22050", Tone::kMono48k, 22050, 1, 44100, 8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Mp3DecoderTest, BadFilesEndWithFailureAndTheirCode) {
    ASSERT_TRUE(decoder.Start());
    const std::string wav = MakeToneWav(*files_, "tone.wav", 48000, 1, 0.5);
    ASSERT_FALSE(wav.empty());
    // The four files with unusable content share one code, while the missing file and the
    // directory each have their own. The renamed WAV shows that content decides, not the
    // extension. The tagged one needs an explicit length of 10 because its header contains zero
    // bytes; it declares a 16-byte tag, so 3984 of the 4000 letters follow it as garbage.
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> cases = {
        {"missing",
         {files_->File("missing.mp3"),
          "[mp3_decoder] MFCreateSourceReaderFromURL failed: 0x80070002"}},
        {"directory",
         {files_->path(), "[mp3_decoder] MFCreateSourceReaderFromURL failed: 0x80070005"}},
        {"empty",
         {WriteFile("empty.mp3", ""),
          "[mp3_decoder] MFCreateSourceReaderFromURL failed: 0xc00d36c4"}},
        {"text",
         {WriteFile("text.mp3", "just some words, not audio at all\n"),
          "[mp3_decoder] MFCreateSourceReaderFromURL failed: 0xc00d36c4"}},
        {"wav renamed",
         {WriteFile("wave.mp3", ReadFile(wav)),
          "[mp3_decoder] MFCreateSourceReaderFromURL failed: 0xc00d36c4"}},
        {"tag then garbage",
         {WriteFile("tagonly.mp3",
                    std::string("ID3\x04\0\0\0\0\0\x10", 10) + std::string(4000, 'x')),
          "[mp3_decoder] MFCreateSourceReaderFromURL failed: 0xc00d36c4"}},
    };
    for (const auto& [name, file_and_line] : cases) {
        SCOPED_TRACE(name);
        // Several cases expect the same line, so one left over from an earlier case would satisfy
        // the check below.
        log.Clear();
        // The same decoder serves all cases, so a failed file must not keep it from handling the
        // next one.
        const Result result = Decode(file_and_line.first, 48000, 1);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.pcm.empty());
        EXPECT_TRUE(log.Contains(LogLevel::ERROR, file_and_line.second));
    }
}

TEST_F(Mp3DecoderTest, TruncatedFileNeverDecodesMoreThanItHolds) {
    ASSERT_TRUE(decoder.Start());
    const std::string whole = ReadFile(mono_48k_);
    // Cut in the middle of a frame, and cut off right after the first header bytes.
    for (std::size_t size : {whole.size() / 2 + 7, std::size_t{6}}) {
        SCOPED_TRACE(size);
        const Result result = Decode(WriteFile("cut.mp3", whole.substr(0, size)), 48000, 1);
        // Either outcome is accepted. A success must hold less than the full second's 96000 bytes,
        // and a failure must not hand over partial samples.
        if (result.ok) {
            EXPECT_LT(result.pcm.size(), 96000u);
        } else {
            EXPECT_TRUE(result.pcm.empty());
        }
    }
}

// A tag larger than the reader's buffer in front of the audio (cover art does that) and an old
// tag at its end, which the decoder looks for from the end of the file: the same samples as
// without them.
TEST_F(Mp3DecoderTest, TagsAroundTheAudioLeaveTheSamplesAsTheyAre) {
    ASSERT_TRUE(decoder.Start());
    constexpr std::size_t kTagBytes = 200 * 1024;
    std::string front = "ID3";
    // Built from single characters, as a string literal would end at its first zero byte.
    front += std::string{'\x04', '\x00', '\x00'};
    // An ID3v2 header stores its size as four bytes of 7 bits each, high bit clear. 200 × 1024 =
    // 204800 becomes 0, 12, 64, 0, since 12 × 16384 + 64 × 128 = 204800.
    for (int shift : {21, 14, 7, 0}) front += static_cast<char>((kTagBytes >> shift) & 0x7f);
    front += std::string(kTagBytes, '\0');  // padding only
    // An ID3v1 tag is the last 128 bytes of a file: the 3 letters plus 125 zeros.
    const std::string back = "TAG" + std::string(125, '\0');
    // The first file already has the requested rate and channel count; the second must be
    // resampled and mixed down, so the tags are tried with and without conversion.
    for (const auto& [tone, rate] :
         {std::pair{Tone::kMono48k, 48000}, std::pair{Tone::kStereo44k, 48000}}) {
        SCOPED_TRACE(File(tone));
        const Result plain = Decode(File(tone), rate, 1);
        const Result tagged =
            Decode(WriteFile("tagged.mp3", front + ReadFile(File(tone)) + back), rate, 1);
        ASSERT_TRUE(plain.ok);
        ASSERT_TRUE(tagged.ok);
        // Byte equality also catches a tag decoded as audio, a lost first frame or a shifted
        // start.
        EXPECT_EQ(tagged.pcm, plain.pcm);
    }
}

// Decoded straight to 16 bits (the requested rate and channels are the file's) or as floats
// mixed up to stereo: the same samples within rounding. Without the encoder's info frame nothing
// trims the stream to its length; a file that fits the reader's buffer whole is read (and its end
// looked for) differently from one that does not.
TEST_F(Mp3DecoderTest, SixteenBitAndFloatPathsGiveTheSameSamples) {
    ASSERT_TRUE(decoder.Start());
    const std::string wav = MakeToneWav(*files_, "short.wav", 48000, 1, 1.0);
    ASSERT_FALSE(wav.empty());
    const std::string bare = files_->File("bare.mp3");
    // `-t` tells lame not to write its info frame, the one the other files carry.
    ASSERT_EQ(
        RunCommand({"lame", "--quiet", "-t", "-b", "32", wav, bare}, {"HOME=" + files_->path()}),
        0);
    std::string front = "ID3";
    front += std::string{'\x04', '\x00', '\x00'};
    constexpr std::size_t kTagBytes = 200 * 1024;
    for (int shift : {21, 14, 7, 0}) front += static_cast<char>((kTagBytes >> shift) & 0x7f);
    front += std::string(kTagBytes, '\0');
    const std::vector<std::pair<const char*, std::string>> files = {
        {"with info frame", mono_48k_},
        {"without info frame", bare},
        {"without info frame, behind a large tag",
         WriteFile("bare_tagged.mp3", front + ReadFile(bare))},
    };
    for (const auto& [name, file] : files) {
        SCOPED_TRACE(name);
        const Result mono = Decode(file, 48000, 1);
        const Result stereo = Decode(file, 48000, 2);
        ASSERT_TRUE(mono.ok);
        ASSERT_TRUE(stereo.ok);
        // Stereo has two samples for each mono one. This must hold before the loop, which reads
        // index 2 × i from the stereo buffer.
        ASSERT_EQ(mono.pcm.size() * 2, stereo.pcm.size());
        const auto* direct = reinterpret_cast<const std::int16_t*>(mono.pcm.data());
        const auto* mixed = reinterpret_cast<const std::int16_t*>(stereo.pcm.data());
        int worst = 0;
        for (std::size_t i = 0; i < mono.pcm.size() / 2; ++i) {
            // Compares the left sample of each stereo frame. The 16-bit operands are promoted to
            // int, so the difference cannot overflow.
            worst = std::max(worst, std::abs(direct[i] - mixed[2 * i]));
        }
        EXPECT_LE(worst, 1);
    }
}

// The decoder looks for a tag at the end of the file before it decodes; in a file the reader
// holds whole that look must not leave the file position behind, or the file's last bytes are
// read (and decoded) a second time after its end.
TEST_F(Mp3DecoderTest, FileShorterThanTheReadBufferDecodesAsTheCommandLineToolDoes) {
    if (!HaveProgram("mpg123")) GTEST_SKIP() << "mpg123 is needed to decode the reference";
    ASSERT_TRUE(decoder.Start());
    const std::string wav = MakeToneWav(*files_, "half.wav", 48000, 1, 0.5);
    ASSERT_FALSE(wav.empty());
    const std::string mp3 = files_->File("half.mp3");
    // At 32 kbit/s half a second is only about 2000 bytes. `--resample 48` keeps the rate at 48
    // kHz, so neither decoder has to convert, and `-t` leaves out the length information by which
    // the ends could be trimmed.
    ASSERT_EQ(
        RunCommand({"lame", "--quiet", "-t", "-b", "32", "--cbr", "--resample", "48", wav, mp3},
                   {"HOME=" + files_->path()}),
        0);
    std::string reference;
    // `-s` makes mpg123 write raw samples to its standard output, which is collected in
    // `reference`.
    ASSERT_EQ(RunCommand({"mpg123", "-q", "-s", mp3}, {}, std::chrono::seconds(60), "", &reference),
              0);
    const Result ours = Decode(mp3, 48000, 1);
    ASSERT_TRUE(ours.ok);
    EXPECT_EQ(ours.pcm.size(), reference.size());
    // The overload taking both ends returns false for different lengths instead of reading past
    // the shorter buffer.
    EXPECT_TRUE(std::equal(ours.pcm.begin(), ours.pcm.end(), reference.begin(), reference.end()));
}

TEST_F(Mp3DecoderTest, CallsBackInQueueOrderOnTheDecoderThread) {
    ASSERT_TRUE(decoder.Start());
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> all_done;
    // The missing file sits in the middle on purpose: a failing job must keep its place in the
    // order.
    const std::vector<std::pair<std::string, int>> jobs = {
        {stereo_44k_, 1}, {files_->File("missing.mp3"), 2}, {mono_48k_, 3}};
    for (const auto& [file, id] : jobs) {
        // The id is copied into each callback, while the shared locals are captured by reference
        // and must outlive the last callback.
        ASSERT_TRUE(decoder.DecodeAsync(Path(file), 48000, 1, [&, id = id](bool, const auto&) {
            bool last;
            {
                std::lock_guard lock(mutex);
                order.push_back(id);
                threads.push_back(std::this_thread::get_id());
                last = order.size() == 3;
            }
            // Set after the lock's scope has ended. Once the promise is fulfilled the test may
            // return and destroy the mutex, which must no longer be held by then.
            if (last) all_done.set_value();  // the last touch of the test's locals
        }));
    }
    ASSERT_EQ(all_done.get_future().wait_for(kTimeout), std::future_status::ready);
    // Read without the lock: the third callback fulfilled the promise after its last write, and
    // waiting on the future makes those writes visible here.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(threads[0], threads[1]);
    EXPECT_EQ(threads[1], threads[2]);
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST_F(Mp3DecoderTest, StopReturnsAfterQueuedJobsCalledBack) {
    ASSERT_TRUE(decoder.Start());
    std::atomic<int> done{0};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(decoder.DecodeAsync(Path(mono_48k_), 48000, 1, [&](bool ok, const auto& pcm) {
            // Counts only complete decodes, a full second at 48 kHz mono. The counter is atomic
            // because the callbacks run on the decoder's thread.
            if (ok && pcm.size() == 96000) ++done;
        }));
    }
    decoder.Stop();
    // Checked right after Stop with no other wait, so Stop itself has to wait for both queued jobs
    // to finish and call back.
    EXPECT_EQ(done.load(), 2);
    EXPECT_TRUE(log.Contains(LogLevel::INFO, "[mp3_decoder] decoder thread stopped"));
    EXPECT_FALSE(
        decoder.DecodeAsync(Path(mono_48k_), 48000, 1, [&](bool, const auto&) { ++done; }));
    EXPECT_TRUE(log.Contains(LogLevel::WARN, "[mp3_decoder] DecodeAsync: decoder not started"));

    // It starts again.
    ASSERT_TRUE(decoder.Start());
    EXPECT_TRUE(Decode(mono_48k_, 48000, 1).ok);
}

TEST_F(Mp3DecoderTest, RejectsRequestsWithoutCallingBack) {
    std::atomic<int> calls{0};
    const auto callback = [&](bool, const std::vector<char>&) { ++calls; };
    // The request itself is valid, so the refusal is due to the decoder not having been started.
    EXPECT_FALSE(decoder.DecodeAsync(Path(mono_48k_), 48000, 1, callback));
    EXPECT_TRUE(log.Contains(LogLevel::WARN, "[mp3_decoder] DecodeAsync: decoder not started"));

    ASSERT_TRUE(decoder.Start());
    EXPECT_TRUE(
        log.Contains(LogLevel::INFO, "[mp3_decoder] decoder thread started (COM/MF ready)"));
    // Each entry has one bad value and is otherwise valid: too many channels, a zero rate, a
    // negative rate, an empty path and zero channels.
    const struct {
        std::u16string path;
        int rate;
        int channels;
    } bad[] = {{Path(mono_48k_), 48000, 3},
               {Path(mono_48k_), 0, 1},
               {Path(mono_48k_), -1, 2},
               {u"", 48000, 1},
               {Path(mono_48k_), 48000, 0}};
    for (const auto& request : bad) {
        log.Clear();
        EXPECT_FALSE(decoder.DecodeAsync(request.path, request.rate, request.channels, callback));
        EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[mp3_decoder] DecodeAsync: invalid params"));
    }
    // Stop waits for queued jobs, so a request that was queued despite returning false would have
    // been counted before the next check.
    decoder.Stop();
    EXPECT_EQ(calls.load(), 0);
}

TEST_F(Mp3DecoderTest, SecondStartKeepsTheRunningThread) {
    ASSERT_TRUE(decoder.Start());
    const std::thread::id first = Decode(mono_48k_, 48000, 1).thread;
    EXPECT_TRUE(decoder.Start());
    EXPECT_EQ(Decode(mono_48k_, 48000, 1).thread, first);
    // Thread ids can be reused after a thread ends, so equal ids alone do not prove that no new
    // thread was started; a single start line does.
    EXPECT_EQ(log.Count("[mp3_decoder] decoder thread started (COM/MF ready)"), 1u);
}

TEST_F(Mp3DecoderTest, StartFailsWhenMediaDecodingCannotStart) {
    platform::SetMediaStartupFailureForTesting(platform::kEFail);
    // Non-fatal, so that the injected failure is withdrawn on the next line whatever the result
    // and cannot reach the later Start.
    EXPECT_FALSE(decoder.Start());
    platform::SetMediaStartupFailureForTesting(platform::kSOk);
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[mp3_decoder] MFStartup failed: 0x80004005"));
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[mp3_decoder] Start failed: COM/MF init error"));
    // A failed Start must leave the decoder in the stopped state, where requests are refused.
    EXPECT_FALSE(decoder.DecodeAsync(Path(mono_48k_), 48000, 1, [](bool, const auto&) {}));
    EXPECT_TRUE(decoder.Start());  // a later start works
}

}  // namespace
}  // namespace talven::testing
