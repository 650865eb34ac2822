#include <talven/voice_helper.h>

int talven_c_header_check(void) { return TalvenMessageFd() >= 0 ? TalvenDispatchMessages(0) : -1; }
