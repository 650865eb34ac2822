// The library's exported entry points.
#include "api/guarded_voice_helper.h"
#include "core/ai_voice_helper.h"
#include "util/logger.h"

#include <talven/talven_c.h>
#include <talven/voice_helper.h>

#include <exception>
#include <memory>

extern "C" {

TALVEN_API IVoiceHelper* CreateVoiceHelper() {
    using namespace talven;
    Logger::Instance().SetMinLevel(LogLevel::INFO);
    Log(LogLevel::INFO, "[voice_api] CreateVoiceHelper called (RTC version)");
    try {
        auto* helper = new GuardedVoiceHelper(std::make_unique<ai_voice_helper>());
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
