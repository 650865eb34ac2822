// talven-chat: a demo host for libtalven. Typed questions and simulated voice rounds, spoken
// answers, MP3 cues, idle handling, all through the public interface.
#include "chat.h"
#include "options.h"
#include "script.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <string>

namespace talven_chat {
namespace {

using namespace std::chrono_literals;

const char kCommands[] =
    "  text           ask the assistant (typed round, answer spoken)\n"
    "  /say TEXT      say it in the voice chat (the room hears it; the bot answers there)\n"
    "  /wake          wake the assistant (starts the voice chat)\n"
    "  /close         close the assistant (stops the voice chat)\n"
    "  /stop          stop the speech being played\n"
    "  /interrupt     a long answer that the model simulator interrupts with a stop signal\n"
    "  /mp3 [PATH]    play an MP3 cue (default: --cue)\n"
    "  /mute /unmute  the microphone\n"
    "  /volume N      output volume, 0 to 100\n"
    "  /status        state and latency of the last round\n"
    "  /quit          leave (end of input does too)\n";

// Strips carriage returns as well as blanks, so lines from CRLF input match the command names.
// Text of nothing but blanks gives an empty string, which Command ignores.
std::string Trim(std::string text) {
    const std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    const std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// False when the user asked to leave.
bool Command(Chat& chat, const Options& options, Printer& printer, const std::string& line) {
    if (line.empty()) return true;
    if (line[0] != '/') {
        printer.Line("you> " + line);
        chat.Ask(line);
        return true;
    }
    // Without a space, find gives npos and substr takes the whole line as the name. "/say  hi
    // there" splits into "/say" and "hi there".
    const std::size_t space = line.find(' ');
    const std::string name = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : Trim(line.substr(space + 1));
    if (name == "/quit" || name == "/exit") return false;
    if (name == "/help") {
        printer.Line(kCommands);
    } else if (name == "/say" && !arg.empty()) {
        // /say and /volume are matched together with a non-empty argument; typed bare, they drop
        // through to the unknown-command reply.
        chat.Say(arg);
    } else if (name == "/wake") {
        chat.Wake(false);
    } else if (name == "/close") {
        chat.Close();
    } else if (name == "/stop") {
        chat.StopSpeech();
    } else if (name == "/interrupt") {
        printer.Line("you> tell me a long story");
        // The second argument carries the scripted reply from script.cpp, so this command and the
        // script's stop-signal step use the same story.
        chat.Ask("tell me a long story", kInterruptedStory);
    } else if (name == "/mp3") {
        const std::string path = arg.empty() ? options.cue_mp3 : arg;
        if (path.empty()) {
            printer.Line("  /mp3 needs a path (or start with --cue PATH)");
        } else if (!chat.PlayMp3(path)) {
            printer.Line("  ! the cue was refused (see the log)");
        }
    } else if (name == "/mute" || name == "/unmute") {
        chat.SetMicrophoneMuted(name == "/mute");
        printer.Line(std::string("  microphone ") + (name == "/mute" ? "muted" : "live"));
    } else if (name == "/volume" && !arg.empty()) {
        char* end = nullptr;
        const long percent = std::strtol(arg.c_str(), &end, 10);
        // The whole argument must be a number: "50" leaves end at the terminator, while "50%"
        // leaves it at the percent sign and is refused. Overflow yields LONG_MAX or LONG_MIN,
        // which the range test refuses.
        if (*end != '\0' || percent < 0 || percent > 100) {
            printer.Line("  /volume takes 0 to 100");
        } else {
            const bool ok = chat.SetVolume(static_cast<float>(percent) / 100.0f);
            printer.Line("  volume " + std::to_string(percent) + (ok ? "" : " (not applied)"));
        }
    } else if (name == "/status") {
        printer.Line("  " + chat.StatusText());
    } else {
        printer.Line("  unknown command; /help lists them");
    }
    return true;
}

int Interactive(Chat& chat, const Options& options, Printer& printer) {
    // A timeout here is not fatal: the session goes on and the user is told that the connection is
    // still pending.
    if (!chat.PumpUntil([&] { return chat.model_connected(); }, 10s)) {
        printer.Line("  ! the model service has not answered yet; still trying");
    }
    chat.Wake(true);
    printer.Line(
        "Type a question, or /help. The assistant closes itself after 10 s idle; "
        "typing reopens it.");
    printer.Status(chat.StatusText());
    std::string buffer;
    for (;;) {
        // Pumping in slices of 250 ms keeps the chat running between keystrokes; the buffer is
        // touched only when Pump returns true.
        if (!chat.Pump(250, true)) continue;
        const bool more = chat.ReadInput(buffer);
        // One read may bring several lines or part of one. With "hello\n/sta" in the buffer,
        // "hello" runs and "/sta" stays until a later read brings its newline.
        for (std::size_t eol; (eol = buffer.find('\n')) != std::string::npos;) {
            const std::string line = Trim(buffer.substr(0, eol));
            buffer.erase(0, eol + 1);
            // Leaving by command returns at once, so lines still in the buffer are not run.
            if (!Command(chat, options, printer, line)) return 0;
        }
        // The end of input is acted on after the loop above, so complete lines that came with the
        // last read still run.
        if (!more) break;  // end of input
    }
    return 0;
}

}  // namespace
}  // namespace talven_chat

// Parses the options, moves its own output to a private descriptor, then runs either the script or
// the interactive loop. Exit status is 2 for bad options, 1 for a failed setup or script, and 0
// otherwise. The order of the descriptor calls matters, because the copy of stdout must exist
// before stdout itself is redirected.
int main(int argc, char** argv) {
    using namespace talven_chat;
    Options options;
    std::string error;
    if (!ParseOptions(argc, argv, options, error)) {
        std::fprintf(stderr, "talven-chat: %s\n", error.c_str());
        return 2;
    }
    if (options.show_help) {
        std::fputs(UsageText(), stdout);
        return 0;
    }
    // Our own output goes to a copy of stdout. The library prints its log to stdout when that is
    // a terminal; it gets /dev/null instead, and its lines go to --log through the log callback.
#ifdef _WIN32
    const int null_fd = open("NUL", O_WRONLY);
#else
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
#endif
    // Empties the stdio buffer while descriptor 1 still leads to the real output; text flushed
    // after the dup2 would be lost in the null device.
    std::fflush(stdout);
    std::FILE* out = fdopen(dup(fileno(stdout)), "w");
    if (!out || null_fd < 0) {
        std::fprintf(stderr, "talven-chat: cannot set up the output\n");
        return 1;
    }
    // Tests the copy, which keeps pointing at the user's terminal after the redirection. A
    // scripted run counts as no terminal even when started from one.
    const bool terminal = !options.script && isatty(fileno(stdin)) && isatty(fileno(out));
    dup2(null_fd, fileno(stdout));
    close(null_fd);

    Printer printer(out, terminal);
    int status = 0;
    {
        // The inner scope destroys the chat while the printer and the output file it refers to
        // still exist.
        Chat chat(options, printer);
        if (!chat.Start(error)) {
            printer.Line("talven-chat: " + error);
            status = 1;
        } else if (options.script) {
            status = RunScript(chat, options, printer);
        } else {
            status = Interactive(chat, options, printer);
        }
        // Also reached when Start failed, so Shutdown has to cope with a chat that was only partly
        // started.
        chat.Shutdown();
        printer.End();
        // The recording is measured after Shutdown, and only if the script passed, so an earlier
        // failure keeps its own status.
        if (options.script && status == 0) status = CheckRecording(chat, printer);
    }
    std::fclose(out);
    return status;
}
