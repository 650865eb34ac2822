// The line the user is typing on a terminal, kept by a line editor so that whatever is printed
// meanwhile goes above it and leaves it whole. Built where a line editor is available (GNU
// readline on Linux); elsewhere MakeLineEditor returns null and input is read line by line as
// it comes (line_reader.h).
//
// Threads: the main thread only, and never from inside Read (the editor calls nothing of ours
// while it handles a key, so printing around it cannot interleave with its own drawing).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace talven_chat {

class LineEditor {
  public:
    virtual ~LineEditor() = default;

    // Takes over the terminal (standard input, output to `out`) and shows the prompt.
    virtual void Start() = 0;
    // Gives the terminal back as it was; the line being typed is dropped. Idempotent.
    virtual void Stop() = 0;
    // The prompt from now on; redrawn at once when shown.
    virtual void SetPrompt(const std::string& prompt) = 0;
    // Takes the prompt and the line being typed off the screen, leaving the cursor at the start
    // of the (now empty) screen line where the prompt was; the line itself is kept.
    virtual void Hide() = 0;
    // Shows the prompt and the line again, starting at the cursor, which must be at the start
    // of a screen line.
    virtual void Show() = 0;
    // The user has typed something not yet submitted.
    virtual bool HasText() const = 0;
    // Ctrl+C was pressed (or the terminal hung up, or SIGTERM came) since Start: the user
    // leaves. Checked by the caller between waits; the editor has left the terminal as it found
    // it by the time the process goes.
    virtual bool Interrupted() const = 0;
    // The terminal may have been resized since: the line is laid out again in its new width.
    // Called by the caller between waits; printing around the editor does it too.
    virtual void FollowResize() = 0;
    // Standard input is ready: takes what it has. Submitted lines are appended to `lines`;
    // false once input has ended.
    virtual bool Read(std::vector<std::string>& lines) = 0;
};

// The terminal's line editor writing to `out`, or null when this build has none.
std::unique_ptr<LineEditor> MakeLineEditor(std::FILE* out);

}  // namespace talven_chat
