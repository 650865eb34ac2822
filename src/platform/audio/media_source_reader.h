// The media source-reader stand-in: opens an MP3 file and hands out its audio as 16-bit PCM at
// the rate and channel count asked for. Decoding is libmpg123's (gapless, so the encoder's delay
// and padding are trimmed); rate conversion is libsyn123's; channels are mixed down or repeated.
// A file that starts with neither an ID3 tag nor an MPEG audio frame is refused, and any decoder
// error fails the read, so a renamed WAV or text file never decodes to noise.
//
// Threads: MediaStartup/MediaShutdown from any thread; one reader is used by one thread at a
// time, different readers concurrently.
#pragma once

#include "platform/audio/audio_engine.h"

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace talven::platform {

// Library start-up, counted; readers can be created only while started.
HResult MediaStartup();
void MediaShutdown();
// Makes MediaStartup fail with `hr` (kSOk restores it); for tests of the failure path.
void SetMediaStartupFailureForTesting(HResult hr);

constexpr std::uint32_t kSourceReaderFirstAudioStream = 0xfffffffd;
constexpr std::uint32_t kSourceReaderAllStreams = 0xfffffffe;
constexpr std::uint32_t kSourceReaderEndOfStream = 0x2;

constexpr Guid kMediaTypeAudio{
    0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr Guid kAudioFormatPcm = kSubFormatPcm;

struct AudioMediaType {
    Guid major_type{};
    Guid subtype{};
    std::uint32_t channels = 0;
    std::uint32_t samples_per_second = 0;
    std::uint32_t bits_per_sample = 0;
    std::uint32_t block_alignment = 0;
    std::uint32_t avg_bytes_per_second = 0;
    bool all_samples_independent = false;
};

class SourceReader {
  public:
    virtual ~SourceReader() = default;
    // Failures: kEFileNotFound / kEPathNotFound / kEAccessDenied for the file itself,
    // kMfEUnsupportedByteStreamType for anything that is not MPEG audio (an empty file too),
    // kMfENotInitialized before MediaStartup.
    static HResult CreateFromUrl(std::u16string_view path, std::unique_ptr<SourceReader>* reader);

    virtual HResult SetStreamSelection(std::uint32_t stream, bool selected) = 0;
    // 16-bit PCM, 1 or 2 channels, any rate; kMfEInvalidMediaType otherwise.
    virtual HResult SetCurrentMediaType(std::uint32_t stream, const AudioMediaType& type) = 0;
    // One chunk of PCM in `sample` (*has_sample tells whether one came), or
    // kSourceReaderEndOfStream in *flags once the stream has ended.
    virtual HResult ReadSample(std::uint32_t stream, std::uint32_t* flags,
                               std::vector<std::uint8_t>* sample, bool* has_sample) = 0;
};

}  // namespace talven::platform
