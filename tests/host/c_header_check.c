/* The public headers as a C host sees them: compiled as C99 and C11 with every warning an error,
 * by the build's compiler and by MinGW's, and run against the library where it was built. Every
 * enumeration and record a C host may name is used, and the numbers the library passes as int
 * are pinned at compile time. */
#include <talven/talven_c.h>
#include <talven/voice_helper.h>

#include <stddef.h>
#include <stdio.h>

#if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define TALVEN_CHECK(condition, name) _Static_assert(condition, #name)
#else
/* C99 has no _Static_assert, so a false condition gives the array type a size of -1, which is a
   compile error. The check's name becomes part of the typedef's name, so each check needs its own. */
#define TALVEN_CHECK(condition, name) typedef char talven_check_##name[(condition) ? 1 : -1]
#endif

/* The state callback and talven_get_state hand these over as plain int. Renumbering would still
   compile, yet a host built earlier would read the wrong state. */
TALVEN_CHECK(TALVEN_STATE_CLOSED == 0 && TALVEN_STATE_WAITING_FOR_INPUT == 1 &&
                 TALVEN_STATE_SPEECH_INPUT == 2 && TALVEN_STATE_MODEL_RESPONSE == 3 &&
                 TALVEN_STATE_TTS_PLAYING == 4,
             state_numbers);
TALVEN_CHECK(TALVEN_REASON_NORMAL == 0 && TALVEN_REASON_IDLE_NOTICE == 1 &&
                 TALVEN_REASON_IDLE_CLOSE == 2 && TALVEN_REASON_QUIET == 3,
             reason_numbers);
TALVEN_CHECK(TALVEN_LOG_DEBUG == 0 && TALVEN_LOG_INFO == 1 && TALVEN_LOG_WARN == 2 &&
                 TALVEN_LOG_ERROR == 3,
             log_level_numbers);
/* No device lies below the two real states, and the range test at the end of interface_check
   relies on that. */
TALVEN_CHECK(TALVEN_MICROPHONE_NO_DEVICE == -1 && TALVEN_MICROPHONE_MUTED == 0 &&
                 TALVEN_MICROPHONE_LIVE == 1,
             microphone_numbers);
TALVEN_CHECK(TALVEN_CONNECTION_MODEL == 0 && TALVEN_CONNECTION_SPEECH == 1, connection_numbers);
TALVEN_CHECK(TALVEN_CONNECTION_IDLE == 0 && TALVEN_CONNECTION_CONNECTING == 1 &&
                 TALVEN_CONNECTION_CONNECTED == 2 && TALVEN_CONNECTION_RECONNECTING == 3 &&
                 TALVEN_CONNECTION_FAILED == 4,
             connection_state_numbers);

/* The records keep their published layout: consecutive pointers, then the AI record's numbers
 * where they always were. */
TALVEN_CHECK(sizeof(RTCConfig) == 9 * sizeof(const char*) &&
                 offsetof(RTCConfig, stop_voice_chat_url) == 8 * sizeof(const char*),
             rtc_config_layout);
/* With 8-byte pointers the two numbers sit at 24 and 28, tts_voice at 32 and tts_option_real at
   40; with 4-byte pointers at 12, 16, 20 and 24. The position of tts_voice is only a lower bound,
   which leaves room for alignment padding before the pointer. */
TALVEN_CHECK(offsetof(AIConfig, llm_option_real) == 3 * sizeof(const char*) &&
                 offsetof(AIConfig, llm_option_int) == offsetof(AIConfig, llm_option_real) + 4 &&
                 offsetof(AIConfig, tts_voice) >= offsetof(AIConfig, llm_option_int) + 4 &&
                 offsetof(AIConfig, tts_option_real) ==
                     offsetof(AIConfig, tts_voice) + sizeof(const char*),
             ai_config_layout);
TALVEN_CHECK(sizeof(OpenAPIAuth) == 2 * sizeof(const char*), openapi_auth_layout);
/* Equal sizes alone would not prove the names mean the same type; the initialisations from one
   name to the other in interface_check do that. */
TALVEN_CHECK(sizeof(TalvenRTCConfig) == sizeof(RTCConfig) &&
                 sizeof(TalvenAIConfig) == sizeof(AIConfig) &&
                 sizeof(TalvenOpenAPIAuth) == sizeof(OpenAPIAuth),
             c_names_are_the_records);

/* Turns an int from the library into the enumeration. The switch has no default label, so a
   compiler that warns about unhandled enumerators points here when a state is added. */
static TalvenState state_of(int state) {
    switch ((TalvenState)state) {
        case TALVEN_STATE_CLOSED:
        case TALVEN_STATE_WAITING_FOR_INPUT:
        case TALVEN_STATE_SPEECH_INPUT:
        case TALVEN_STATE_MODEL_RESPONSE:
        case TALVEN_STATE_TTS_PLAYING:
            return (TalvenState)state;
    }
    /* A number outside the enumeration, such as 7, counts as closed. */
    return TALVEN_STATE_CLOSED;
}

static void on_state(int state, int reason, void* user_data) {
    const TalvenStateReason why = (TalvenStateReason)reason;
    int* closed_by_idle = (int*)user_data;
    /* Both must hold: a close for another reason, or an idle notice without a close, is not
       counted. */
    if (state_of(state) == TALVEN_STATE_CLOSED && why == TALVEN_REASON_IDLE_CLOSE) {
        ++*closed_by_idle;
    }
}

static void on_connection(int connection, int state, void* user_data) {
    const TalvenConnection which = (TalvenConnection)connection;
    const TalvenConnectionState now = (TalvenConnectionState)state;
    /* The user data is the int counter registered with the callback, here model_failures. */
    if (which == TALVEN_CONNECTION_MODEL && now == TALVEN_CONNECTION_FAILED) ++*(int*)user_data;
}

static void on_log(int level, const char* message, void* user_data) {
    const TalvenLogLevel at = (TalvenLogLevel)level;
    (void)message;
    /* Relies on the levels rising with severity, as pinned above: 2 and 3 are counted, 0 and 1 are
       not. */
    if (at >= TALVEN_LOG_WARN) ++*(int*)user_data;
}

/* Every record goes through the function that takes it, under both its names. */
static int interface_check(void) {
    /* The counters are static so that their addresses, given to the library as user data, stay
       valid however long it keeps them. The state callback is still registered when talven_destroy
       runs. */
    static int closed_by_idle = 0;
    static int warnings = 0;
    static int model_failures = 0;
    const RTCConfig rtc = {"app", NULL, "room", "user", NULL, "vek", "", "", ""};
    /* Compiles only while both names stand for the same struct type, since C does not convert
       between different ones. */
    const TalvenRTCConfig same_rtc = rtc;
    const AIConfig ai = {NULL, "endpoint", NULL, 0.7f, 1024, "voice", 1.0f};
    const TalvenAIConfig same_ai = ai;
    const OpenAPIAuth auth = {"one", "two"};
    const TalvenOpenAPIAuth same_auth = auth;
    TalvenRoundLatency latency;
    TalvenAudioUnderruns underruns;
    TalvenMicrophoneState microphone;
    TalvenConnectionCallback connection_callback = on_connection;
    TalvenConnectionState model;
    TalvenConnectionState speech;
    TalvenHelper* helper = talven_create();
    TalvenState state;
    int filled;

    talven_set_state_changed_callback(helper, on_state, &closed_by_idle);
    talven_set_log_callback(helper, on_log, &warnings);
    talven_set_connection_callback(helper, connection_callback, &model_failures);
    talven_set_ai_config(helper, &ai);
    talven_set_ai_config(helper, &same_ai);
    talven_set_openapi_auth(helper, &auth);
    talven_set_openapi_auth(helper, &same_auth);
    /* The second call runs only if the first succeeded. From here on filled stays 0 after a
       failure, and the later checks joined to it with && are skipped. */
    filled = talven_initialize_rtc(helper, &rtc) && talven_initialize_rtc(helper, &same_rtc);
    microphone = (TalvenMicrophoneState)talven_get_microphone_state(helper);
    state = state_of(talven_get_state(helper));
    /* No round has been run on this helper, so the latency record must be filled in and still
       carry round 0. */
    filled = filled && talven_get_round_latency(helper, &latency) && latency.round == 0;
    filled = filled && talven_get_audio_underruns(helper, &underruns);
    model = (TalvenConnectionState)talven_get_connection_state(helper, TALVEN_CONNECTION_MODEL);
    speech = (TalvenConnectionState)talven_get_connection_state(helper, TALVEN_CONNECTION_SPEECH);
    /* Only the RTC side was initialised, so neither the model nor the speech connection may have
       left idle. */
    filled = filled && model == TALVEN_CONNECTION_IDLE && speech == TALVEN_CONNECTION_IDLE;
    /* Also shows that NULL is accepted for a callback and its user data. */
    talven_set_connection_callback(helper, NULL, NULL);
    talven_set_log_callback(helper, NULL, NULL);
    talven_destroy(helper);
    /* The microphone test accepts no device as well as muted and live, so the result does not
       depend on the machine's hardware. A failed step gives -1, which is no state number and so
       cannot pass for closed in main. */
    return filled && microphone >= TALVEN_MICROPHONE_NO_DEVICE ? (int)state : -1;
}

int main(void) {
    const int state = interface_check();
#if !defined(_WIN32)
    /* Dispatching is tried only when there is a descriptor. A missing one gives -1 and fails the
       check below, while dispatching zero messages is fine. */
    const int pumped = TalvenMessageFd() >= 0 ? TalvenDispatchMessages(0) : -1;
#else
    /* This branch pumps nothing, and 0 lets the shared test below pass. */
    const int pumped = 0;
#endif
    if (state != TALVEN_STATE_CLOSED || pumped < 0) {
        printf("c header check: failed (state %d, pumped %d)\n", state, pumped);
        return 1;
    }
    printf("c header check: passed\n");
    return 0;
}
