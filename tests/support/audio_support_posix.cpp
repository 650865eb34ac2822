/*
 * Runs child processes for the audio tests on POSIX systems and builds a private sound server and
 * a recorder on top of them. ChildProcess spawns a program and tracks its exit by polling;
 * RunCommand wraps it for short commands, and PulseServer keeps long-lived daemons in it, using
 * pactl runs to find out when they answer. MonitorRecorder reads parec's stdout on a thread of its
 * own and shares the samples and chunk times under a mutex. Start and stop order matters
 * throughout: helpers come up before the processes that connect to them, and a reader thread is
 * joined before its pipe is closed.
 */
#include "audio_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

extern char** environ;

namespace talven::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Keying by the name before '=' leaves one entry per variable, with extra written last so that it
// wins: an inherited HOME=/a and an extra HOME=/b give just HOME=/b. An entry without '=' is keyed
// by its whole text.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
    std::map<std::string, std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        entries[entry.substr(0, entry.find('='))] = entry;
    }
    for (const std::string& entry : extra) entries[entry.substr(0, entry.find('='))] = entry;
    std::vector<std::string> out;
    for (auto& [name, entry] : entries) out.push_back(entry);
    return out;
}

// The pointers refer into the caller's strings, which must outlive the result and stay unmodified.
// The closing nullptr marks the end of the array for the spawn call.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// --- AudioTempDir ---

AudioTempDir::AudioTempDir() {
    // An unset and an empty TMPDIR both fall back to /tmp.
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/talven-audio-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name afterwards. On failure
    // path_ stays empty, which PulseServer and the destructor test for.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

AudioTempDir::~AudioTempDir() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// --- ChildProcess ---

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, bool pipe_stdout,
                           const std::string& log_file) {
    int pipe_fds[2] = {-1, -1};
    // Returning here leaves pid_ at -1, the mark of a child that never started. O_CLOEXEC keeps
    // both pipe ends out of spawned programs; the dup2 below gives this child a stdout copy
    // without that flag.
    if (pipe_stdout && pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string sink = log_file.empty() ? "/dev/null" : log_file;
    if (pipe_stdout) {
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, sink.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    // With a log file and no pipe, stdout and stderr are opened separately and have their own
    // offsets. O_APPEND makes them add to the end instead of overwriting each other, and keeps
    // earlier output when a server restarts with the same log.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, sink.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // CStrings needs mutable strings, so these copies are made and live until the spawn is done.
    std::vector<std::string> args = argv;
    std::vector<std::string> environment = MergedEnvironment(env);
    std::vector<char*> c_args = CStrings(args);
    std::vector<char*> c_env = CStrings(environment);
    if (posix_spawnp(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_env.data()) != 0) {
        pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_stdout) {
        // The parent must drop its write end, or reads would never see end of file after the child
        // exits and the recorder's join would hang. The read end is kept if the spawn succeeded
        // and closed otherwise.
        close(pipe_fds[1]);
        stdout_fd_ = pid_ > 0 ? pipe_fds[0] : (close(pipe_fds[0]), -1);
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !reaped_) {
        Kill(SIGTERM);
        if (!Wait(std::chrono::seconds(3))) {
            Kill(SIGKILL);
            Wait(std::chrono::seconds(3));
        }
    }
    if (stdout_fd_ >= 0) close(stdout_fd_);
}

bool ChildProcess::Running() {
    if (pid_ <= 0 || reaped_) return false;
    // With WNOHANG, waitpid returns 0 while the child is alive and its pid once it has ended. That
    // one successful call reaps it and fills status_, so reaped_ also tells ExitStatus that the
    // status is valid.
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

void ChildProcess::Kill(int signal) {
    // The guard matters: kill with pid -1 would signal every process it may reach, and a reaped
    // pid may already belong to another process.
    if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

// Checks every 10 ms, and at least once even with a zero timeout. A child that never started
// counts as ended, so ExitStatus is needed to tell that from success.
bool ChildProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Running()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

int RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               std::chrono::milliseconds timeout, const std::string& log_file,
               std::string* output) {
    ChildProcess child(argv, env, output != nullptr, log_file);
    if (child.pid() <= 0) return -1;
    const auto deadline = Clock::now() + timeout;
    // Output is drained while the child runs, since a full pipe would block it before it could
    // exit. Polling in 50 ms slices lets a silent child still meet the deadline.
    if (output != nullptr) {
        output->clear();
        char buffer[4096];
        while (Clock::now() < deadline) {
            pollfd fd{child.stdout_fd(), POLLIN, 0};
            if (poll(&fd, 1, 50) <= 0) continue;
            const ssize_t got = read(child.stdout_fd(), buffer, sizeof buffer);
            if (got <= 0) break;
            output->append(buffer, static_cast<std::size_t>(got));
        }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Reading and waiting share one deadline: if reading overran by 30 ms, left is -30 and is
    // raised to 0. After a timeout the child's destructor terminates it. A child ended by a signal
    // also gives -1, through ExitStatus.
    if (!child.Wait(std::max(left, std::chrono::milliseconds(0)))) return -1;
    return child.ExitStatus();
}

// --- PulseServer ---

PulseServer::PulseServer(SoundServer kind) : kind_(kind) {
    // Without a scratch directory nothing is launched and ok_ stays false.
    if (dir_.path().empty()) return;
    home_ = dir_.File("home");
    runtime_ = dir_.File("runtime");
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(runtime_);
    // pipewire-pulse too puts its socket in PULSE_RUNTIME_PATH.
    server_ = "unix:" + runtime_ + "/native";
    ok_ = Launch();
}

PulseServer::~PulseServer() {
    // PulseAudio is first asked to exit through its own protocol; the reset below falls back to
    // signals if it is still running. The resets run in reverse start order, so a process goes
    // before the ones it connects to.
    if (kind_ == SoundServer::kPulseAudio && daemon_ && daemon_->Running()) {
        Pactl({"exit"});
        daemon_->Wait(std::chrono::seconds(3));
    }
    daemon_.reset();
    session_manager_.reset();
    graph_.reset();
    bus_.reset();
}

// The daemons' environment: everything they keep stays in the scratch directory.
std::vector<std::string> PulseServer::ServerEnv() const {
    // XDG_RUNTIME_DIR decides where the pipewire-0 socket appears, and the bus address must match
    // the one given to dbus-daemon in LaunchPipeWire.
    return {"HOME=" + home_,
            "PULSE_RUNTIME_PATH=" + runtime_,
            "XDG_RUNTIME_DIR=" + runtime_,
            "XDG_CONFIG_HOME=" + home_ + "/config",
            "XDG_STATE_HOME=" + home_ + "/state",
            "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime_ + "/bus"};
}

std::vector<std::string> PulseServer::ClientEnv() const {
    return {"HOME=" + home_, "PULSE_SERVER=" + server_, "PULSE_RUNTIME_PATH=" + runtime_};
}

// Children spawned later inherit these values too, as MergedEnvironment reads environ at each
// spawn.
void PulseServer::UseInThisProcess() const {
    setenv("HOME", home_.c_str(), 1);
    setenv("PULSE_SERVER", server_.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", runtime_.c_str(), 1);
}

int PulseServer::Pactl(const std::vector<std::string>& args, std::string* output) const {
    std::vector<std::string> argv{"pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, ClientEnv(), std::chrono::seconds(10), "", output);
}

bool PulseServer::Launch() {
    if (kind_ == SoundServer::kPipeWire) return LaunchPipeWire();
    // With -n the default script is skipped, so the modules named here make up the setup. An idle
    // exit time of -1 keeps the daemon up between clients.
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--disallow-exit=no", "--disallow-module-loading=no",
            "--load=module-null-sink sink_name=s1 rate=48000 channels=2",
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + runtime_ + "/native"},
        std::vector<std::string>{"HOME=" + home_, "PULSE_RUNTIME_PATH=" + runtime_}, false,
        dir_.File("pulseaudio.log"));
    // A running process may not accept connections yet, so pactl info is retried until it
    // succeeds. The loop stops early if the daemon dies.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < deadline && daemon_->Running()) {
        if (Pactl({"info"}) == 0) {
            return Pactl({"set-default-source", "s1.monitor"}) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

bool PulseServer::LaunchPipeWire() {
    // The session manager links streams to sinks and keeps the defaults; it wants a session bus.
    const std::vector<std::string> env = ServerEnv();
    const auto start = [&](std::vector<std::string> argv, const std::string& log) {
        return std::make_unique<ChildProcess>(std::move(argv), env, false, dir_.File(log));
    };
    // One deadline covers all the stages: if the bus and the graph take 5 s together, about 10 s
    // remain for the loops below.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    // The helpers connect once at start-up: each waits for the socket of the one before.
    const auto listening = [&](const std::string& socket, ChildProcess& owner) {
        while (!std::filesystem::exists(socket)) {
            if (Clock::now() > deadline || !owner.Running()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };
    // A killed server leaves its sockets behind.
    for (const char* stale : {"/bus", "/pipewire-0", "/pipewire-0.lock", "/native", "/pid"}) {
        std::filesystem::remove(runtime_ + stale);
    }
    bus_ =
        start({"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + runtime_ + "/bus"},
              "dbus.log");
    if (!listening(runtime_ + "/bus", *bus_)) return false;
    graph_ = start({"pipewire"}, "pipewire.log");
    if (!listening(runtime_ + "/pipewire-0", *graph_)) return false;
    session_manager_ = start({"wireplumber"}, "wireplumber.log");
    daemon_ = start({"pipewire-pulse"}, "pipewire-pulse.log");
    while (Clock::now() < deadline && daemon_->Running()) {
        if (Pactl({"info"}) == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // This call also settles the case where the loop above ended without an answer: it then fails
    // and the launch is reported as failed.
    if (Pactl({"load-module", "module-null-sink", "sink_name=s1", "rate=48000", "channels=2",
               "sink_properties='device.description=\"Null Output\"'"}) != 0) {
        return false;
    }
    // The defaults can be set once the session manager has seen the new sink.
    while (Clock::now() < deadline && session_manager_->Running()) {
        if (Pactl({"set-default-sink", "s1"}) == 0 &&
            Pactl({"set-default-source", "s1.monitor"}) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void PulseServer::Kill() {
    // Waiting after SIGKILL reaps each process before the next is killed. The pointers stay set,
    // and ok_ keeps its value until Restart.
    for (auto* process : {&daemon_, &session_manager_, &graph_, &bus_}) {
        if (!*process) continue;
        (*process)->Kill(SIGKILL);
        (*process)->Wait(std::chrono::seconds(5));
    }
}

bool PulseServer::Restart() {
    // The old processes must be gone first: Launch creates a new child before the assignment
    // destroys the old one, so both would otherwise compete for the same socket.
    Kill();
    ok_ = Launch();
    return ok_;
}

// --- MonitorRecorder ---

MonitorRecorder::MonitorRecorder(const PulseServer& server, const std::string& source) {
    parec_ = std::make_unique<ChildProcess>(
        // One channel: servers fold stereo down to mono with different gains (PulseAudio halves
        // the sum, PipeWire divides it by the square root of two).
        std::vector<std::string>{"parec", "--latency-msec=20", "-d", source, "--format=s16le",
                                 "--rate=48000", "--channels=1", "--channel-map=front-left",
                                 "--raw"},
        server.ClientEnv(), true, "");
    // Without a pipe there is nothing to read, so no thread is started and the sample list stays
    // empty.
    if (parec_->stdout_fd() >= 0) reader_ = std::thread([this] { Read(); });
}

MonitorRecorder::~MonitorRecorder() {
    // Ending parec closes the pipe's write end, which lets the blocked read return and the thread
    // finish. Resetting parec_ before the join would close the descriptor while Read still uses
    // it.
    parec_->Kill(SIGTERM);
    if (reader_.joinable()) reader_.join();  // ends at the pipe's end of file
    parec_.reset();
}

void MonitorRecorder::Read() {
    std::vector<char> buffer(8192);
    // A read can split a sample, so an odd byte waits here for the next one. 4095 bytes give 2047
    // samples and leave one byte; 4097 more then give 2049 samples and leave none.
    std::string carry;
    while (true) {
        const ssize_t got = read(parec_->stdout_fd(), buffer.data(), buffer.size());
        if (got <= 0) break;
        // Taken before locking, so that waiting for the mutex does not shift the arrival time.
        const auto now = Clock::now();
        carry.append(buffer.data(), static_cast<std::size_t>(got));
        const std::size_t whole = carry.size() / 2;
        {
            std::lock_guard lock(mutex_);
            const std::size_t offset = samples_.size();
            samples_.resize(offset + whole);
            std::memcpy(samples_.data() + offset, carry.data(), whole * 2);
            // Ends are running totals: chunks of 480 and 960 samples are stored as 480 and 1440.
            chunk_ends_.emplace_back(samples_.size(), now);
        }
        carry.erase(0, whole * 2);
        grew_.notify_all();
    }
}

std::vector<std::int16_t> MonitorRecorder::Samples() const {
    std::lock_guard lock(mutex_);
    return samples_;
}

std::chrono::steady_clock::time_point MonitorRecorder::TimeOf(std::size_t index) const {
    std::lock_guard lock(mutex_);
    // The ends ascend, so the first one above index belongs to its chunk. With ends 480 and 1440,
    // index 959 lies 480 samples before the last, which is 10000 microseconds before that chunk's
    // arrival.
    for (const auto& [end, time] : chunk_ends_) {
        if (index < end) {
            // Samples of a chunk arrive together; the last one was captured at arrival.
            const auto behind = std::chrono::microseconds(
                static_cast<std::int64_t>((end - 1 - index) * 1000000 / 48000));
            return time - behind;
        }
    }
    // For a sample that has not arrived, the answer is the latest chunk's time, or the present
    // when nothing was recorded.
    return chunk_ends_.empty() ? Clock::now() : chunk_ends_.back().second;
}

bool MonitorRecorder::WaitForSamples(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The wait releases the mutex so Read can append, and checks the count again at each
    // notification. If recording stops early, it lasts the full timeout and returns false.
    return grew_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
}

// --- MP3 files ---

}  // namespace talven::testing
