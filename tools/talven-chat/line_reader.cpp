/*
 * Cuts incoming bytes into lines, whatever the size of the chunks. An unfinished line waits in
 * pending_ until a later Add brings its end or Finish closes it, while dropped_ counts the bytes
 * not kept.
 */
#include "line_reader.h"

#include <algorithm>

namespace talven_chat {

void LineReader::Add(const std::string& data, std::vector<InputLine>& lines) {
    std::size_t begin = 0;
    while (begin < data.size()) {
        const std::size_t eol = data.find('\n', begin);
        const std::size_t end = eol == std::string::npos ? data.size() : eol;
        // A 5000-byte line keeps 4096 bytes and drops 904, reported as 5000.
        const std::size_t room =
            pending_.size() > kMaxLineBytes ? 0 : kMaxLineBytes + 1 - pending_.size();
        // One byte over the limit is kept, which is enough to know the line is too long.
        const std::size_t take = std::min(end - begin, room);
        pending_.append(data, begin, take);
        dropped_ += end - begin - take;
        if (eol == std::string::npos) return;
        Complete(lines);
        begin = eol + 1;
    }
}

void LineReader::Finish(std::vector<InputLine>& lines) {
    // Input ending in a newline leaves both empty, so no extra blank line appears.
    if (!pending_.empty() || dropped_ != 0) Complete(lines);
}

void LineReader::Complete(std::vector<InputLine>& lines) {
    // With bytes dropped, the last kept one is not the line's end. A 4095-byte line plus '\r'
    // still fits.
    if (dropped_ == 0 && !pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    const std::size_t bytes = pending_.size() + dropped_;
    lines.push_back(dropped_ != 0 ? InputLine{"", bytes} : CheckedLine(std::move(pending_)));
    pending_.clear();
    dropped_ = 0;
}

InputLine CheckedLine(std::string text) {
    if (text.size() > kMaxLineBytes) return {"", text.size()};
    return {std::move(text), 0};
}

std::string TooLongMessage(std::size_t bytes) {
    return "  ! that line is " + std::to_string(bytes) + " bytes, over the limit of " +
           std::to_string(kMaxLineBytes) + ": nothing was sent";
}

}  // namespace talven_chat
