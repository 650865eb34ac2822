/*
 * Turns one submitted line into calls on Chat and prints what came of it through Printer. A line
 * without a leading slash goes to the assistant as a question; otherwise the first word picks the
 * command, after unknown names and unwanted arguments have been turned away. The assistant's
 * state, the volume and the microphone setting are asked of Chat each time, so nothing is
 * remembered here between lines.
 */
#include "commands.h"

#include "script.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace talven_chat {

const char kCommandHelp[] =
    "  text           ask the assistant (typed round, answer spoken)\n"
    "  /say TEXT      say it in the voice chat (the room hears it; the bot answers there)\n"
    "  /wake          wake the assistant (starts the voice chat)\n"
    "  /close         close the assistant (stops the voice chat)\n"
    "  /stop          stop the speech being played\n"
    "  /interrupt     a long answer that the model simulator interrupts with a stop signal\n"
    "  /mp3 [PATH]    play an MP3 cue (default: --cue)\n"
    "  /mute /unmute  the microphone: while muted the voice chat hears nothing, /say included;\n"
    "                 typed questions and the assistant's speech are not affected\n"
    "  /volume [N]    output volume, 0 to 100 (without N: the current one)\n"
    "  /status        state and latency of the last round\n"
    "  /help          this list\n"
    "  /quit          leave (end of input does too)";

namespace {

// Printed after an unknown command. It is separate from the test in Command, so a new command has
// to be added to both; /exit is accepted there without being listed here.
const char kCommandNames[] =
    "/say /wake /close /stop /interrupt /mp3 /mute /unmute /volume /status /help /quit";

std::string Trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    const std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Adding 0.5 before the cast, which cuts off the fraction, rounds to the nearest whole number:
// 0.286 gives 28.6, then 29.1, and prints 29.
std::string Percent(float volume) {
    return std::to_string(static_cast<int>(volume * 100.0f + 0.5f));
}

// `path` is UTF-8, on Windows too.
bool Readable(const std::string& path) {
    // A path built from char8_t text is read as UTF-8, while one built from plain char on Windows
    // would go through the active code page.
    const std::u8string utf8(path.begin(), path.end());
    return std::ifstream(std::filesystem::path(utf8), std::ios::binary).is_open();
}

// Every state other than kClosed counts as open, including those in which an answer is being
// produced or spoken.
bool Open(Chat& chat) {
    return chat.CurrentState() != kClosed;
}

}  // namespace

bool Command(Chat& chat, const Options& options, Printer& printer, const std::string& line) {
    if (line.empty()) return true;
    // The test looks at the first character alone, so the caller has to trim the line first: with
    // a space before it, "/quit" would be sent as a question.
    if (line[0] != '/') {
        printer.Line("you> " + line);
        chat.Ask(line);
        return true;
    }
    // Only a space ends the name. "/volume  50" gives "/volume" and, once trimmed, "50"; a tab
    // after the name stays part of it and makes the command unknown. Without a space, substr takes
    // the whole line.
    const std::size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : Trim(line.substr(space + 1));
    // Commands that take nothing refuse what follows them rather than ignore it.
    const bool takes_argument = name == "/say" || name == "/mp3" || name == "/volume";
    // A name let through here needs a branch below, or the command would end without a word to the
    // user.
    const bool known = takes_argument || name == "/quit" || name == "/exit" || name == "/help" ||
                       name == "/wake" || name == "/close" || name == "/stop" ||
                       name == "/interrupt" || name == "/mute" || name == "/unmute" ||
                       name == "/status";
    if (!known) {
        printer.Line("  unknown command " + name + "; the commands are " + kCommandNames);
        return true;
    }
    if (!takes_argument && !arg.empty()) {
        printer.Line("  " + name + " takes nothing after it (/help lists the commands)");
        return true;
    }
    if (name == "/quit" || name == "/exit") {
        printer.Line("  bye");
        return false;
    }
    if (name == "/help") {
        printer.Line(kCommandHelp);
    } else if (name == "/say") {
        if (arg.empty()) {
            printer.Line("  /say needs the words to say: /say TEXT");
        } else if (chat.Say(arg)) {
            printer.Line("  (the room heard: " + arg + ")");
        }
    } else if (name == "/wake") {
        if (Open(chat)) {
            printer.Line(std::string("  the assistant is already open (") +
                         StateName(chat.CurrentState()) + "); /close closes it");
        } else {
            printer.Line("  waking the assistant: the voice chat starts");
            chat.Wake(false);
        }
    } else if (name == "/close") {
        if (!Open(chat)) {
            printer.Line("  the assistant is already closed; /wake or a question opens it");
        } else {
            printer.Line("  closing the assistant");
            chat.Close();
        }
    } else if (name == "/stop") {
        // Read before StopSpeech, so that the message tells what was going on when the command
        // came, not the state after the stop.
        const int state = chat.CurrentState();
        chat.StopSpeech();
        printer.Line(state == kModelResponse || state == kTTSPlaying
                         ? "  speech stopped"
                         : "  output stopped (no answer was being spoken)");
    } else if (name == "/interrupt") {
        printer.Line("you> tell me a long story");
        chat.Ask("tell me a long story", kInterruptedStory);
    } else if (name == "/mp3") {
        const std::string path = arg.empty() ? options.cue_mp3 : arg;
        if (path.empty()) {
            printer.Line("  /mp3 needs a path (or start with --cue PATH)");
        } else if (!Readable(path)) {
            // The library decodes the file later, on its own thread, and tells only its log of
            // a file it cannot open: one that cannot be read is refused here.
            printer.Line("  ! cannot read the cue " + path);
        } else if (!chat.PlayMp3(path)) {
            printer.Line("  ! the cue was refused (see the log)");
        } else {
            printer.Line("  playing the cue " + path);
        }
    } else if (name == "/mute" || name == "/unmute") {
        const bool mute = name == "/mute";
        chat.SetMicrophoneMuted(mute);
        // The setting is read back, so the answer reports the microphone's actual state rather
        // than the one requested.
        if (chat.MicrophoneMuted() != mute) {
            printer.Line("  ! the microphone did not change (see the log)");
        } else if (mute) {
            printer.Line(
                "  microphone muted: the voice chat hears nothing, /say included (typed "
                "questions and the assistant's speech are not affected); /unmute to speak");
        } else {
            printer.Line("  microphone live: the voice chat hears you again");
        }
    } else if (name == "/volume") {
        if (arg.empty()) {
            printer.Line("  volume " + Percent(chat.Volume()) + " (/volume N sets it, 0 to 100)");
            return true;
        }
        char* end = nullptr;
        // The argument is not empty here, so *end is zero only if all of it was a number: "50%"
        // stops at the percent sign and is refused. A number too large for long comes back as
        // LONG_MAX or LONG_MIN, which the range test refuses.
        const long percent = std::strtol(arg.c_str(), &end, 10);
        if (*end != '\0' || percent < 0 || percent > 100) {
            printer.Line("  /volume takes 0 to 100");
        } else {
            const bool ok = chat.SetVolume(static_cast<float>(percent) / 100.0f);
            printer.Line("  volume " + std::to_string(percent) + (ok ? "" : " (not applied)"));
        }
    } else if (name == "/status") {
        printer.Line("  " + chat.StatusText());
    }
    return true;
}

}  // namespace talven_chat
