// The media source reader on Windows: Media Foundation's own source reader. Where the reader
// cannot deliver the requested rate or channel count itself (some Media Foundation builds can
// only decode at the file's format), it decodes at the file's format and the audio resampler
// transform converts to the requested one.
//
// MediaStartup/MediaShutdown are called in pairs on the thread that decodes: COM is initialised
// for that thread (multithreaded apartment) and Media Foundation is started once per pair.
// The Media Foundation headers need the GDI types the build leaves out elsewhere; the GDI's ERROR
// macro goes again before the log levels are seen.
#undef NOGDI
// clang-format off
#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <mferror.h>
#include <mftransform.h>
#include <wmcodecdsp.h>
#include <objbase.h>
// clang-format on
#undef ERROR

#include "platform/audio/media_foundation_library_win32.h"
#include "platform/audio/media_source_reader.h"
#include "util/logger.h"

#include <atomic>
#include <string>
#include <utility>

namespace talven::platform {
namespace {

// Any value other than kSOk makes MediaStartup return it at once, before the library is loaded or
// COM is touched.
std::atomic<HResult> g_startup_failure{kSOk};
// Set by the first MediaStartup that loaded Media Foundation; every other call here comes after
// a successful MediaStartup.
std::atomic<const MediaFoundationLibrary*> g_mf{nullptr};

// Dereferences without a test, which is why MediaShutdown and CreateFromUrl look at g_mf
// themselves before they get here.
const MediaFoundationLibrary& MF() {
    return *g_mf.load();
}
// CoInitializeEx calls of this thread that succeeded and still need their CoUninitialize.
thread_local int t_com_initialised = 0;

HResult Code(HRESULT hr) {
    return static_cast<HResult>(hr);
}

// Owns one reference of a COM interface.
template <typename T>
class ComRef {
  public:
    ComRef() = default;
    ~ComRef() { Reset(); }
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    // The source is left null, so its destructor releases nothing and the reference count stays as
    // it was.
    ComRef(ComRef&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ComRef& operator=(ComRef&& other) noexcept {
        if (this != &other) {
            Reset();
            ptr_ = std::exchange(other.ptr_, nullptr);
        }
        return *this;
    }

    // Lends the pointer without adding a reference; it is valid only while this object still holds
    // it.
    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }
    // For out-parameters: releases what is held first.
    T** Put() {
        Reset();
        return &ptr_;
    }
    void Reset() {
        // The member is cleared before Release runs, so a second Reset or the destructor finds
        // null and cannot release the same reference twice.
        if (ptr_ != nullptr) std::exchange(ptr_, nullptr)->Release();
    }

  private:
    T* ptr_ = nullptr;
};

// Merges the sample's buffers into one and appends its bytes to `out`, keeping what is already
// there. A sample with no bytes succeeds and leaves `out` unchanged, which PullOutput uses as a
// sign to stop.
HRESULT AppendSampleBytes(IMFSample* sample, std::vector<std::uint8_t>* out) {
    ComRef<IMFMediaBuffer> buffer;
    HRESULT hr = sample->ConvertToContiguousBuffer(buffer.Put());
    if (FAILED(hr)) return hr;
    BYTE* data = nullptr;
    DWORD length = 0;
    hr = buffer->Lock(&data, nullptr, &length);
    if (FAILED(hr)) return hr;
    // The pointer from Lock is good only until Unlock, so the bytes are copied in between.
    if (data != nullptr && length != 0) out->insert(out->end(), data, data + length);
    return buffer->Unlock();
}

HRESULT MakePcmType(std::uint32_t rate, std::uint32_t channels, ComRef<IMFMediaType>* type) {
    HRESULT hr = MF().MFCreateMediaType(type->Put());
    if (FAILED(hr)) return hr;
    IMFMediaType* t = type->get();
    // Two bytes per 16-bit sample: stereo gives a block of 4 bytes, and at 48000 Hz that makes
    // 192000 bytes per second below.
    const std::uint32_t block = channels * 2;
    // From here each step runs only if the one before succeeded, so the first failing code is the
    // one returned.
    if (SUCCEEDED(hr)) hr = t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    if (SUCCEEDED(hr)) hr = t->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM);
    if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, block);
    if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, rate * block);
    if (SUCCEEDED(hr)) hr = t->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, TRUE);
    return hr;
}

// Reads one audio stream by one of two paths. SetCurrentMediaType decides which: resampler_ stays
// null when the reader delivers the requested format itself, and is set when ReadSample has to
// pass the decoded samples through it.
class MediaFoundationReader final : public SourceReader {
  public:
    explicit MediaFoundationReader(ComRef<IMFSourceReader> reader) : reader_(std::move(reader)) {}

    ~MediaFoundationReader() override {
        // Runs while both members are still alive; they are released only after this body.
        if (resampler_) resampler_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
    }

    HResult SetStreamSelection(std::uint32_t stream, bool selected) override {
        return Code(reader_->SetStreamSelection(stream, selected ? TRUE : FALSE));
    }

    // Asks the reader for the wanted format first and falls back to the resampler only if that is
    // refused. Where the fallback cannot be prepared, the caller gets the code of that first
    // refusal; a failure of the resampler itself is reported with its own code.
    HResult SetCurrentMediaType(std::uint32_t stream, const AudioMediaType& type) override {
        // The derived fields must agree with the basic ones: 44100 Hz stereo needs a block of 4
        // and 176400 bytes per second. Passing this test also means the block is 2 or 4, so the
        // modulo in PullOutput never divides by zero.
        if (type.major_type != kMediaTypeAudio || type.subtype != kAudioFormatPcm ||
            type.bits_per_sample != 16 || type.channels < 1 || type.channels > 2 ||
            type.samples_per_second == 0 || type.block_alignment != type.channels * 2 ||
            type.avg_bytes_per_second != type.samples_per_second * type.block_alignment) {
            return kMfEInvalidMediaType;
        }
        // A resampler left from an earlier call would still steer ReadSample to the converting
        // path, even if the reader now converts by itself.
        resampler_.Reset();
        ComRef<IMFMediaType> wanted;
        HRESULT hr = MakePcmType(type.samples_per_second, type.channels, &wanted);
        if (FAILED(hr)) return Code(hr);
        const HRESULT direct = reader_->SetCurrentMediaType(stream, nullptr, wanted.get());
        if (SUCCEEDED(direct)) return kSOk;

        // The reader cannot convert: PCM at the file's own format, then the resampler.
        ComRef<IMFMediaType> native;
        hr = reader_->GetNativeMediaType(stream, 0, native.Put());
        UINT32 rate = 0;
        UINT32 channels = 0;
        if (SUCCEEDED(hr)) hr = native->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
        if (SUCCEEDED(hr)) hr = native->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
        if (FAILED(hr) || channels < 1 || channels > 2) return Code(direct);
        ComRef<IMFMediaType> decoded;
        // Same 16-bit PCM layout, but with the file's own rate and channels, so that the reader
        // has only to decode.
        hr = MakePcmType(rate, channels, &decoded);
        if (SUCCEEDED(hr)) hr = reader_->SetCurrentMediaType(stream, nullptr, decoded.get());
        if (FAILED(hr)) return Code(direct);
        hr = CreateResampler(decoded.get(), wanted.get());
        if (FAILED(hr)) {
            // ReadSample chooses its path by whether resampler_ is set, so a half-prepared
            // transform must not stay there.
            resampler_.Reset();
            return Code(hr);
        }
        output_block_ = type.block_alignment;
        // For 44100 Hz stereo this is 176400 / 10 = 17640 bytes, or 4410 frames.
        output_chunk_bytes_ = type.avg_bytes_per_second / 10;  // 100 ms per output buffer
        return kSOk;
    }

    HResult ReadSample(std::uint32_t stream, std::uint32_t* flags,
                       std::vector<std::uint8_t>* sample, bool* has_sample) override {
        if (flags == nullptr || sample == nullptr || has_sample == nullptr) return kEPointer;
        *flags = 0;
        *has_sample = false;
        // Both read paths append, and an empty vector afterwards is what tells that no audio came.
        sample->clear();
        const HRESULT hr =
            resampler_ ? ReadConverted(stream, flags, sample) : ReadDecoded(stream, flags, sample);
        *has_sample = SUCCEEDED(hr) && !sample->empty();
        return Code(hr);
    }

  private:
    // Creates the transform through COM, sets both of its types and only then announces streaming.
    // On failure resampler_ may still be set; the caller resets it.
    HRESULT CreateResampler(IMFMediaType* input, IMFMediaType* output) {
        HRESULT hr = CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IMFTransform, reinterpret_cast<void**>(resampler_.Put()));
        if (SUCCEEDED(hr)) hr = resampler_->SetInputType(0, input, 0);
        if (SUCCEEDED(hr)) hr = resampler_->SetOutputType(0, output, 0);
        if (SUCCEEDED(hr)) hr = resampler_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
        // Clears the end state of a former resampler; with ended_ still set, ReadConverted would
        // report the end of the stream at once.
        draining_ = false;
        ended_ = false;
        return hr;
    }

    // Makes a single read. The reader may succeed without a sample and without the end flag, and
    // then the caller sees no flags and no audio and has to read again; ReadConverted loops in
    // that case instead.
    HRESULT ReadDecoded(std::uint32_t stream, std::uint32_t* flags,
                        std::vector<std::uint8_t>* out) {
        DWORD reader_flags = 0;
        ComRef<IMFSample> sample;
        const HRESULT hr =
            reader_->ReadSample(stream, 0, nullptr, &reader_flags, nullptr, sample.Put());
        if (FAILED(hr)) return hr;
        if ((reader_flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0) {
            *flags = kSourceReaderEndOfStream;
            return S_OK;
        }
        return sample ? AppendSampleBytes(sample.get(), out) : S_OK;
    }

    // Feeds decoded samples through the resampler until it gives output or has been drained.
    HRESULT ReadConverted(std::uint32_t stream, std::uint32_t* flags,
                          std::vector<std::uint8_t>* out) {
        // After the drain, further calls repeat the end flag without touching the reader or the
        // transform.
        if (ended_) {
            *flags = kSourceReaderEndOfStream;
            return S_OK;
        }
        while (out->empty()) {
            // Output is fetched before new input is fed, since a transform may refuse input while
            // it still holds output.
            HRESULT hr = PullOutput(out);
            if (FAILED(hr)) return hr;
            if (!out->empty()) break;
            // The drain has been asked for and nothing more came out. The tail went out in an
            // earlier call, so the end flag arrives on its own, without audio.
            if (draining_) {
                ended_ = true;
                *flags = kSourceReaderEndOfStream;
                break;
            }
            DWORD reader_flags = 0;
            ComRef<IMFSample> sample;
            hr = reader_->ReadSample(stream, 0, nullptr, &reader_flags, nullptr, sample.Put());
            if (FAILED(hr)) return hr;
            if ((reader_flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0) {
                // Tells the transform that no input follows, so it gives out what it still holds.
                // The `continue` returns to PullOutput to collect that tail; stopping here would
                // lose the last samples.
                hr = resampler_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
                if (FAILED(hr)) return hr;
                draining_ = true;
                continue;
            }
            if (sample) {
                hr = resampler_->ProcessInput(0, sample.get(), 0);
                if (FAILED(hr)) return hr;
            }
        }
        return S_OK;
    }

    // Everything the resampler has ready, appended to `out`.
    HRESULT PullOutput(std::vector<std::uint8_t>* out) {
        while (true) {
            ComRef<IMFMediaBuffer> buffer;
            // Rounds down to whole frames: 11025 Hz mono gives 22050 / 10 = 2205 bytes, which
            // becomes 2204 with a block of 2.
            const DWORD capacity = output_chunk_bytes_ - output_chunk_bytes_ % output_block_;
            HRESULT hr = MF().MFCreateMemoryBuffer(capacity, buffer.Put());
            ComRef<IMFSample> sample;
            if (SUCCEEDED(hr)) hr = MF().MFCreateSample(sample.Put());
            if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer.get());
            if (FAILED(hr)) return hr;
            MFT_OUTPUT_DATA_BUFFER output{};
            // The transform writes into this sample; ownership stays with `sample`, so nothing is
            // released through `output`.
            output.pSample = sample.get();
            DWORD status = 0;
            hr = resampler_->ProcessOutput(0, 1, &output, &status);
            // Events handed back belong to the caller, so they are released before any of the
            // returns below.
            if (output.pEvents != nullptr) output.pEvents->Release();
            // The usual way out, not an error: bytes appended in earlier passes stay in `out`.
            if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return S_OK;
            if (FAILED(hr)) return hr;
            const std::size_t before = out->size();
            hr = AppendSampleBytes(sample.get(), out);
            if (FAILED(hr)) return hr;
            if (out->size() == before) return S_OK;  // nothing more without input
        }
    }

    ComRef<IMFSourceReader> reader_;
    ComRef<IMFTransform> resampler_;  // only where the reader cannot convert
    // The initial values describe 100 ms of 48 kHz mono; SetCurrentMediaType replaces them before
    // a resampler is used.
    DWORD output_block_ = 2;
    DWORD output_chunk_bytes_ = 9600;
    bool draining_ = false;
    bool ended_ = false;
};

}  // namespace

// Loads the library, initialises COM for this thread, then starts Media Foundation. MediaShutdown
// undoes the last two in reverse order.
HResult MediaStartup() {
    if (const HResult failure = g_startup_failure.load(); failure != kSOk) return failure;
    HRESULT missing = E_FAIL;
    const MediaFoundationLibrary* library = LoadMediaFoundation(&missing);
    if (!library) return Code(missing);
    g_mf.store(library);
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // This includes S_FALSE, which means COM was already initialised here in the same mode; that
    // too needs its own CoUninitialize. RPC_E_CHANGED_MODE means the thread has another apartment
    // model, and then nothing is counted.
    if (SUCCEEDED(com)) {
        ++t_com_initialised;
    } else if (com != RPC_E_CHANGED_MODE) {
        // Media Foundation may still start; the decoder goes on without COM of its own.
        Log(LogLevel::ERROR, "[mp3_decoder] CoInitializeEx failed: 0x", HexCode(Code(com)));
    }
    const HRESULT hr = MF().MFStartup(MF_VERSION, MFSTARTUP_LITE);
    // Takes back only the initialisation made by this call; earlier ones of the thread remain
    // counted.
    if (FAILED(hr) && SUCCEEDED(com)) {
        --t_com_initialised;
        CoUninitialize();
    }
    return Code(hr);
}

void MediaShutdown() {
    // g_mf is not cleared at shutdown, so this tells whether the library was ever loaded, not
    // whether a start-up is still open.
    if (g_mf.load() == nullptr) return;  // never started
    MF().MFShutdown();
    // The count belongs to the thread, so a call from a thread that initialised nothing leaves COM
    // alone.
    if (t_com_initialised > 0) {
        --t_com_initialised;
        CoUninitialize();
    }
}

void SetMediaStartupFailureForTesting(HResult hr) {
    g_startup_failure.store(hr);
}

HResult SourceReader::CreateFromUrl(std::u16string_view path,
                                    std::unique_ptr<SourceReader>* reader) {
    if (reader == nullptr) return kEPointer;
    // Cleared first, so every failure below leaves the caller with a null reader.
    reader->reset();
    if (path.empty()) return kEInvalidArg;
    // wchar_t has 16 bits on Windows, so the code units carry over unchanged. The copy also
    // supplies the terminating null that a string view does not promise.
    const std::wstring url(path.begin(), path.end());
    ComRef<IMFSourceReader> source;
    if (g_mf.load() == nullptr) return kMfENotInitialized;
    const HRESULT hr = MF().MFCreateSourceReaderFromURL(url.c_str(), nullptr, source.Put());
    if (FAILED(hr)) return Code(hr);
    *reader = std::make_unique<MediaFoundationReader>(std::move(source));
    return kSOk;
}

}  // namespace talven::platform
