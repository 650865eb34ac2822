/*
 * Forwards the operations of the voice interface to the wrapped implementation from inside a try
 * block, so a throw there ends as a log line and a failure value. The bodies are generated from
 * the same slot list that the class declaration expands, which keeps the two in step. Separately,
 * a process-wide count of live wrappers decides when the shared HTTP worker is stopped.
 */
#include "api/guarded_voice_helper.h"

#include "api/voice_helper_slots.h"
#include "net/http_client.h"
#include "util/logger.h"

#include <atomic>
#include <exception>
#include <utility>

namespace talven {
namespace {

// Logging itself may throw (out of memory); nothing leaves here.
void LogFailure(const char* operation, const char* what) noexcept {
    try {
        Log(LogLevel::ERROR, "[voice_api] ", operation, " failed: ", what);
    } catch (...) {
    }
}

std::atomic<int> g_live_assistants{0};

}  // namespace

GuardedVoiceHelper::LiveCount::LiveCount() {
    g_live_assistants.fetch_add(1);
}

GuardedVoiceHelper::LiveCount::~LiveCount() {
    // fetch_sub returns the count before the subtraction. With two helpers alive, the first
    // destructor reads 2 and leaves the worker running; the second reads 1 and stops it.
    if (g_live_assistants.fetch_sub(1) == 1) http_util::http_client::instance().stop_worker();
}

GuardedVoiceHelper::GuardedVoiceHelper(std::unique_ptr<IVoiceHelper> inner)
    : inner_(std::move(inner)) {}

// The assistant's teardown catches what its steps throw; this is the last resort.
GuardedVoiceHelper::~GuardedVoiceHelper() = default;

#define TALVEN_GUARDED_SLOT(result, name, params, args, failed) \
    result GuardedVoiceHelper::name params {                    \
        try {                                                   \
            return inner_->name args;                           \
        } catch (const std::exception& e) {                     \
            LogFailure(#name, e.what());                        \
        } catch (...) {                                         \
            LogFailure(#name, "unknown exception");             \
        }                                                       \
        return failed;                                          \
    }
TALVEN_VOICE_HELPER_SLOTS(TALVEN_GUARDED_SLOT)
#undef TALVEN_GUARDED_SLOT

}  // namespace talven
