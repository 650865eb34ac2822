/*
 * Decodes MP3 files with libmpg123 into 16-bit PCM of a requested rate and one or two channels,
 * using libsyn123 where the rates differ. After MediaStartup, CreateFromUrl checks the file's
 * first bytes and opens the decoder over a buffered descriptor with float output.
 * SetCurrentMediaType has to follow before ReadSample; it picks either 16-bit samples straight
 * from the decoder or floats that are mixed, resampled and clamped here. The decoder handle reads
 * through the BufferedFile for as long as it is open, so the file must outlive it.
 */
#include "platform/audio/media_source_reader.h"

#include "util/text.h"

#include <fcntl.h>
#include <mpg123.h>
#include <syn123.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace talven::platform {
namespace {

// Guards the count and also keeps two threads from initialising the library at the same time.
std::mutex g_startup_mutex;
int g_startup_count = 0;  // under g_startup_mutex
std::atomic<HResult> g_startup_failure{kSOk};

bool IsStarted() {
    std::lock_guard lock(g_startup_mutex);
    return g_startup_count > 0;
}

// Translates the errno of a failed file call into the result codes of the interface; values not
// listed become kEFail. A directory counts as access denied, as it does in CreateFromUrl.
HResult FromErrno(int error) {
    switch (error) {
        case ENOENT:
            return kEFileNotFound;
        case ENOTDIR:
        case ENAMETOOLONG:
            return kEPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
            return kEAccessDenied;
        case ENOMEM:
            return kEOutOfMemory;
        default:
            return kEFail;
    }
}

// An ID3v2 tag, or an MPEG audio frame header with valid version, layer, bitrate and rate.
bool LooksLikeMpegAudio(const unsigned char* head, std::size_t size) {
    // Three bytes are enough for this test, so it comes before the four-byte minimum of a frame
    // header.
    if (size >= 3 && std::memcmp(head, "ID3", 3) == 0) return true;
    // A frame begins with eleven set bits: the whole first byte and the top three of the second.
    if (size < 4 || head[0] != 0xff || (head[1] & 0xe0) != 0xe0) return false;
    // The bytes FF FB 90 give version 3, layer 1, bitrate 9 and rate 0, and pass. The values
    // refused below are the reserved or invalid codes; bitrate 0, the free format, is let through.
    const int version = (head[1] >> 3) & 0x3;
    const int layer = (head[1] >> 1) & 0x3;
    const int bitrate = head[2] >> 4;
    const int rate = (head[2] >> 2) & 0x3;
    return version != 1 && layer != 0 && bitrate != 0xf && rate != 3;
}

// Owns a descriptor and closes it once. A negative value, as from a failed open, is held but never
// closed.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    // Leaves -1 behind, so the destructor does not close what now belongs to the caller.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// The MP3 file as the decoder reads it: through a buffer of its own. Read directly, the decoder
// asks the kernel twice for every frame (its header, then its body), a system call per 200
// samples that cost more than a tenth of the whole decoding.
class BufferedFile {
  public:
    explicit BufferedFile(int fd) : fd_(fd), buffer_(kBufferBytes) {}
    int fd() const { return fd_.get(); }

    // Has the shape of mpg123's read callback; `self` is the pointer that OpenThrough gave to
    // mpg123_open_handle.
    static mpg123_ssize_t Read(void* self, void* into, std::size_t size) {
        return static_cast<BufferedFile*>(self)->Read(static_cast<unsigned char*>(into), size);
    }
    static off_t Seek(void* self, off_t offset, int whence) {
        return static_cast<BufferedFile*>(self)->Seek(offset, whence);
    }

  private:
    static constexpr std::size_t kBufferBytes = 64 * 1024;

    // Fills the whole request, over several refills if needed, and gives less only at the end of
    // the file or on an error. Zero therefore means the end, and -1 an error before any byte was
    // copied.
    mpg123_ssize_t Read(unsigned char* into, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            if (at_ == filled_) {
                // The kernel's position is start_ + filled_ at all times. Once the buffer is used
                // up, start_ moves on to it: after a first full buffer, from 0 to 65536.
                start_ += static_cast<off_t>(filled_);
                at_ = filled_ = 0;
                const ssize_t got = ReadSome(buffer_.data(), buffer_.size());
                // Bytes already copied are reported first; if the error persists, the next call
                // meets it with nothing copied and returns -1.
                if (got < 0) return done > 0 ? static_cast<mpg123_ssize_t>(done) : -1;
                if (got == 0) break;
                filled_ = static_cast<std::size_t>(got);
            }
            const std::size_t take = std::min(size - done, filled_ - at_);
            std::memcpy(into + done, buffer_.data() + at_, take);
            at_ += take;
            done += take;
        }
        return static_cast<mpg123_ssize_t>(done);
    }

    // Moves the position the decoder sees and returns it, or -1. A target inside the buffer costs
    // no system call, and the buffered bytes are kept.
    off_t Seek(off_t offset, int whence) {
        off_t target = offset;
        if (whence == SEEK_CUR) {
            // The decoder stands at start_ + at_, usually behind the kernel's position, so the
            // target is worked out from the buffer.
            target = start_ + static_cast<off_t>(at_) + offset;
        } else if (whence == SEEK_END) {
            // From the file's size, not with lseek: the kernel's position must stay where the
            // buffer ends, or a target inside the buffer leaves it behind and the next refill
            // reads bytes the decoder already had.
            struct stat status {};
            if (fstat(fd_.get(), &status) != 0) return -1;
            target = static_cast<off_t>(status.st_size) + offset;
        } else if (whence != SEEK_SET) {
            errno = EINVAL;
            return -1;
        }
        if (target < 0) {
            errno = EINVAL;
            return -1;
        }
        // With start_ 65536 and a full buffer, target 70000 sets at_ to 4464. The end of the
        // buffer counts as inside: at_ then equals filled_, and the next Read refills from where
        // the kernel already stands.
        if (target >= start_ && target <= start_ + static_cast<off_t>(filled_)) {
            at_ = static_cast<std::size_t>(target - start_);  // inside what is buffered
            return target;
        }
        // The buffer is given up only after lseek succeeded, so a failed seek leaves the old
        // position usable.
        if (lseek(fd_.get(), target, SEEK_SET) < 0) return -1;
        start_ = target;
        at_ = filled_ = 0;
        return target;
    }

    ssize_t ReadSome(unsigned char* into, std::size_t size) {
        for (;;) {
            const ssize_t got = read(fd_.get(), into, size);
            // A read interrupted by a signal before it got any data is simply tried again.
            if (got >= 0 || errno != EINTR) return got;
        }
    }

    FileDescriptor fd_;
    std::vector<unsigned char> buffer_;
    off_t start_ = 0;  // file offset of buffer_[0]
    // Next byte to hand out, never beyond filled_, the number of valid bytes in buffer_.
    std::size_t at_ = 0;
    std::size_t filled_ = 0;
};

// Hands `file` to the decoder as its input and opens the stream.
bool OpenThrough(mpg123_handle* handle, BufferedFile* file) {
    // The callbacks have to be in place before the handle is opened. The null stands for the
    // cleanup function: the decoder does not free `file`, which stays with its owner.
    return mpg123_replace_reader_handle(handle, &BufferedFile::Read, &BufferedFile::Seek,
                                        nullptr) == MPG123_OK &&
           mpg123_open_handle(handle, file) == MPG123_OK;
}

// Owns the decoder handle and the file it reads. The native_ fields and encoding_ describe what
// the decoder delivers now and can change in mid-stream; the out_ fields hold what the caller
// asked for.
class Mp3SourceReader final : public SourceReader {
  public:
    Mp3SourceReader(std::unique_ptr<BufferedFile> file, mpg123_handle* handle, long rate,
                    int channels)
        : file_(std::move(file)), handle_(handle), native_rate_(rate), native_channels_(channels) {}

    ~Mp3SourceReader() override {
        // Runs before the members are destroyed, so file_ still exists while the decoder closes.
        mpg123_close(handle_);
        mpg123_delete(handle_);
    }

    // There is a single stream, reachable by its index or by either constant. Deselecting it makes
    // ReadSample fail until it is selected again.
    HResult SetStreamSelection(std::uint32_t stream, bool selected) override {
        if (stream == kSourceReaderAllStreams || stream == kSourceReaderFirstAudioStream ||
            stream == 0) {
            selected_ = selected;
            return kSOk;
        }
        return kMfEInvalidStreamNumber;
    }

    HResult SetCurrentMediaType(std::uint32_t stream, const AudioMediaType& type) override {
        if (stream != kSourceReaderFirstAudioStream && stream != 0) return kMfEInvalidStreamNumber;
        // Besides the fixed layout, the rate is capped at 768000, which keeps the byte rate at
        // 3072000 or less and every later conversion to long in range.
        if (type.major_type != kMediaTypeAudio || type.subtype != kAudioFormatPcm ||
            type.bits_per_sample != 16 || type.channels < 1 || type.channels > 2 ||
            type.samples_per_second == 0 || type.samples_per_second > 768000 ||
            type.block_alignment != type.channels * 2 ||
            type.avg_bytes_per_second != type.samples_per_second * type.block_alignment) {
            return kMfEInvalidMediaType;
        }
        out_rate_ = type.samples_per_second;
        out_channels_ = static_cast<int>(type.channels);
        const bool direct =
            native_rate_ == static_cast<long>(out_rate_) && native_channels_ == out_channels_;
        // Only an exact match of rate and channels opens the stream again. This precedes
        // CreateResampler because reopening can renew native_rate_, which that call compares with
        // the requested rate.
        if (direct && !ReopenForOutput()) return kMfEInvalidStreamData;
        if (!CreateResampler()) return kMfEInvalidMediaType;
        return kSOk;
    }

    HResult ReadSample(std::uint32_t stream, std::uint32_t* flags,
                       std::vector<std::uint8_t>* sample, bool* has_sample) override {
        if (flags == nullptr || sample == nullptr || has_sample == nullptr) return kEPointer;
        *flags = 0;
        *has_sample = false;
        sample->clear();
        if (stream != kSourceReaderFirstAudioStream && stream != 0) return kMfEInvalidStreamNumber;
        // A rate of 0 means that no output type has been set yet.
        if (!selected_ || out_rate_ == 0) return kMfENotInitialized;
        if (ended_) {
            *flags = kSourceReaderEndOfStream;
            return kSOk;
        }
        // One decoder call may bring a change of format or no samples at all, so this goes on
        // until there is audio, the end or an error.
        while (sample->empty()) {
            off_t frame_number = 0;
            unsigned char* audio = nullptr;
            std::size_t bytes = 0;
            const int result = mpg123_decode_frame(handle_, &frame_number, &audio, &bytes);
            // Only the new format is taken from this result; the samples come with later calls.
            // They must be read with the new encoding, or floats would pass for 16-bit samples or
            // the reverse.
            if (result == MPG123_NEW_FORMAT) {
                long rate = 0;
                int channels = 0;
                int encoding = 0;
                if (mpg123_getformat(handle_, &rate, &channels, &encoding) != MPG123_OK) {
                    return kMfEInvalidStreamData;
                }
                // A change of channels alone needs no new resampler, because Convert mixes to the
                // requested channels before resampling.
                if (rate != native_rate_) {
                    native_rate_ = rate;
                    if (!CreateResampler()) return kMfEInvalidStreamData;
                }
                native_channels_ = channels;
                encoding_ = encoding;
                continue;
            }
            // The decoder pulls its input from the file, so its wish for more data can only mean
            // that the file is over.
            if (result == MPG123_DONE || result == MPG123_NEED_MORE) {
                ended_ = true;
                if (sample->empty()) *flags = kSourceReaderEndOfStream;
                break;
            }
            if (result != MPG123_OK) return kMfEInvalidStreamData;
            if (bytes == 0 || audio == nullptr) continue;
            if (encoding_ == MPG123_ENC_SIGNED_16) {
                AppendDecodedPcm16(audio, bytes, sample);
            } else {
                Convert(reinterpret_cast<const float*>(audio), bytes / sizeof(float), sample);
            }
        }
        *has_sample = !sample->empty();
        return kSOk;
    }

  private:
    // Has the decoder produce 16-bit samples itself where nothing is left to do to them (the
    // requested rate and channels), which costs it less than converting its floats after it;
    // elsewhere floats, for the mix-down and the resampler (its own mix-down measured no cheaper:
    // 44.1 kHz stereo to 48 kHz mono came out 3 % slower with it). The format is fixed when the
    // stream opens, so the stream opens again from its start.
    bool ReopenForOutput() {
        mpg123_close(handle_);
        // The buffered file must stand at its start again, since the decoder begins reading from
        // wherever it is.
        if (BufferedFile::Seek(file_.get(), 0, SEEK_SET) != 0) return false;
        mpg123_format_none(handle_);
        const long* rates = nullptr;
        std::size_t rate_count = 0;
        mpg123_rates(&rates, &rate_count);
        for (std::size_t i = 0; i < rate_count; ++i) {
            // Only the requested rate gets 16-bit output. If 44100 was asked for and the stream
            // later turns to 48000, the decoder switches to floats, which the resampler takes as
            // they are.
            const bool direct =
                rates[i] == static_cast<long>(out_rate_) && native_channels_ == out_channels_;
            mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO,
                          direct ? MPG123_ENC_SIGNED_16 : MPG123_ENC_FLOAT_32);
        }
        long rate = 0;
        int decoded_channels = 0;
        int encoding = 0;
        if (!OpenThrough(handle_, file_.get()) ||
            mpg123_getformat(handle_, &rate, &decoded_channels, &encoding) != MPG123_OK ||
            rate <= 0 || decoded_channels < 1) {
            return false;
        }
        // Taken from the opened stream, as its format may differ from the one known before.
        native_rate_ = rate;
        native_channels_ = decoded_channels;
        encoding_ = encoding;
        return true;
    }

    // 16-bit samples straight from the decoder; a stream that changed its channels on the way
    // goes through Convert.
    void AppendDecodedPcm16(const unsigned char* audio, std::size_t bytes,
                            std::vector<std::uint8_t>* out) {
        // The bytes are already in the requested form only if the channels match and no resampler
        // is in use.
        if (native_channels_ == out_channels_ && resampler_ == nullptr) {
            out->insert(out->end(), audio, audio + bytes);
            return;
        }
        const std::size_t count = bytes / 2;
        decoded_.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            std::int16_t value = 0;
            // Copied rather than cast, as `audio` is a byte pointer with no promise of alignment.
            std::memcpy(&value, audio + 2 * i, 2);
            // Maps -32768 to -1.0 and 16384 to 0.5. AppendPcm16 multiplies by the same number, so
            // samples that are not mixed or resampled come back exactly.
            decoded_[i] = static_cast<float>(value) / 32768.0f;
        }
        Convert(decoded_.data(), count, out);
    }

    // libsyn123's resampler keeps no look-ahead (its delay is a few samples), so there is
    // nothing to flush at the end of the stream or at a change of rate.
    bool CreateResampler() {
        resampler_.reset();
        if (out_rate_ == 0 || static_cast<long>(out_rate_) == native_rate_) return true;
        int error = SYN123_OK;
        // Built for the requested channels, not the native ones, because mixing comes first.
        resampler_.reset(syn123_new(static_cast<long>(out_rate_), out_channels_,
                                    MPG123_ENC_FLOAT_32, 0, &error));
        if (resampler_ == nullptr) return false;
        if (syn123_setup_resample(resampler_.get(), native_rate_, static_cast<long>(out_rate_),
                                  out_channels_, 0, 0) != SYN123_OK) {
            resampler_.reset();
            return false;
        }
        return true;
    }

    // Decoded float samples of the native channels → 16-bit PCM of the requested format.
    void Convert(const float* samples, std::size_t count, std::vector<std::uint8_t>* out) {
        const std::size_t in_channels = static_cast<std::size_t>(std::max(native_channels_, 1));
        // Counts whole frames; samples of an incomplete last frame are dropped.
        const std::size_t frames = count / in_channels;
        const std::size_t channels = static_cast<std::size_t>(out_channels_);
        if (resampler_ == nullptr && in_channels == channels) {
            AppendPcm16(samples, frames * channels, out);  // nothing to mix or resample
            return;
        }
        mixed_.resize(frames * channels);
        for (std::size_t f = 0; f < frames; ++f) {
            const float* in = samples + f * in_channels;
            // Reached only when the rate still has to change. The copy is needed because the
            // resampler may overwrite its input, and `samples` is read-only.
            if (in_channels == channels) {
                std::copy_n(in, channels, mixed_.data() + f * channels);
            } else if (channels == 1) {
                float sum = 0;
                for (std::size_t c = 0; c < in_channels; ++c) sum += in[c];
                // The average keeps the mix within the range of its inputs: 0.5 and -0.1 give 0.2.
                mixed_[f] = sum / static_cast<float>(in_channels);
            } else {
                for (std::size_t c = 0; c < channels; ++c) {
                    // Mono input goes to both channels, since c % 1 is 0. With more than two input
                    // channels, the first two are kept.
                    mixed_[f * channels + c] = in[c % in_channels];
                }
            }
        }
        if (resampler_ == nullptr) {
            AppendPcm16(mixed_.data(), mixed_.size(), out);
            return;
        }
        Resample(mixed_.data(), frames, out);
    }

    static void AppendPcm16(const float* samples, std::size_t count,
                            std::vector<std::uint8_t>* out) {
        const std::size_t offset = out->size();
        out->resize(offset + count * 2);
        for (std::size_t i = 0; i < count; ++i) {
            // Full scale 1.0 becomes 32768, one more than 16 bits can hold, and is cut to 32767;
            // without the clamp the conversion to int16_t would go out of range.
            const float scaled = std::clamp(samples[i] * 32768.0f, -32768.0f, 32767.0f);
            const auto value = static_cast<std::int16_t>(std::lrint(scaled));
            std::memcpy(out->data() + offset + 2 * i, &value, 2);
        }
    }

    // Runs the converter over `frames` interleaved frames of `input` (which it may overwrite).
    void Resample(float* input, std::size_t frames, std::vector<std::uint8_t>* out) {
        const std::size_t channels = static_cast<std::size_t>(out_channels_);
        const long out_rate = static_cast<long>(out_rate_);
        // The most input frames one call may take. Should it be 0, the loop below is skipped
        // instead of running forever on empty pieces.
        const std::size_t block = syn123_resample_maxincount(native_rate_, out_rate);
        for (std::size_t done = 0; block > 0 && done < frames;) {
            const std::size_t count = std::min(block, frames - done);
            // Makes room for the output of this piece; only the frames the resampler says it
            // produced are appended.
            resampled_.resize(syn123_resample_count(native_rate_, out_rate, count) * channels);
            const std::size_t produced = syn123_resample(resampler_.get(), resampled_.data(),
                                                         input + done * channels, count);
            AppendPcm16(resampled_.data(), produced * channels, out);
            done += count;
        }
    }

    std::unique_ptr<BufferedFile> file_;
    mpg123_handle* handle_;
    long native_rate_;
    int native_channels_;
    // Stays 0 until SetCurrentMediaType; ReadSample and CreateResampler test for that.
    std::uint32_t out_rate_ = 0;
    int out_channels_ = 1;
    // CreateFromUrl allows the decoder floats only, so this holds until the stream is reopened or
    // changes its format.
    int encoding_ = MPG123_ENC_FLOAT_32;
    bool selected_ = true;
    bool ended_ = false;
    std::unique_ptr<syn123_handle, decltype(&syn123_del)> resampler_{nullptr, &syn123_del};
    // This and the next two are working buffers, kept as members so that their memory is reused
    // from read to read.
    std::vector<float> decoded_;
    std::vector<float> mixed_;
    std::vector<float> resampled_;
};

}  // namespace

HResult MediaStartup() {
    if (const HResult failure = g_startup_failure.load(); failure != kSOk) return failure;
    std::lock_guard lock(g_startup_mutex);
    if (g_startup_count == 0) {
#if MPG123_API_VERSION < 46
        // A failure returns with the count still 0, so the next start-up tries again.
        if (mpg123_init() != MPG123_OK) return kEFail;
#endif
    }
    ++g_startup_count;
    return kSOk;
}

void MediaShutdown() {
    std::lock_guard lock(g_startup_mutex);
    // Calls beyond the number of start-ups are ignored and cannot drive the count below zero.
    if (g_startup_count > 0) --g_startup_count;
}

void SetMediaStartupFailureForTesting(HResult hr) {
    g_startup_failure.store(hr);
}

HResult SourceReader::CreateFromUrl(std::u16string_view path,
                                    std::unique_ptr<SourceReader>* reader) {
    if (reader == nullptr) return kEPointer;
    reader->reset();
    if (!IsStarted()) return kMfENotInitialized;
    if (path.empty()) return kEInvalidArg;
    const std::string file = WideToUtf8(path);
    // Closes the file on each early return below, until release() passes it on. O_CLOEXEC keeps it
    // from programs started by this process.
    FileDescriptor fd(open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return FromErrno(errno);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return FromErrno(errno);
    // Opening a directory read-only succeeds, so it has to be refused here.
    if (S_ISDIR(info.st_mode)) return kEAccessDenied;

    unsigned char head[4] = {};
    // pread leaves the file position at 0, where a new BufferedFile takes it to be; a plain read
    // would make the decoder miss the first four bytes.
    const ssize_t got = pread(fd.get(), head, sizeof head, 0);
    if (got < 0) return FromErrno(errno);
    if (!LooksLikeMpegAudio(head, static_cast<std::size_t>(got))) {
        return kMfEUnsupportedByteStreamType;
    }

    int error = MPG123_OK;
    mpg123_handle* handle = mpg123_new(nullptr, &error);
    if (handle == nullptr) return kEOutOfMemory;
    // The gapless flag has the decoder cut the padding that encoders add at both ends, where the
    // file records it.
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_GAPLESS | MPG123_QUIET, 0.0);
    mpg123_format_none(handle);
    const long* rates = nullptr;
    std::size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (std::size_t i = 0; i < rate_count; ++i) {
        // Floats at every rate for now, as the requested format is not known yet; ReopenForOutput
        // changes this when nothing needs converting.
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    }
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    // From here the descriptor belongs to `input`, which is destroyed on the failing return only
    // after the handle has been closed and deleted.
    auto input = std::make_unique<BufferedFile>(fd.release());
    if (!OpenThrough(handle, input.get()) ||
        mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK || rate <= 0 ||
        channels < 1) {
        mpg123_close(handle);
        mpg123_delete(handle);
        return kMfEUnsupportedByteStreamType;
    }
    *reader = std::make_unique<Mp3SourceReader>(std::move(input), handle, rate, channels);
    return kSOk;
}

}  // namespace talven::platform
