/*
 * Asks RealtimeKit over D-Bus to raise one thread's scheduling. Both public calls go through Ask,
 * which gives the whole exchange one deadline and, after one that ran out, turns callers away for
 * 60 seconds. Within an exchange a bus connection is opened for that call alone, the service's
 * limit is read, the requested value is clamped to it and the grant is requested.
 */
#include "platform/audio/realtime_kit.h"

#include "platform/dbus/system_bus.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

namespace talven::platform {
namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kObject = "/org/freedesktop/RealtimeKit1";

// What the service grants when it does not say (its built-in defaults).
constexpr std::int64_t kDefaultMaxPriority = 20;
constexpr std::int64_t kDefaultMinNice = -15;
constexpr std::int64_t kDefaultRunTimeLimitUs = 200'000;

// A point in time rather than a duration, so that opening the bus, reading properties and the
// request share it: if opening takes 300 ms, 700 ms are left for the rest.
dbus::Deadline ExchangeDeadline() {
    return std::chrono::steady_clock::now() + kRealtimeKitTimeout;
}

// One of the service's integer properties, or `fallback` when it cannot be read.
std::int64_t ReadProperty(dbus::SystemBusConnection& bus, const char* name, std::int64_t fallback,
                          dbus::Deadline deadline) {
    const dbus::MethodCall get{kService,
                               kObject,
                               "org.freedesktop.DBus.Properties",
                               "Get",
                               {std::string(kService), std::string(name)}};
    // A failed read is no error for the caller, since the fallback stands in for it.
    std::string ignored;
    const std::optional<dbus::Message> reply = bus.Call(get, deadline, &ignored);
    // A refusal also arrives as a message, so having a reply is not enough.
    if (!reply || reply->type != dbus::MessageType::kMethodReturn) return fallback;
    return dbus::VariantInteger(*reply).value_or(fallback);
}

// The service's call `member` for `thread`, with the priority asked for.
dbus::MethodCall ThreadCall(const char* member, pid_t thread, dbus::Argument priority) {
    // The argument types form the D-Bus signature and must match the method: an unsigned 64-bit
    // thread id, then an unsigned 32-bit priority for real time or a signed 32-bit nice value. The
    // callers' casts choose the latter.
    return {kService,
            kObject,
            kService,
            member,
            {static_cast<std::uint64_t>(thread), std::move(priority)}};
}

// Makes the call and tells whether the service granted it.
bool Request(dbus::SystemBusConnection& bus, const dbus::MethodCall& call, dbus::Deadline deadline,
             std::string* error) {
    const std::optional<dbus::Message> reply = bus.Call(call, deadline, error);
    if (!reply) return false;
    if (reply->type == dbus::MessageType::kError) {
        *error = reply->error_name;
        const std::string text = dbus::ErrorText(*reply);
        // Caps the service's text at 200 bytes to keep the error short.
        if (!text.empty()) *error += ": " + text.substr(0, 200);
        return false;
    }
    return true;
}

// Affects the whole process, and an unprivileged process cannot raise the hard limit again.
bool LimitRealTimeRunTime(std::int64_t limit_us, std::string* error) {
    rlimit current{};
    if (getrlimit(RLIMIT_RTTIME, &current) != 0) {
        *error = "RLIMIT_RTTIME cannot be read";
        return false;
    }
    // At least 1, because a negative value would become a huge unsigned limit.
    const rlim_t limit = static_cast<rlim_t>(std::max<std::int64_t>(limit_us, 1));
    if (current.rlim_max != RLIM_INFINITY && current.rlim_max <= limit) return true;
    // The soft limit may not exceed the hard one. With a limit of 200000, an unlimited soft value
    // becomes 200000 and one of 100000 stays.
    const rlimit lowered{std::min(current.rlim_cur, limit), limit};
    if (setrlimit(RLIMIT_RTTIME, &lowered) != 0) {
        *error = "RLIMIT_RTTIME cannot be lowered";
        return false;
    }
    return true;
}

std::unique_ptr<dbus::SystemBusConnection> OpenBus(dbus::Deadline deadline, std::string* error) {
    std::unique_ptr<dbus::SystemBusConnection> bus =
        dbus::SystemBusConnection::Open(deadline, error);
    if (!bus) *error = "system bus: " + *error;
    return bus;
}

bool MakeRealTime(pid_t thread, int priority, dbus::Deadline deadline, std::string* error) {
    const std::unique_ptr<dbus::SystemBusConnection> bus = OpenBus(deadline, error);
    if (!bus) return false;
    const std::int64_t most =
        ReadProperty(*bus, "MaxRealtimePriority", kDefaultMaxPriority, deadline);
    const std::int64_t run_time =
        ReadProperty(*bus, "RTTimeUSecMax", kDefaultRunTimeLimitUs, deadline);
    // Tested before the process limit is lowered for nothing, and before the clamp below, which
    // needs an upper bound of at least 1.
    if (most < 1) {
        *error = "the service grants no real-time priority";
        return false;
    }
    if (!LimitRealTimeRunTime(run_time, error)) return false;
    // With a maximum of 20, a priority of 50 becomes 20 and 0 becomes 1.
    const auto granted = static_cast<std::uint32_t>(std::clamp<std::int64_t>(priority, 1, most));
    return Request(*bus, ThreadCall("MakeThreadRealtime", thread, granted), deadline, error);
}

bool MakeHighPriority(pid_t thread, int nice, dbus::Deadline deadline, std::string* error) {
    const std::unique_ptr<dbus::SystemBusConnection> bus = OpenBus(deadline, error);
    if (!bus) return false;
    // Lower nice values mean higher priority, so the service's minimum is the strongest allowed:
    // with -15, a request for -19 becomes -15 and -10 stays. Bounding it to -20..19 keeps the next
    // clamp's range valid.
    const std::int64_t least = std::clamp<std::int64_t>(
        ReadProperty(*bus, "MinNiceLevel", kDefaultMinNice, deadline), -20, 19);
    const auto granted = static_cast<std::int32_t>(std::clamp<std::int64_t>(nice, least, 19));
    return Request(*bus, ThreadCall("MakeThreadHighPriority", thread, granted), deadline, error);
}

// A bus or service that let a request run out of time is not asked again for a while: every
// audio thread that starts meanwhile would wait out the same timeout.
constexpr std::chrono::seconds kUnansweredPause{60};
// Steady-clock time before which Ask refuses; 0 lets the first call through. Atomic because audio
// threads may ask at the same time.
std::atomic<std::int64_t> not_before_ns{0};

std::int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename Exchange>
bool Ask(std::string* error, Exchange exchange) {
    if (NowNs() < not_before_ns.load()) {
        *error = "not asked: a request had no answer in time less than a minute ago";
        return false;
    }
    const dbus::Deadline deadline = ExchangeDeadline();
    if (exchange(deadline)) return true;
    // Tells a timeout from a quick refusal: a denial after 5 ms leaves the service available to
    // the next thread, while a failure at or past the deadline starts the pause, counted from now.
    if (std::chrono::steady_clock::now() >= deadline) {
        not_before_ns.store(NowNs() + std::chrono::nanoseconds(kUnansweredPause).count());
    }
    return false;
}

}  // namespace

// `error` must point to a string, as failures are written through it unchecked.
bool RealtimeKitMakeRealTime(pid_t thread, int priority, std::string* error) {
    return Ask(error, [&](dbus::Deadline deadline) {
        return MakeRealTime(thread, priority, deadline, error);
    });
}

bool RealtimeKitMakeHighPriority(pid_t thread, int nice, std::string* error) {
    return Ask(error, [&](dbus::Deadline deadline) {
        return MakeHighPriority(thread, nice, deadline, error);
    });
}

}  // namespace talven::platform
