// Records what reaches the test sink (scripts/test-windows.sh: TALVEN_TEST_PULSE_SINK) through its
// monitor, as 48 kHz mono 16-bit, and measures a sine tone in it.
#pragma once

#include "unix_command.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talven::testing {

class SinkRecording {
  public:
    // Starts recording; it goes on until Finish.
    explicit SinkRecording(const SharedScratch& scratch);
    // True once the recorder delivers data, so sound played from now on is captured.
    bool WaitUntilRecording(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Records 300 ms more, so that what was played before the call has passed the server's
    // buffers, then stops; the recorded samples.
    std::optional<std::vector<std::int16_t>> Finish(
        std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Bytes the recorder has delivered so far: read against the clock, it tells when the
    // monitor passed each sample on.
    std::size_t RecordedBytes() const;

  private:
    const SharedScratch& scratch_;
    std::string name_;
};

// Of the sounding runs: samples above the threshold with no gap longer than 2 ms between them.
struct ToneMeasurement {
    double rms = 0;
    double frequency_hz = 0;  // from the zero crossings
    double sounding_ms = 0;
};

ToneMeasurement MeasureTone(const std::vector<std::int16_t>& samples, int threshold = 500);

// `ms` of a sine at `frequency` Hz and `amplitude`, 48 kHz mono 16-bit.
std::vector<std::int16_t> MakeTone(double frequency, int amplitude, int ms);

}  // namespace talven::testing
