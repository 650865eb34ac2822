// Priority for a thread of this process granted by the system's RealtimeKit service over the
// system bus: how a desktop user's process gets the real-time class or a raised priority that it
// may not take itself. Each call is one short exchange, bounded by kRealtimeKitTimeout; after one
// that ran out of time the service is not asked again for a minute.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace talven::platform {

constexpr std::chrono::milliseconds kRealtimeKitTimeout{1000};

// Asks for the real-time class at `priority`, lowered to the most the service grants, for
// `thread` (a kernel thread id of this process). The service serves only a process whose
// RLIMIT_RTTIME is at most its own limit (200 ms by default), so a higher limit is lowered to
// that first: from then on a real-time thread of this process that runs that long without
// blocking is stopped by the kernel, which is what the service wants to be sure of.
bool RealtimeKitMakeRealTime(pid_t thread, int priority, std::string* error);

// Asks for the nice value `nice`, raised to the least the service grants, for `thread`.
bool RealtimeKitMakeHighPriority(pid_t thread, int nice, std::string* error);

}  // namespace talven::platform
