// Subsystem errors: queued on any thread, carried by a window message to the thread that created
// the assistant, which repairs the state and hands each error to the host as JSON.
#include "core/ai_voice_helper.h"
#include "core/host_call.h"

#include "util/json.h"
#include "util/logger.h"
#include "util/peer_text.h"

#include <exception>
#include <optional>

namespace talven {
namespace {

// Errors kept for a host thread that has not pumped its messages yet.
constexpr std::size_t kMaxPendingErrors = 64;

}  // namespace

void ai_voice_helper::PostSubsystemError(const char* module, const char* code,
                                         const std::string& message) {
    if (!alive.load()) return;
    if (!module) module = "unknown";
    if (!code) code = "UNKNOWN";
    if (!platform::IsWindow(window_)) {
        Log(LogLevel::WARN,
            "[ai_voice_helper] PostSubsystemError dropped, window invalid: module=", module,
            ", code=", code, ", message=", PeerTextForLog(message));
        return;
    }
    std::optional<SubsystemError> dropped;
    {
        std::lock_guard lock(pending_errors_mutex);
        // A host thread that never pumps would otherwise let a failing peer grow the queue
        // without bound; the newest errors say most about the present state.
        if (pending_errors.size() >= kMaxPendingErrors) {
            dropped = std::move(pending_errors.front());
            pending_errors.pop_front();
        }
        pending_errors.push_back({module, code, message});
    }
    if (dropped) {
        Log(LogLevel::WARN,
            "[ai_voice_helper] PostSubsystemError: queue full, oldest dropped: module=",
            dropped->module, ", code=", dropped->code,
            ", message=", PeerTextForLog(dropped->message));
    }
    int error = 0;
    if (!platform::PostMessageToWindow(window_, kSubsystemErrorMessage, 0, 0, &error)) {
        // Still queued: the next message that gets through delivers it.
        Log(LogLevel::WARN,
            "[ai_voice_helper] PostSubsystemError: PostMessage failed, error=", error);
    }
}

void ai_voice_helper::OnSubsystemError() {
    std::deque<SubsystemError> errors;
    {
        std::lock_guard lock(pending_errors_mutex);
        // One message takes the whole queue, so with three errors queued the first message handles
        // all three and the other two find nothing to do. Handling them without the lock lets a
        // host callback that leads back to PostSubsystemError queue another error without
        // deadlocking.
        errors.swap(pending_errors);
    }
    for (const SubsystemError& e : errors) {
        Log(LogLevel::ERROR, "[ai_voice_helper] Subsystem error: module=", e.module,
            ", code=", e.code, ", message=", PeerTextForLog(e.message));
        // The reset comes before the host is told, so a query the host sends from its error
        // callback is not undone by a reset that follows it.
        if (e.module == "llm") ResetStateAfterLLMError(e.code.c_str(), e.message);
        EmitVoiceError(e.module.c_str(), e.code.c_str(), e.message);
    }
}

void ai_voice_helper::EmitVoiceError(const char* module, const char* code,
                                     const std::string& message) {
    VoiceErrorCallback callback;
    void* user_data;
    {
        std::lock_guard lock(voice_error_mutex);
        callback = voice_error_callback;
        user_data = voice_error_user_data;
    }
    if (!callback) return;
    try {
        Json::Value error(Json::objectValue);
        error["code"] = code ? code : "UNKNOWN";
        error["message"] = message;
        error["module"] = module ? module : "unknown";
        const std::string json = WriteJson(error);
        const CallbackScope scope(&kHostCallbackTag);
        auto call = [&] { callback(json.c_str(), user_data); };
        // A Microsoft-compiled host's exceptions pass the catch clauses below untouched.
        if (const std::uint32_t code = platform::CallStoppingForeignExceptions(call)) {
            Log(LogLevel::ERROR, "[ai_voice_helper] EmitVoiceError failed: ",
                platform::DescribeForeignException(code));
        }
    } catch (const std::exception& e) {
        Log(LogLevel::ERROR, "[ai_voice_helper] EmitVoiceError failed: ", e.what());
    } catch (...) {
        Log(LogLevel::ERROR, "[ai_voice_helper] EmitVoiceError failed: unknown exception");
    }
}

}  // namespace talven
