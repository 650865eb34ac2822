#include <talven/talven_c.h>
#include <talven/voice_helper.h>

int talven_c_header_check(void) {
    return TalvenMessageFd() >= 0 ? TalvenDispatchMessages(0) : -1;
}

static void on_connection(int connection, int state, void* user_data) {
    (void)connection;
    (void)state;
    (void)user_data;
}

int talven_c_interface_check(void) {
    TalvenRoundLatency latency;
    TalvenHelper* helper = talven_create();
    const int state = talven_get_state(helper);
    const int filled = talven_get_round_latency(helper, &latency);
    const TalvenConnection which = TALVEN_CONNECTION_SPEECH;
    const TalvenConnectionState idle = TALVEN_CONNECTION_IDLE;
    TalvenConnectionCallback callback = on_connection;
    talven_set_connection_callback(helper, callback, 0);
    const int connection = talven_get_connection_state(helper, TALVEN_CONNECTION_MODEL) +
                           talven_get_connection_state(helper, which);
    talven_set_connection_callback(helper, 0, 0);
    talven_destroy(helper);
    return filled && latency.round == 0 && connection == 2 * (int)idle ? state : -1;
}
