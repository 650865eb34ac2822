// WaveOut on WinMM's waveOut* functions. Each of our headers is backed by a system WAVEHDR of
// its own entry; the driver's WOM_DONE callback marks ours done, and callers poll that flag as
// they do on every backend.
//
// The driver's callbacks run on its own thread and may still be on their way after waveOutReset
// has returned (and after the header was unprepared), so their memory is freed only when it
// cannot be reached any more: an entry goes once its last write has been called back, or after
// waveOutClose, past which no callback runs. A callback reaches the caller's header only through
// its entry, which is detached from it before the caller may free it.
#include "platform/audio/waveout.h"

#include <windows.h>

#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace talven::platform {
namespace {

void MarkDone(WaveHeader* header) {
    std::uint32_t flags = header->flags.load();
    while (!header->flags.compare_exchange_weak(flags, (flags | kWhdrDone) & ~kWhdrInQueue)) {
    }
}

struct Entry {
    WAVEHDR system{};
    std::mutex target_mutex;  // guards target against the callback
    WaveHeader* target = nullptr;
    // Writes not yet called back; the callback's last step, after which it touches nothing.
    std::atomic<int> in_flight{0};
};

// Runs on a thread of the driver; it may touch no other waveOut function.
void CALLBACK OnWaveOutMessage(HWAVEOUT, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
    if (message != WOM_DONE) return;
    auto* entry = reinterpret_cast<Entry*>(reinterpret_cast<const WAVEHDR*>(param1)->dwUser);
    {
        std::lock_guard lock(entry->target_mutex);
        if (entry->target) MarkDone(entry->target);
    }
    entry->in_flight.fetch_sub(1);
}

class WinMmWaveOut final : public WaveOutDevice {
  public:
    explicit WinMmWaveOut(HWAVEOUT device) : device_(device) {}

    ~WinMmWaveOut() override {
        Reset();
        std::lock_guard lock(mutex_);
        for (auto& [header, entry] : prepared_) {
            waveOutUnprepareHeader(device_, &entry->system, sizeof(WAVEHDR));
            Detach(*entry);
        }
        prepared_.clear();
        if (!closed_ && waveOutClose(device_) == MMSYSERR_NOERROR) closed_ = true;
        // Without a closed device a callback could still come: its entries are left behind.
        if (!closed_) {
            for (auto& entry : entries_) entry.release();
        }
    }

    MmResult Prepare(WaveHeader* header) override {
        if (header == nullptr || header->data == nullptr) return kMmSysErrInvalParam;
        std::lock_guard lock(mutex_);
        if (closed_) return kMmSysErrInvalHandle;
        Collect();
        if (prepared_.count(header) == 0) {
            if (const MMRESULT result = Attach(header); result != MMSYSERR_NOERROR) return result;
        }
        header->flags.fetch_or(kWhdrPrepared);
        return kMmSysErrNoError;
    }

    MmResult Write(WaveHeader* header) override {
        if (header == nullptr) return kMmSysErrInvalParam;
        std::lock_guard lock(mutex_);
        if (closed_) return kMmSysErrInvalHandle;
        const std::uint32_t flags = header->flags.load();
        if ((flags & kWhdrPrepared) == 0) return kWavErrUnprepared;
        if ((flags & kWhdrInQueue) != 0) return kWavErrStillPlaying;
        // A reset header lost its entry (its late callback still owns it): it gets a new one.
        if (prepared_.count(header) == 0) {
            if (const MMRESULT result = Attach(header); result != MMSYSERR_NOERROR) return result;
        }
        Entry& entry = *prepared_.at(header);
        header->flags.store((flags & ~kWhdrDone) | kWhdrInQueue);
        entry.in_flight.fetch_add(1);
        const MMRESULT result = waveOutWrite(device_, &entry.system, sizeof(WAVEHDR));
        if (result != MMSYSERR_NOERROR) {
            entry.in_flight.fetch_sub(1);
            header->flags.fetch_and(~kWhdrInQueue);
        }
        return result;
    }

    MmResult Unprepare(WaveHeader* header) override {
        if (header == nullptr) return kMmSysErrInvalParam;
        std::lock_guard lock(mutex_);
        if ((header->flags.load() & kWhdrInQueue) != 0) return kWavErrStillPlaying;
        if (auto found = prepared_.find(header); found != prepared_.end()) {
            const MMRESULT result =
                waveOutUnprepareHeader(device_, &found->second->system, sizeof(WAVEHDR));
            if (result != MMSYSERR_NOERROR) return result;
            Detach(*found->second);
            prepared_.erase(found);
        }
        header->flags.fetch_and(~kWhdrPrepared);
        Collect();
        return kMmSysErrNoError;
    }

    MmResult Reset() override {
        std::lock_guard lock(mutex_);
        if (closed_) return kMmSysErrInvalHandle;
        const MMRESULT result = waveOutReset(device_);
        // The system has handed every queued WAVEHDR back, but their callbacks may still be on
        // their way: ours are marked done here, and each such header leaves its entry to the
        // late callback (a new write gets a new one, so that callback cannot mark it done).
        for (auto it = prepared_.begin(); it != prepared_.end();) {
            WaveHeader* header = it->first;
            Entry& entry = *it->second;
            if ((header->flags.load() & kWhdrInQueue) == 0 || entry.in_flight.load() == 0) {
                ++it;
                continue;
            }
            waveOutUnprepareHeader(device_, &entry.system, sizeof(WAVEHDR));
            Detach(entry);
            MarkDone(header);
            it = prepared_.erase(it);
        }
        return result;
    }

    MmResult Close() override {
        std::lock_guard lock(mutex_);
        if (closed_) return kMmSysErrInvalHandle;
        for (auto& [header, entry] : prepared_) {
            if ((header->flags.load() & kWhdrInQueue) != 0) return kWavErrStillPlaying;
        }
        const MMRESULT result = waveOutClose(device_);
        if (result == MMSYSERR_NOERROR) closed_ = true;
        return result;
    }

  private:
    // Under mutex_: a new entry for `header`, prepared with the system.
    MMRESULT Attach(WaveHeader* header) {
        auto entry = std::make_unique<Entry>();
        entry->system.lpData = const_cast<LPSTR>(header->data);
        entry->system.dwBufferLength = header->buffer_length;
        entry->system.dwUser = reinterpret_cast<DWORD_PTR>(entry.get());
        entry->target = header;
        const MMRESULT result = waveOutPrepareHeader(device_, &entry->system, sizeof(WAVEHDR));
        if (result != MMSYSERR_NOERROR) return result;
        prepared_[header] = entry.get();
        entries_.push_back(std::move(entry));
        return MMSYSERR_NOERROR;
    }

    // After this a callback still on its way leaves the caller's header alone.
    static void Detach(Entry& entry) {
        std::lock_guard lock(entry.target_mutex);
        entry.target = nullptr;
    }

    // Under mutex_: frees the entries no header uses and no callback can reach.
    void Collect() {
        std::vector<Entry*> used;
        for (auto& [header, entry] : prepared_) used.push_back(entry);
        std::erase_if(entries_, [&](const std::unique_ptr<Entry>& entry) {
            return entry->in_flight.load() == 0 &&
                   std::find(used.begin(), used.end(), entry.get()) == used.end();
        });
    }

    std::mutex mutex_;  // guards prepared_, entries_ and closed_
    HWAVEOUT device_;
    std::map<WaveHeader*, Entry*> prepared_;
    std::vector<std::unique_ptr<Entry>> entries_;  // prepared ones and those a callback may reach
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
    const MMRESULT result =
        waveOutOpen(&handle, WAVE_MAPPER, &system_format,
                    reinterpret_cast<DWORD_PTR>(&OnWaveOutMessage), 0, CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) return result;
    *device = std::make_unique<WinMmWaveOut>(handle);
    return kMmSysErrNoError;
}

}  // namespace talven::platform
