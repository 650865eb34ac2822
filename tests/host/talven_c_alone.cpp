// <talven/talven_c.h> compiles on its own as C++, the old record names included.
#include <talven/talven_c.h>

int TalvenCAloneCheck(IVoiceHelper* voice) {
    TalvenHelper* helper = talven_from_voice_helper(voice);
    const TalvenRTCConfig rtc{"app", nullptr, "room", "user", nullptr, "vek", "", "", ""};
    const TalvenAIConfig ai{nullptr, "endpoint", nullptr, 0.7f, 1024, "voice", 1.0f};
    const TalvenOpenAPIAuth auth{"one", "two"};
    talven_set_ai_config(helper, &ai);
    talven_set_openapi_auth(helper, &auth);
    return talven_initialize_rtc(helper, &rtc) ? talven_get_state(helper) : TALVEN_STATE_CLOSED;
}
