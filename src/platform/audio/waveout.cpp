/*
 * Checks the request in one place and passes it to the opener of the selected backend, so a
 * backend receives only PCM whose fields agree with each other.
 */
#include "platform/audio/waveout.h"

#include "platform/audio/backend.h"

namespace talven::platform {

MmResult WaveOutOpen(std::unique_ptr<WaveOutDevice>* device, std::uint32_t device_id,
                     const WaveFormatEx& format) {
    if (device == nullptr) return kMmSysErrInvalParam;
    // Any device held here is destroyed first, so a later failure leaves the pointer empty.
    device->reset();
    if (device_id != kWaveMapper && device_id != 0) return kMmSysErrBadDeviceId;
    // The frame size must match the other fields: 16-bit stereo needs 2 * 16 / 8 = 4.
    if (format.format_tag != kWaveFormatPcm || format.channels == 0 ||
        format.samples_per_sec == 0 ||
        (format.bits_per_sample != 8 && format.bits_per_sample != 16) ||
        format.block_align != format.channels * format.bits_per_sample / 8) {
        return kWavErrBadFormat;
    }
    switch (SelectedAudioBackend()) {
        case AudioBackend::kVirtual:
            return OpenVirtualWaveOut(device, format);
        case AudioBackend::kNone:
            return kMmSysErrNoDriver;
        case AudioBackend::kAuto:
        case AudioBackend::kPulse:
        case AudioBackend::kAlsa:
            return OpenSystemWaveOut(device, format);
    }
    return kMmSysErrNoDriver;
}

}  // namespace talven::platform
