/* A MinGW-built C host: it reaches talven.dll through the flat C interface only, whose calls mean
 * the same to every compiler. Each call is checked by its result or by the line it logs; the
 * last line says whether every check passed (a crash under Wine may still exit with 0). */
#include <talven/talven_c.h>

#include <stdio.h>
#include <string.h>
#include <windows.h>

static int failures = 0;
static char last_lines[8][512];
static int line_count = 0;
static int last_state = -1;

static void check(int ok, const char* what) {
    printf("%s %s\n", ok ? "ok  " : "FAIL", what);
    if (!ok) ++failures;
}

/* Every call here runs on this thread, so the log needs no lock. */
static void on_log(int level, const char* message, void* user_data) {
    (void)level;
    (void)user_data;
    snprintf(last_lines[line_count % 8], sizeof last_lines[0], "%s", message);
    ++line_count;
}

static void on_state(int state, int reason, void* user_data) {
    (void)reason;
    (void)user_data;
    last_state = state;
}

static int logged_since(int mark, const char* text) {
    for (int i = mark < line_count - 8 ? line_count - 8 : mark; i < line_count; ++i) {
        if (strstr(last_lines[i % 8], text)) return 1;
    }
    return 0;
}

int main(void) {
    TalvenHelper* helper = talven_create();
    check(helper != NULL, "talven_create");
    if (!helper) return 1;
    talven_set_log_callback(helper, on_log, NULL);
    talven_set_state_changed_callback(helper, on_state, NULL);

    check(talven_get_state(helper) == 0, "talven_get_state is 0 (Closed)");
    check(talven_get_state(NULL) == -1, "talven_get_state(NULL) is -1");

    int mark = line_count;
    check(talven_set_output_volume(helper, 0.25f) == 0, "talven_set_output_volume without speech");
    check(logged_since(mark, "volume=0.25"), "talven_set_output_volume passes 0.25");
    check(talven_get_output_volume(helper) == 1.0f, "talven_get_output_volume is 1.0");

    talven_set_microphone_muted(helper, 1);
    check(talven_is_microphone_muted(helper) == 1, "talven_is_microphone_muted after muting");

    mark = line_count;
    talven_set_signal_suppressed(helper, "quit", 1);
    check(logged_since(mark, "Signal 'quit' suppressed: true"), "talven_set_signal_suppressed");

    mark = line_count;
    const TalvenAIConfig ai = {"en-US", "c-endpoint", "text", 0.5f, 7, "c-voice", 1.5f};
    talven_set_ai_config(helper, &ai);
    check(logged_since(mark, "llm_endpoint=c-endpoint, tts_voice=c-voice"), "talven_set_ai_config");

    check(talven_initialize_llm(helper, NULL, 0, NULL, NULL, 1) == 0,
          "talven_initialize_llm(NULL) is 0");

    talven_on_wake_event(helper, 1);
    check(last_state == 1, "talven_on_wake_event opens the assistant (WaitingForInput)");

    TalvenRoundLatency latency;
    check(talven_get_round_latency(helper, &latency) == 1 && latency.round == 0,
          "talven_get_round_latency reaches the assistant (no round yet)");
    check(talven_get_connection_state(helper, TALVEN_CONNECTION_MODEL) == TALVEN_CONNECTION_IDLE &&
              talven_get_connection_state(helper, 2) == -1,
          "talven_get_connection_state reaches the assistant (idle, unknown refused)");

    mark = line_count;
    talven_destroy(helper);
    check(logged_since(mark, "[voice_api] Voice helper instance destroyed"), "talven_destroy");

    printf("c host: %s (%d failed check(s))\n", failures ? "FAILED" : "passed", failures);
    return failures;
}
