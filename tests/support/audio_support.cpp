/*
 * Generates test tones with external encoders and measures the level of 16-bit samples. An MP3 is
 * made in two steps, sox writing a WAV that lame then encodes. Both run through RunCommand with
 * HOME pointed at the scratch directory, and an empty string reports a failed step.
 */
#include "audio_support.h"

#include <algorithm>
#include <cmath>

namespace talven::testing {

double Rms(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end) {
    // A range reaching past the samples is cut to fit, and an empty one yields 0.0 instead of
    // dividing by zero. For {3, -4} the sum is 25, giving sqrt(12.5), about 3.54.
    end = std::min(end, samples.size());
    if (begin >= end) return 0.0;
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(end - begin));
}

std::string MakeToneWav(const AudioTempDir& dir, const std::string& name, int rate, int channels,
                        double seconds, double frequency) {
    const std::string wav = dir.File(name);
    const int status = RunCommand(
        {"sox", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", wav,
         "synth", std::to_string(seconds), "sine", std::to_string(frequency), "vol", "0.5"},
        {"HOME=" + dir.path()});
    return status == 0 ? wav : std::string();
}

std::string MakeToneMp3(const AudioTempDir& dir, const std::string& name, int rate, int channels,
                        double seconds) {
    // The WAV stays beside the result: "a.mp3" is encoded from "a.mp3.wav".
    const std::string wav = MakeToneWav(dir, name + ".wav", rate, channels, seconds);
    if (wav.empty()) return std::string();
    const std::string mp3 = dir.File(name);
    const int status =
        RunCommand({"lame", "--quiet", "-b", "128", wav, mp3}, {"HOME=" + dir.path()});
    return status == 0 ? mp3 : std::string();
}

bool HaveProgram(const std::string& program) {
    // A shell is needed because command is built into it.
    return RunCommand({"sh", "-c", "command -v " + program}, {}, std::chrono::seconds(10)) == 0;
}

}  // namespace talven::testing
