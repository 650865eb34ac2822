// talven-chat: a demo host for libtalven. Typed questions and simulated voice rounds, spoken
// answers, MP3 cues, idle handling, all through the public interface.
#include "chat.h"
#include "commands.h"
#include "line_editor.h"
#include "line_reader.h"
#include "options.h"
#include "printer.h"
#include "script.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace talven_chat {
namespace {

using namespace std::chrono_literals;

std::string Trim(const std::string& text) {
    const std::size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    const std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// Lines typed on a terminal go through the line editor; anything else is read as it comes.
int Interactive(Chat& chat, const Options& options, Printer& printer, LineEditor* editor) {
    if (!chat.PumpUntil([&] { return chat.model_connected(); }, 10s)) {
        printer.Line("  ! the model service has not answered yet; still trying");
    }
    chat.Wake(true);
    printer.Line(
        "Type a question, or /help. The assistant closes itself after 10 s idle; "
        "typing reopens it.");
    printer.Status(chat.StatusText());
    if (editor) editor->Start();
    LineReader reader;
    std::string buffer;
    for (;;) {
        if (editor && editor->Interrupted()) {
            printer.Line("  bye");
            break;
        }
        if (editor) editor->FollowResize();
        if (!chat.Pump(250, true)) continue;
        std::vector<InputLine> lines;
        bool more = true;
        if (editor) {
            printer.BeforeInput();
            std::vector<std::string> typed;
            more = editor->Read(typed);
            for (std::string& text : typed) lines.push_back(CheckedLine(std::move(text)));
        } else {
            buffer.clear();
            more = chat.ReadInput(buffer);
            reader.Add(buffer, lines);
            if (!more) reader.Finish(lines);
        }
        for (const InputLine& line : lines) {
            if (line.too_long_bytes != 0) {
                printer.Line(TooLongMessage(line.too_long_bytes));
            } else if (!Command(chat, options, printer, Trim(line.text))) {
                return 0;
            }
        }
        if (!more) break;  // end of input
    }
    return 0;
}

}  // namespace
}  // namespace talven_chat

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
    std::fflush(stdout);
    std::FILE* out = fdopen(dup(fileno(stdout)), "w");
    if (!out || null_fd < 0) {
        std::fprintf(stderr, "talven-chat: cannot set up the output\n");
        return 1;
    }
    const bool terminal = !options.script && isatty(fileno(stdin)) && isatty(fileno(out));
    dup2(null_fd, fileno(stdout));
    close(null_fd);

    // The line editor only where a person types at a terminal; the scripted session, pipes and
    // builds without one get plain lines.
    std::unique_ptr<LineEditor> editor = terminal ? MakeLineEditor(out) : nullptr;
    Printer printer(out, editor.get());
    int status = 0;
    {
        Chat chat(options, printer);
        if (!chat.Start(error)) {
            printer.Line("talven-chat: " + error);
            status = 1;
        } else if (options.script) {
            status = RunScript(chat, options, printer);
        } else {
            status = Interactive(chat, options, printer, editor.get());
        }
        chat.Shutdown();
        printer.End();
        if (options.script && status == 0) status = CheckRecording(chat, printer);
    }
    std::fclose(out);
    return status;
}
