// The library's exported entry points.
#include "api/guarded_voice_helper.h"
#if defined(_WIN32)
#include "api/msvc_voice_helper.h"
#endif
#include "core/ai_voice_helper.h"
#include "core/host_call.h"
#include "util/logger.h"

#include <talven/talven_c.h>
#include <talven/voice_helper.h>

#include <exception>
#include <memory>
#include <utility>

extern "C" {

// Builds the assistant inside a GuardedVoiceHelper and gives the caller ownership of the raw
// pointer, which must go back through DestroyVoiceHelper. A std::exception raised during
// construction is logged and becomes null, so it does not cross the C boundary.
TALVEN_API IVoiceHelper* CreateVoiceHelper() {
    using namespace talven;
    Logger::Instance().SetMinLevel(LogLevel::INFO);
    Log(LogLevel::INFO, "[voice_api] CreateVoiceHelper called (RTC version)");
    try {
        auto guarded = std::make_unique<GuardedVoiceHelper>(std::make_unique<ai_voice_helper>());
#if defined(_WIN32)
        // Windows hosts call through the table of their own compiler's layout.
        auto* helper = reinterpret_cast<IVoiceHelper*>(new MsvcVoiceHelper(std::move(guarded)));
#else
        IVoiceHelper* helper = guarded.release();
#endif
        Log(LogLevel::INFO, "[voice_api] Voice helper instance created successfully");
        return helper;
    } catch (const std::exception& e) {
        Log(LogLevel::ERROR, "[voice_api] Failed to create voice helper: ", e.what());
        return nullptr;
    }
}

TALVEN_API void DestroyVoiceHelper(IVoiceHelper* helper) {
    using namespace talven;
    Log(LogLevel::INFO, "[voice_api] DestroyVoiceHelper called");
    if (!helper) return;
    // Destruction joins the threads that deliver callbacks and frees the frames below a callback
    // still running here: from such a thread it is refused, and the assistant stays usable.
    if (DestroyingHereIsUnsafe()) {
        Log(LogLevel::ERROR,
            "[voice_api] DestroyVoiceHelper refused: called from inside a callback or on a "
            "library thread, nothing destroyed");
        return;
    }
#if defined(_WIN32)
    if (MsvcVoiceHelper* adapter = MsvcVoiceHelper::FromHandle(helper)) {
        delete adapter;
        Log(LogLevel::INFO, "[voice_api] Voice helper instance destroyed");
        return;
    }
#endif
    delete helper;
    Log(LogLevel::INFO, "[voice_api] Voice helper instance destroyed");
}

// The C interface's handle is the assistant itself.
TALVEN_API TalvenHelper* talven_create(void) {
    return talven_from_voice_helper(CreateVoiceHelper());
}

TALVEN_API void talven_destroy(TalvenHelper* helper) {
    DestroyVoiceHelper(reinterpret_cast<IVoiceHelper*>(helper));
}

}  // extern "C"
