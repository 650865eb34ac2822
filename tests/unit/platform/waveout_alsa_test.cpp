// The ALSA WaveOut writer over a scripted device: a device that plays only whole periods, as
// PipeWire plays whole quanta, and keeps a stream's last partial period until more comes.
#include "platform/audio/waveout_alsa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace talven::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr unsigned kRate = 48000;
constexpr snd_pcm_uframes_t kPeriod = 1024;
constexpr snd_pcm_uframes_t kCapacity = 4800;  // 100 ms

// Mono 16-bit frames, consumed a whole period at a time by the clock.
class PeriodDevice {
  public:
    snd_pcm_sframes_t Write(const void* data, snd_pcm_uframes_t frames) {
        std::lock_guard lock(mutex_);
        Advance();
        const snd_pcm_uframes_t taken = std::min(frames, kCapacity - buffered_);
        if (taken == 0) return -EAGAIN;
        const auto* bytes = static_cast<const char*>(data);
        received_.insert(received_.end(), bytes, bytes + taken * 2);
        buffered_ += taken;
        return static_cast<snd_pcm_sframes_t>(taken);
    }
    snd_pcm_sframes_t Delay() {
        std::lock_guard lock(mutex_);
        Advance();
        return static_cast<snd_pcm_sframes_t>(buffered_);
    }
    void Drop() {
        std::lock_guard lock(mutex_);
        buffered_ = 0;
    }
    std::vector<char> Received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    void Advance() {
        const auto now = Clock::now();
        const auto period = std::chrono::microseconds(kPeriod * 1000000 / kRate);
        while (buffered_ >= kPeriod && now >= next_period_) {
            buffered_ -= kPeriod;
            next_period_ += period;
        }
        // A device kept waiting owes no periods: at most one plays at once when audio comes.
        next_period_ = std::max(next_period_, now - period);
    }

    std::mutex mutex_;
    snd_pcm_uframes_t buffered_ = 0;
    Clock::time_point next_period_ = Clock::now();
    std::vector<char> received_;
};

// The device the next pcm_open hands out; the test owns it.
PeriodDevice* next_device = nullptr;

PeriodDevice* DeviceOf(snd_pcm_t* pcm) {
    return reinterpret_cast<PeriodDevice*>(pcm);
}

AlsaLibrary PeriodDeviceLibrary() {
    AlsaLibrary alsa;
    alsa.pcm_open = [](snd_pcm_t** pcm, const char*, snd_pcm_stream_t, int) {
        *pcm = reinterpret_cast<snd_pcm_t*>(next_device);
        return 0;
    };
    alsa.pcm_set_params = [](snd_pcm_t*, snd_pcm_format_t, snd_pcm_access_t, unsigned, unsigned,
                             int, unsigned) { return 0; };
    alsa.pcm_close = [](snd_pcm_t*) { return 0; };
    alsa.pcm_writei = [](snd_pcm_t* pcm, const void* data, snd_pcm_uframes_t frames) {
        return DeviceOf(pcm)->Write(data, frames);
    };
    alsa.pcm_delay = [](snd_pcm_t* pcm, snd_pcm_sframes_t* delay) {
        *delay = DeviceOf(pcm)->Delay();
        return 0;
    };
    alsa.pcm_state = [](snd_pcm_t*) { return SND_PCM_STATE_RUNNING; };
    alsa.pcm_wait = [](snd_pcm_t*, int) {
        std::this_thread::sleep_for(2ms);
        return 1;
    };
    alsa.pcm_drop = [](snd_pcm_t* pcm) {
        DeviceOf(pcm)->Drop();
        return 0;
    };
    alsa.pcm_prepare = [](snd_pcm_t*) { return 0; };
    alsa.pcm_recover = [](snd_pcm_t*, int, int) { return 0; };
    return alsa;
}

TEST(AlsaWaveOut, FinishesABufferWhoseLastPartialPeriodTheDeviceHoldsBack) {
    PeriodDevice period_device;
    next_device = &period_device;
    const AlsaLibrary alsa = PeriodDeviceLibrary();
    const WaveFormatEx format{kWaveFormatPcm, 1, kRate, kRate * 2, 2, 16, 0};
    std::unique_ptr<WaveOutDevice> device;
    ASSERT_EQ(OpenAlsaWaveOut(alsa, "default", &device, format), kMmSysErrNoError);

    // 4800 frames: four whole periods and 704 frames the device keeps back on its own.
    std::vector<char> audio(4800 * 2);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(1 + i % 100);
    WaveHeader header;
    header.data = audio.data();
    header.buffer_length = static_cast<std::uint32_t>(audio.size());
    ASSERT_EQ(device->Prepare(&header), kMmSysErrNoError);
    ASSERT_EQ(device->Write(&header), kMmSysErrNoError);

    const auto deadline = Clock::now() + 3s;
    while ((header.flags.load() & kWhdrDone) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(header.flags.load() & kWhdrDone, 0u) << "the buffer's end never played";

    device.reset();

    // The audio reached the device whole, with only silence behind it.
    const std::vector<char> received = period_device.Received();
    ASSERT_GE(received.size(), audio.size());
    EXPECT_TRUE(std::equal(audio.begin(), audio.end(), received.begin()));
    EXPECT_TRUE(std::all_of(received.begin() + static_cast<std::ptrdiff_t>(audio.size()),
                            received.end(), [](char c) { return c == 0; }));
}

}  // namespace
}  // namespace talven::platform
