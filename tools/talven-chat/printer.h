// What the user sees: transcript lines, the answer being streamed as its pieces arrive, and on
// a terminal with a line editor the status in the prompt below them. Nothing printed here ever
// takes away the line the user is typing: the editor puts it back below what was printed.
//
// An answer is written on one screen line as it streams, with the prompt off the screen. When
// something else must be shown meanwhile (a notice, or the user starts typing), that line ends
// where it is and the answer goes on later on a new line that starts with kAnswerGoesOn. While
// the user has typed something, pieces are held and shown a sentence at a time, so that the line
// being typed is not redrawn for every word.
//
// Threads: the main thread only.
#pragma once

#include <cstdio>
#include <string>

namespace talven_chat {

class LineEditor;

inline constexpr char kAnswerLead[] = "assistant> ";
inline constexpr char kAnswerGoesOn[] = "assistant> ... ";

class Printer {
  public:
    // `editor` null: plain output, lines as they come (a pipe, a file, a build without one).
    Printer(std::FILE* out, LineEditor* editor) : out_(out), editor_(editor) {}
    Printer(const Printer&) = delete;
    Printer& operator=(const Printer&) = delete;

    void Line(const std::string& text);
    // Shown in the prompt when there is one, ignored otherwise.
    void Status(const std::string& text);
    // The next piece of the answer being given; the first one begins it.
    void AnswerPiece(const std::string& text);
    // The answer is over; `tail` ("[interrupted]", ...) follows it after a space, or stands
    // alone when there was no answer.
    void EndAnswer(const std::string& tail = "");
    // A key is about to reach the editor: the answer's line ends, and the prompt comes back.
    void BeforeInput();
    // Stops the editor: what follows is plain output.
    void End();

  private:
    void Write(const std::string& text);
    void CloseAnswerLine();
    void ShowHeld();
    std::FILE* out_;
    LineEditor* editor_;
    bool answer_open_ = false;    // an answer has begun and not ended
    bool answer_inline_ = false;  // the cursor stands at the end of the answer's text
    std::string held_;            // pieces not shown yet, while the user types
};

}  // namespace talven_chat
