// Peers for the audio tests: scratch directories, child processes, a private PulseAudio daemon
// with null sinks, a recorder of a sink's monitor, and MP3 files made at test time. Windows tests
// get the folders, the commands and the files.
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#include <sys/wait.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace talven::testing {

// A fresh directory, removed with its contents on destruction.
class AudioTempDir {
  public:
    AudioTempDir();
    ~AudioTempDir();
    AudioTempDir(const AudioTempDir&) = delete;
    AudioTempDir& operator=(const AudioTempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// True when `program` is found on PATH.
bool HaveProgram(const std::string& program);

// Runs argv with extra "NAME=value" environment entries, stdout and stderr appended to
// `log_file` (or discarded); waits at most `timeout`. The exit status, or -1.
int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
               std::chrono::milliseconds timeout = std::chrono::seconds(60),
               const std::string& log_file = "", std::string* output = nullptr);

#ifndef _WIN32
// The daemons and recorders below are Linux programs the Linux audio tests talk to.

// A child process stopped (SIGTERM, then SIGKILL) on destruction; stdout can be read through a
// pipe.
class ChildProcess {
  public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 bool pipe_stdout, const std::string& log_file);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool Running();
    pid_t pid() const { return pid_; }
    int stdout_fd() const { return stdout_fd_; }
    void Kill(int signal);
    // Waits for the exit; true when it ended within the timeout.
    bool Wait(std::chrono::milliseconds timeout);
    // The exit code once it ended normally, else -1.
    int ExitStatus() const { return reaped_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

  private:
    pid_t pid_ = -1;
    int status_ = 0;
    int stdout_fd_ = -1;
    bool reaped_ = false;
};

// Which implementation serves the PulseAudio protocol.
enum class SoundServer {
    kPulseAudio,
    // PipeWire with its PulseAudio server and session manager, on a private D-Bus of their own.
    kPipeWire,
};

inline void PrintTo(SoundServer server, std::ostream* out) {
    *out << (server == SoundServer::kPipeWire ? "PipeWire" : "PulseAudio");
}

// A sound server of its own in a scratch directory, speaking the PulseAudio protocol on a private
// socket: null sink s1 (48000 Hz, 2 channels) as the default sink, its monitor as the default
// source, anonymous access.
class PulseServer {
  public:
    explicit PulseServer(SoundServer kind = SoundServer::kPulseAudio);
    ~PulseServer();  // stops it
    bool Ok() const { return ok_; }
    const std::string& server() const { return server_; }
    const std::string& home() const { return home_; }
    // The process serving the protocol, or -1.
    pid_t daemon_pid() const { return daemon_ ? daemon_->pid() : -1; }
    // HOME and PULSE_SERVER for clients of this server.
    std::vector<std::string> ClientEnv() const;
    // Makes this process a client of it (sets HOME and PULSE_SERVER).
    void UseInThisProcess() const;
    // pactl with the client environment; the exit status, output in *output.
    int Pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;
    // Ends the daemon abruptly, as a crash would.
    void Kill();
    // Starts it again on the same socket.
    bool Restart();

  private:
    bool Launch();
    bool LaunchPipeWire();
    std::vector<std::string> ServerEnv() const;

    const SoundServer kind_;
    AudioTempDir dir_;
    std::string home_;
    std::string runtime_;
    std::string server_;
    // PipeWire's helpers, started before the daemon and stopped after it.
    std::unique_ptr<ChildProcess> bus_;
    std::unique_ptr<ChildProcess> graph_;
    std::unique_ptr<ChildProcess> session_manager_;
    std::unique_ptr<ChildProcess> daemon_;
    bool ok_ = false;
};

// Records a source's front-left channel (a sink's monitor) as 48000 Hz mono 16-bit through parec,
// keeping each chunk's arrival time.
class MonitorRecorder {
  public:
    MonitorRecorder(const PulseServer& server, const std::string& source);
    ~MonitorRecorder();
    std::vector<std::int16_t> Samples() const;
    // The steady-clock time at which sample `index` arrived (estimated within one chunk).
    std::chrono::steady_clock::time_point TimeOf(std::size_t index) const;
    bool WaitForSamples(std::size_t count, std::chrono::milliseconds timeout) const;

  private:
    void Read();

    std::unique_ptr<ChildProcess> parec_;
    mutable std::mutex mutex_;
    mutable std::condition_variable grew_;
    std::vector<std::int16_t> samples_;
    std::vector<std::pair<std::size_t, std::chrono::steady_clock::time_point>> chunk_ends_;
    std::thread reader_;
};

#endif

// Root mean square of samples[begin, end), in 16-bit units.
double Rms(const std::vector<std::int16_t>& samples, std::size_t begin, std::size_t end);

// Makes an MP3 of a sine tone with sox and lame: `seconds` long at `rate` Hz with `channels`.
// Empty string on failure.
std::string MakeToneMp3(const AudioTempDir& dir, const std::string& name, int rate, int channels,
                        double seconds);
// Makes a WAV of a sine tone with sox.
std::string MakeToneWav(const AudioTempDir& dir, const std::string& name, int rate, int channels,
                        double seconds, double frequency = 440.0);

}  // namespace talven::testing
