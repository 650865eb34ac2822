// An audio thread of an unprivileged process asks the desktop's RealtimeKit for its priority.
// The service runs for real: a private system bus (dbus-daemon), polkitd and rtkit-daemon, all
// started here as root, with the bus address handed to the probe, which runs as another user.
// scripts/install-deps.sh makes the user the polkit rule lets acquire real-time and a raised
// priority (kAllowedUser); "nobody" stands for a user without that right.
#include "audio_support.h"
#include "dev_service.h"
#include "platform/dbus/system_bus.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace talven::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAllowedUser = "talven-rtkit-test";
constexpr const char* kRtkitDaemon = "/usr/libexec/rtkit-daemon";
constexpr const char* kPolkitDaemon = "/usr/lib/polkit-1/polkitd";

// What the probe printed, and how long it ran.
struct ProbeRun {
    int status = -1;
    std::string output;
    std::chrono::milliseconds took{};
};

// Makes `dir` reachable for other users and puts a copy of the probe in it: the build tree may
// lie under a directory that only root may enter.
std::string ShareWithOtherUsers(const ScratchDir& dir) {
    chmod(dir.path().c_str(), 0711);
    const std::string probe = dir.path() + "/realtime_kit_probe";
    std::filesystem::copy_file(TALVEN_REALTIME_KIT_PROBE, probe);
    chmod(probe.c_str(), 0755);
    return probe;
}

// `opt_in`: the host allows asking the service (TALVEN_REALTIME_KIT=1).
ProbeRun RunProbeAs(const std::string& probe, const std::string& user,
                    const std::string& bus_address, bool opt_in = true) {
    const passwd* account = getpwnam(user.c_str());
    if (account == nullptr) return {};
    const auto start = std::chrono::steady_clock::now();
    ProbeRun run;
    run.status = RunCommand({"setpriv", "--reuid=" + std::to_string(account->pw_uid),
                             "--regid=" + std::to_string(account->pw_gid), "--clear-groups", probe},
                            {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address,
                             std::string("TALVEN_REALTIME_KIT=") + (opt_in ? "1" : "")},
                            20s, "", &run.output);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    return run;
}

// Why the machine cannot run these tests, or empty when it can.
std::string MissingPrerequisite() {
    if (geteuid() != 0) return "needs root, to start the system services and change user";
    for (const char* program : {kRtkitDaemon, kPolkitDaemon}) {
        if (access(program, X_OK) != 0) return std::string(program) + " is not installed";
    }
    if (!HaveProgram("dbus-daemon") || !HaveProgram("setpriv")) {
        return "dbus-daemon or setpriv is not installed";
    }
    if (getpwnam(kAllowedUser) == nullptr) {
        return std::string("no user ") + kAllowedUser + " (scripts/install-deps.sh makes it)";
    }
    return {};
}

// The system bus as a desktop has it, on a socket of its own: the standard policy files that
// the services install, and the bus daemon's own system defaults.
std::string BusConfig(const std::string& socket_path) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" +
           socket_path + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <includedir>/usr/share/dbus-1/system.d</includedir>
</busconfig>
)";
}

// A scratch directory other users may enter, with the probe in it.
class ProbeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string missing = MissingPrerequisite();
        if (!missing.empty()) GTEST_SKIP() << missing;
        probe_ = ShareWithOtherUsers(dir_);
    }

    ScratchDir dir_{"talven-rtkit"};
    std::string probe_;
};

class RealtimeKitTest : public ProbeTest {
  protected:
    void SetUp() override {
        ProbeTest::SetUp();
        if (IsSkipped()) return;
        const std::string socket_path = dir_.path() + "/system_bus_socket";
        address_ = "unix:path=" + socket_path;
        std::ofstream(dir_.path() + "/bus.conf") << BusConfig(socket_path);
        bus_.emplace(std::vector<std::string>{"dbus-daemon", "--nofork",
                                              "--config-file=" + dir_.path() + "/bus.conf"},
                     std::vector<std::string>{}, false, dir_.path() + "/bus.log");
        ASSERT_TRUE(WaitUntil([&] { return access(socket_path.c_str(), F_OK) == 0; }))
            << "the bus did not come up";
        const std::vector<std::string> env{"DBUS_SYSTEM_BUS_ADDRESS=" + address_};
        polkit_.emplace(std::vector<std::string>{kPolkitDaemon, "--no-debug"}, env, false,
                        dir_.path() + "/polkit.log");
        // Without its own resource limits: they cap the threads of every process of its user,
        // so beside the machine's own instance this one could not start its threads. They also
        // forbid it to write a file, and its log goes into one.
        // Not at its defaults, so that the probe shows the limits it read from the service.
        rtkit_.emplace(
            std::vector<std::string>{kRtkitDaemon, "--stderr", "--no-limit-resources",
                                     "--max-realtime-priority=4", "--rttime-usec-max=150000"},
            env, false, dir_.path() + "/rtkit.log");
        for (const char* name : {"org.freedesktop.PolicyKit1", "org.freedesktop.RealtimeKit1"}) {
            ASSERT_TRUE(WaitUntil([&] { return HasOwner(name); })) << name << " did not appear";
        }
    }

    bool HasOwner(const std::string& name) {
        const ScopedEnv bus_address("DBUS_SYSTEM_BUS_ADDRESS", address_);
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        std::string error;
        const auto bus = platform::dbus::SystemBusConnection::Open(deadline, &error);
        if (!bus) return false;
        const auto reply = bus->Call({"org.freedesktop.DBus",
                                      "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus",
                                      "GetNameOwner",
                                      {name}},
                                     deadline, &error);
        return reply && reply->type == platform::dbus::MessageType::kMethodReturn;
    }

    template <typename Condition>
    static bool WaitUntil(Condition condition) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    std::string address_;
    // Stopped in reverse order: the services before their bus.
    std::optional<ChildProcess> bus_;
    std::optional<ChildProcess> polkit_;
    std::optional<ChildProcess> rtkit_;
};

TEST_F(RealtimeKitTest, GrantsAnAllowedUserRealTimeAndTheRaiseIsGivenBack) {
    const ProbeRun run = RunProbeAs(probe_, kAllowedUser, address_);
    ASSERT_EQ(run.status, 0) << run.output;
    // Round-robin (2), at the audio priority (5) lowered to the service's most, with the
    // run-time limit the service demands set.
    EXPECT_NE(run.output.find("held realtime=1 rtkit=1 raised=1 policy=2 priority=4 nice=0 "
                              "rttime_max=150000\n"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("restored policy=0 nice=0\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("log "), std::string::npos) << run.output;
}

// Without the host's opt-in the service is never asked, and the process's run-time limit stays
// as it was: the thread keeps what the process may take itself.
TEST_F(RealtimeKitTest, WithoutTheHostsOptInTheServiceIsNotAskedAndNoLimitChanges) {
    const ProbeRun run = RunProbeAs(probe_, kAllowedUser, address_, false);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("held realtime=0 rtkit=0 raised=0 policy=0 priority=0 nice=0 "
                              "rttime_max=-1\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("RealtimeKit"), std::string::npos) << run.output;
}

TEST_F(RealtimeKitTest, AUserWithoutTheRightKeepsNormalPriorityAndTheLogSaysWhy) {
    const ProbeRun run = RunProbeAs(probe_, "nobody", address_);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("held realtime=0 rtkit=0 raised=0 policy=0"), std::string::npos)
        << run.output;
    for (const char* what : {"real-time priority", "a raised priority"}) {
        EXPECT_NE(run.output.find(std::string("[audio] RealtimeKit did not grant ") + what +
                                  ": org.freedesktop.DBus.Error.AccessDenied"),
                  std::string::npos)
            << run.output;
    }
}

// Without the daemons: a desktop without the service, and one whose bus has hung.
class RealtimeKitUnavailableTest : public ProbeTest {};

TEST_F(RealtimeKitUnavailableTest, NoBusLeavesTheThreadAsItWasAndSaysSo) {
    const ProbeRun run = RunProbeAs(probe_, kAllowedUser, "unix:path=" + dir_.path() + "/missing");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("held realtime=0 rtkit=0 raised=0 policy=0 priority=0 nice=0"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("[audio] RealtimeKit did not grant real-time priority: system bus: "
                              "connect: No such file or directory"),
              std::string::npos)
        << run.output;
}

TEST_F(RealtimeKitUnavailableTest, AHungBusHoldsTheThreadForOneTimeoutAndIsNotAskedAgain) {
    // A bus that takes the connection and never says a word.
    const std::string path = dir_.path() + "/hung_bus";
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 8), 0);
    ASSERT_EQ(chmod(path.c_str(), 0777), 0);

    const ProbeRun run = RunProbeAs(probe_, kAllowedUser, "unix:path=" + path);
    close(listener);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("held realtime=0 rtkit=0 raised=0"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("RealtimeKit did not grant real-time priority: system bus: no "
                              "reply in time"),
              std::string::npos)
        << run.output;
    // The request for real-time is given up after 1 s, and the one for a raised priority that
    // would follow is not made.
    EXPECT_NE(run.output.find("RealtimeKit did not grant a raised priority: not asked: a request "
                              "had no answer in time"),
              std::string::npos)
        << run.output;
    EXPECT_GE(run.took, 1s);
    EXPECT_LT(run.took, 1900ms);
}

}  // namespace
}  // namespace talven::testing
