/*
 * Turns audio files into 16-bit PCM on a single worker thread fed by a queue. Start launches the
 * thread and blocks until Run has reported, through init_done_ and init_ok_, whether the media
 * library came up. DecodeAsync then appends jobs under job_mutex_; Run takes them from the front,
 * decodes each with DecodeFile and hands the result to the job's callback. Stop lowers running_
 * and joins the thread, whose loop ends only when the queue is empty too.
 */
#include "audio/mp3_decoder.h"

#include "platform/audio/media_source_reader.h"
#include "util/logger.h"

namespace talven {
namespace {

using platform::HResult;

std::string Hex(HResult hr) {
    return "0x" + platform::HexCode(hr);
}

}  // namespace

Mp3Decoder::Mp3Decoder() = default;

Mp3Decoder::~Mp3Decoder() {
    Stop();
}

bool Mp3Decoder::Start() {
    if (running_.load()) {
        std::lock_guard lock(init_mutex_);
        return init_ok_;
    }
    if (thread_.joinable()) thread_.join();  // a thread of a failed start
    {
        // The result of an earlier start is wiped before the new thread exists; otherwise the wait
        // below could return at once with the old answer.
        std::lock_guard lock(init_mutex_);
        init_done_ = false;
        init_ok_ = false;
    }
    // Raised before the thread is created, because Run lowers it when set-up fails and its loop
    // ends on a lowered flag with an empty queue.
    running_.store(true);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
        running_.store(false);
        Log(LogLevel::ERROR, "[mp3_decoder] Start failed: COM/MF init error");
        return false;
    }
    bool ok;
    {
        std::unique_lock lock(init_mutex_);
        // The condition is the stored flag, not the signal, so a thread that finishes its set-up
        // before this wait begins is not missed.
        init_cv_.wait(lock, [this] { return init_done_; });
        ok = init_ok_;
    }
    if (ok) {
        Log(LogLevel::INFO, "[mp3_decoder] decoder thread started (COM/MF ready)");
        return true;
    }
    {
        std::lock_guard lock(job_mutex_);
        running_.store(false);
    }
    job_cv_.notify_all();
    // Joining leaves thread_ empty, so a later Start can assign to it; assigning over a joinable
    // std::thread terminates the program.
    thread_.join();
    Log(LogLevel::ERROR, "[mp3_decoder] Start failed: COM/MF init error");
    return false;
}

bool Mp3Decoder::DecodeAsync(const std::u16string& path, int sample_rate, int channels,
                             Mp3DecodeCallback callback) {
    if (!running_.load()) {
        Log(LogLevel::WARN, "[mp3_decoder] DecodeAsync: decoder not started");
        return false;
    }
    if (path.empty() || sample_rate <= 0 || (channels != 1 && channels != 2)) {
        Log(LogLevel::ERROR, "[mp3_decoder] DecodeAsync: invalid params");
        return false;
    }
    {
        std::lock_guard lock(job_mutex_);
        // Checked again under the lock: a job accepted here is one the thread will still see.
        if (!running_.load()) {
            Log(LogLevel::WARN, "[mp3_decoder] DecodeAsync: decoder not started");
            return false;
        }
        jobs_.push_back(Job{path, sample_rate, channels, std::move(callback)});
    }
    job_cv_.notify_one();
    return true;
}

void Mp3Decoder::Stop() {
    bool was_running;
    {
        // The flag changes under job_mutex_ so that the decoder thread cannot test it, find
        // nothing to do and fall asleep just after the notification. It also orders this call
        // against DecodeAsync's second check.
        std::lock_guard lock(job_mutex_);
        was_running = running_.exchange(false);
    }
    job_cv_.notify_all();
    if (was_running) {
        if (thread_.joinable()) thread_.join();
        {
            std::lock_guard lock(job_mutex_);
            jobs_.clear();
        }
        Log(LogLevel::INFO, "[mp3_decoder] decoder thread stopped");
        return;
    }
    if (thread_.joinable()) thread_.join();
}

void Mp3Decoder::Run() {
    const HResult hr = platform::MediaStartup();
    const bool started = platform::Succeeded(hr);
    if (!started) Log(LogLevel::ERROR, "[mp3_decoder] MFStartup failed: ", Hex(hr));
    {
        std::lock_guard lock(init_mutex_);
        init_ok_ = started;
        init_done_ = true;
    }
    init_cv_.notify_all();
    if (!started) {
        running_.store(false);
        return;
    }

    std::unique_lock lock(job_mutex_);
    while (true) {
        job_cv_.wait(lock, [this] { return !jobs_.empty() || !running_.load(); });
        // A lowered flag alone does not end the loop. With three jobs queued at Stop, the wait
        // keeps returning at once until all three are taken, and only then does this break.
        if (!running_.load() && jobs_.empty()) break;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // Decoding and the callback run without the lock, so other threads can queue jobs
        // meanwhile and the callback itself may call DecodeAsync.
        lock.unlock();
        std::vector<char> pcm;
        const bool ok = DecodeFile(job, pcm);
        if (job.callback) {
            try {
                job.callback(ok, pcm);
            } catch (...) {
                // A throwing callback must not end the decoder thread.
            }
        }
        lock.lock();
    }
    lock.unlock();
    // Balances the successful MediaStartup on the same thread; the failed path returned earlier
    // without it.
    platform::MediaShutdown();
}

bool Mp3Decoder::DecodeFile(const Job& job, std::vector<char>& pcm) {
    pcm.clear();
    std::unique_ptr<platform::SourceReader> reader;
    HResult hr = platform::SourceReader::CreateFromUrl(job.path, &reader);
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[mp3_decoder] MFCreateSourceReaderFromURL failed: ", Hex(hr));
        return false;
    }
    // Everything is deselected first, so that only the first audio stream is read and any other
    // stream in the file is left out.
    hr = reader->SetStreamSelection(platform::kSourceReaderAllStreams, false);
    if (platform::Succeeded(hr)) {
        hr = reader->SetStreamSelection(platform::kSourceReaderFirstAudioStream, true);
    }
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[mp3_decoder] SetStreamSelection failed: ", Hex(hr));
        return false;
    }

    // Describes the output wanted from the reader, which then does the decoding and conversion.
    // For 24000 Hz mono the block alignment is 1 * 2 = 2 bytes and the average rate 24000 * 2 =
    // 48000 bytes a second.
    platform::AudioMediaType type;
    type.major_type = platform::kMediaTypeAudio;
    type.subtype = platform::kAudioFormatPcm;
    type.channels = static_cast<std::uint32_t>(job.channels);
    type.samples_per_second = static_cast<std::uint32_t>(job.sample_rate);
    type.bits_per_sample = 16;
    type.block_alignment = type.channels * 2;
    type.avg_bytes_per_second = type.samples_per_second * type.block_alignment;
    type.all_samples_independent = true;
    hr = reader->SetCurrentMediaType(platform::kSourceReaderFirstAudioStream, type);
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[mp3_decoder] SetCurrentMediaType failed: ", Hex(hr));
        return false;
    }
    hr = reader->SetStreamSelection(platform::kSourceReaderFirstAudioStream, true);
    if (platform::Failed(hr)) {
        Log(LogLevel::ERROR, "[mp3_decoder] re-select stream failed: ", Hex(hr));
        return false;
    }

    std::vector<std::uint8_t> sample;
    while (true) {
        std::uint32_t flags = 0;
        bool has_sample = false;
        hr = reader->ReadSample(platform::kSourceReaderFirstAudioStream, &flags, &sample,
                                &has_sample);
        if (platform::Failed(hr)) {
            Log(LogLevel::ERROR, "[mp3_decoder] ReadSample failed: ", Hex(hr));
            // Drops what was decoded before the error, so a failed job never hands over partial
            // audio.
            pcm.clear();
            return false;
        }
        if ((flags & platform::kSourceReaderEndOfStream) != 0) break;
        // A read can succeed without delivering a sample; the loop then just asks again.
        if (has_sample && !sample.empty()) pcm.insert(pcm.end(), sample.begin(), sample.end());
    }
    Log(LogLevel::INFO, "[mp3_decoder] decoded pcm bytes=", pcm.size(), " (", job.sample_rate,
        "Hz/", job.channels, "ch/16bit)");
    return true;
}

}  // namespace talven
