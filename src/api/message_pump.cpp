// The message pump of POSIX hosts, which have no system message loop to carry window messages.
#include "platform/message_window.h"

#include <talven/voice_helper.h>

extern "C" {

TALVEN_API int TalvenDispatchMessages(int timeout_ms) {
    return talven::platform::DispatchMessages(timeout_ms);
}

TALVEN_API int TalvenMessageFd(void) {
    return talven::platform::MessageFd();
}

}  // extern "C"
