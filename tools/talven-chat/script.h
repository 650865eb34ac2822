// The scripted session: every kind of round once, checked, with a latency table at the end.
#pragma once

#include "chat.h"
#include "options.h"

namespace talven_chat {

// A model simulator script: a long answer interrupted by the service's stop signal while it is
// being spoken.
extern const char kInterruptedStory[];

// Runs the session against the simulators; 0 when every step did what it should.
int RunScript(Chat& chat, const Options& options, Printer& printer);

// After the assistant is gone: the recording (virtual device) holds sound. 0 when it does or
// when nothing was recorded.
int CheckRecording(const Chat& chat, Printer& printer);

}  // namespace talven_chat
