// The interactive commands: a line typed by the user, carried out with a visible answer for
// every one of them.
#pragma once

#include "chat.h"
#include "options.h"
#include "printer.h"

#include <string>

namespace talven_chat {

extern const char kCommandHelp[];

// Carries out one submitted line (already trimmed); false when the user asked to leave.
bool Command(Chat& chat, const Options& options, Printer& printer, const std::string& line);

}  // namespace talven_chat
