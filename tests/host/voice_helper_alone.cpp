// <talven/voice_helper.h> compiles on its own as C++, and its C enumerations and records are
// usable from C++ as they are.
#include <talven/voice_helper.h>

static_assert(TALVEN_STATE_TTS_PLAYING == 4 && TALVEN_REASON_QUIET == 3 && TALVEN_LOG_ERROR == 3 &&
              TALVEN_MICROPHONE_NO_DEVICE == -1);

int VoiceHelperAloneCheck(IVoiceHelper& helper) {
    const RTCConfig rtc{"app", nullptr, "room", "user", nullptr, "vek", "", "", ""};
    const AIConfig ai{nullptr, "endpoint", nullptr, 0.7f, 1024, "voice", 1.0f};
    const OpenAPIAuth auth{"one", "two"};
    helper.SetAIConfig(&ai);
    helper.SetOpenAPIAuth(&auth);
    if (!helper.InitializeRTC(&rtc)) return -1;
    return helper.GetState() == TALVEN_STATE_CLOSED ? TALVEN_LOG_INFO : TALVEN_LOG_ERROR;
}
