// Input that is not a terminal (a pipe, a file, the Windows console): split into lines as it
// arrives. A line longer than the limit is not kept: only its length is, so memory stays bounded
// whatever comes in.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace talven_chat {

// Longest line talven-chat takes, in bytes (what a Linux terminal passes in one line).
inline constexpr std::size_t kMaxLineBytes = 4095;

// A submitted line, or the length of one that was too long to keep.
struct InputLine {
    std::string text;
    std::size_t too_long_bytes = 0;  // non-zero: `text` is empty, the line had this many bytes
};

// A whole line as submitted (by the line editor), checked against the limit.
InputLine CheckedLine(std::string text);

class LineReader {
  public:
    // Appends `data` (the next bytes of input) and moves the complete lines to `lines`.
    void Add(const std::string& data, std::vector<InputLine>& lines);
    // Input ended: a last line without its end of line.
    void Finish(std::vector<InputLine>& lines);

  private:
    void Complete(std::vector<InputLine>& lines);
    std::string pending_;
    std::size_t dropped_ = 0;  // bytes of the current line beyond what was kept
};

// What is said for a line over the limit.
std::string TooLongMessage(std::size_t bytes);

}  // namespace talven_chat
