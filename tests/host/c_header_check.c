/*
 * Calls the public interface from plain C, which proves both headers compile without C++; each
 * function returns -1 when its check fails.
 */
#include <talven/talven_c.h>
#include <talven/voice_helper.h>

int talven_c_header_check(void) {
    return TalvenMessageFd() >= 0 ? TalvenDispatchMessages(0) : -1;
}

int talven_c_interface_check(void) {
    TalvenRoundLatency latency;
    TalvenHelper* helper = talven_create();
    const int state = talven_get_state(helper);
    const int filled = talven_get_round_latency(helper, &latency);
    talven_destroy(helper);
    return filled && latency.round == 0 ? state : -1;
}
