// WaveOut on WinMM's waveOut* functions. Each of our headers is backed by a system WAVEHDR over the
// same memory; the driver's WOM_DONE callback marks ours done, and callers poll that flag as
// they do on every backend.
#include "platform/audio/waveout.h"

#include <windows.h>

#include <mmsystem.h>

#include <map>
#include <memory>
#include <mutex>

namespace talven::platform {
namespace {

// Sets done and clears queued in one atomic step, so a poller never sees one change without the
// other: 0x12 becomes 0x03. The driver's callback and Reset may both get here for the same header;
// a failed exchange reloads flags, and marking twice changes nothing.
void MarkDone(WaveHeader* header) {
    std::uint32_t flags = header->flags.load();
    while (!header->flags.compare_exchange_weak(flags, (flags | kWhdrDone) & ~kWhdrInQueue)) {
    }
}

// Runs on a thread of the driver; it may touch no other waveOut function.
void CALLBACK OnWaveOutMessage(HWAVEOUT, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
    // Opening and closing the device also send messages here, and those carry no WAVEHDR.
    if (message != WOM_DONE) return;
    const auto* system_header = reinterpret_cast<const WAVEHDR*>(param1);
    // Prepare stored our header in dwUser. No mutex is taken on this path, because Reset holds
    // mutex_ across waveOutReset and a callback waiting for it could deadlock.
    MarkDone(reinterpret_cast<WaveHeader*>(system_header->dwUser));
}

class WinMmWaveOut final : public WaveOutDevice {
  public:
    explicit WinMmWaveOut(HWAVEOUT device) : device_(device) {}

    // Reset comes first because the system refuses to unprepare a header, or close the device,
    // while buffers are still queued.
    ~WinMmWaveOut() override {
        Reset();
        std::lock_guard lock(mutex_);
        for (auto& [header, system_header] : prepared_) {
            waveOutUnprepareHeader(device_, system_header.get(), sizeof(WAVEHDR));
        }
        prepared_.clear();
        if (!closed_) waveOutClose(device_);
    }

    MmResult Prepare(WaveHeader* header) override {
        if (header == nullptr || header->data == nullptr) return kMmSysErrInvalParam;
        std::lock_guard lock(mutex_);
        if (closed_) return kMmSysErrInvalHandle;
        // A header already in the map keeps its WAVEHDR, so a changed data pointer or length takes
        // effect only after Unprepare and a new Prepare.
        if (prepared_.count(header) == 0) {
            auto system_header = std::make_unique<WAVEHDR>();
            system_header->lpData = const_cast<LPSTR>(header->data);
            system_header->dwBufferLength = header->buffer_length;
            system_header->dwUser = reinterpret_cast<DWORD_PTR>(header);
            const MMRESULT result =
                waveOutPrepareHeader(device_, system_header.get(), sizeof(WAVEHDR));
            if (result != MMSYSERR_NOERROR) return result;
            // The WAVEHDR lives on the heap because the driver needs it at the same address from
            // prepare to unprepare; moving the pointer does not move it.
            prepared_.emplace(header, std::move(system_header));
        }
        header->flags.fetch_or(kWhdrPrepared);
        return kMmSysErrNoError;
    }

    MmResult Write(WaveHeader* header) override {
        if (header == nullptr) return kMmSysErrInvalParam;
        std::lock_guard lock(mutex_);
        if (closed_) return kMmSysErrInvalHandle;
        const std::uint32_t flags = header->flags.load();
        auto found = prepared_.find(header);
        if ((flags & kWhdrPrepared) == 0 || found == prepared_.end()) return kWavErrUnprepared;
        if ((flags & kWhdrInQueue) != 0) return kWavErrStillPlaying;
        // Set before waveOutWrite, since the callback may run before that call returns; a store
        // afterwards could wipe out kWhdrDone and leave the header looking queued for good.
        header->flags.store((flags & ~kWhdrDone) | kWhdrInQueue);
        const MMRESULT result = waveOutWrite(device_, found->second.get(), sizeof(WAVEHDR));
        // Takes back only the queued bit. kWhdrDone stays clear, so the return value is what tells
        // a caller that the write failed.
        if (result != MMSYSERR_NOERROR) header->flags.fetch_and(~kWhdrInQueue);
        return result;
    }

    MmResult Unprepare(WaveHeader* header) override {
        if (header == nullptr) return kMmSysErrInvalParam;
        std::lock_guard lock(mutex_);
        if ((header->flags.load() & kWhdrInQueue) != 0) return kWavErrStillPlaying;
        if (auto found = prepared_.find(header); found != prepared_.end()) {
            const MMRESULT result =
                waveOutUnprepareHeader(device_, found->second.get(), sizeof(WAVEHDR));
            // On failure the entry and kWhdrPrepared both stay, so the call can be repeated.
            // Erasing frees the WAVEHDR, which is why it waits until the system has let go of it.
            if (result != MMSYSERR_NOERROR) return result;
            prepared_.erase(found);
        }
        header->flags.fetch_and(~kWhdrPrepared);
        return kMmSysErrNoError;
    }

    MmResult Reset() override {
        std::lock_guard lock(mutex_);
        if (closed_) return kMmSysErrInvalHandle;
        // mutex_ stays held until the marking below is finished, so no Write can queue a header in
        // between and have it marked done unplayed.
        const MMRESULT result = waveOutReset(device_);
        // The system has marked every queued WAVEHDR done by now; its callbacks may still be on
        // their way, so ours are marked here too.
        for (auto& [header, system_header] : prepared_) {
            if ((header->flags.load() & kWhdrInQueue) != 0) MarkDone(header);
        }
        return result;
    }

    MmResult Close() override {
        std::lock_guard lock(mutex_);
        if (closed_) return kMmSysErrInvalHandle;
        for (auto& [header, system_header] : prepared_) {
            if ((header->flags.load() & kWhdrInQueue) != 0) return kWavErrStillPlaying;
        }
        const MMRESULT result = waveOutClose(device_);
        // Left false when the system refuses, so Close can be tried again and the destructor still
        // closes the handle.
        if (result == MMSYSERR_NOERROR) closed_ = true;
        return result;
    }

  private:
    std::mutex mutex_;  // guards prepared_ and closed_
    HWAVEOUT device_;
    // Keyed by the caller's header, whose flags Reset and Close read through this map, so a header
    // must outlive its entry.
    std::map<WaveHeader*, std::unique_ptr<WAVEHDR>> prepared_;
    bool closed_ = false;
};

}  // namespace

MmResult OpenSystemWaveOut(std::unique_ptr<WaveOutDevice>* device, const WaveFormatEx& format) {
    WAVEFORMATEX system_format{};
    system_format.wFormatTag = format.format_tag;
    system_format.nChannels = format.channels;
    system_format.nSamplesPerSec = format.samples_per_sec;
    system_format.nAvgBytesPerSec = format.avg_bytes_per_sec;
    system_format.nBlockAlign = format.block_align;
    system_format.wBitsPerSample = format.bits_per_sample;
    system_format.cbSize = 0;
    HWAVEOUT handle = nullptr;
    // The instance argument is 0 because the callback finds its header through dwUser and needs no
    // device object.
    const MMRESULT result =
        waveOutOpen(&handle, WAVE_MAPPER, &system_format,
                    reinterpret_cast<DWORD_PTR>(&OnWaveOutMessage), 0, CALLBACK_FUNCTION);
    // System codes pass through unchanged, as MmResult uses the same numbers, such as 32 for a bad
    // format.
    if (result != MMSYSERR_NOERROR) return result;
    *device = std::make_unique<WinMmWaveOut>(handle);
    return kMmSysErrNoError;
}

}  // namespace talven::platform
