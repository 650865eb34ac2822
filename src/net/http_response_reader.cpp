#include "net/http_response_reader.h"

#include <algorithm>
#include <cctype>

namespace talven::http_util {
namespace {

// Heads and chunk-size lines longer than this are no answer we can use.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

bool ParseUnsigned(std::string_view text, int base, uint64_t& value) {
    if (text.empty() || text.size() > 16) return false;
    value = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0 || digit >= base) return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    return true;
}

}  // namespace

HttpResponseReader::HttpResponseReader(std::size_t max_body_bytes)
    : max_body_bytes_(max_body_bytes) {}

void HttpResponseReader::OnHead(std::string_view head) {
    // "HTTP/1.1 200 OK"
    const std::size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string_view status_line = head.substr(0, line_end);
    uint64_t code = 0;
    const std::size_t space = status_line.find(' ');
    if (status_line.rfind("HTTP/", 0) != 0 || space == std::string_view::npos ||
        !ParseUnsigned(status_line.substr(space + 1, 3), 10, code) || code < 100 || code > 999) {
        state_ = State::kMalformed;
        return;
    }
    if (code < 200 && code != 101) return;  // interim: the next head follows
    status_ = static_cast<int64_t>(code);
    bool chunked = false;
    bool has_length = false;
    uint64_t length = 0;
    std::size_t cursor = line_end;
    while (cursor < head.size()) {
        cursor += 2;  // CR LF
        const std::size_t end = std::min(head.find("\r\n", cursor), head.size());
        const std::string_view line = head.substr(cursor, end - cursor);
        cursor = end;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = Lower(Trim(line.substr(0, colon)));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (name == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) {
            chunked = true;
        } else if (name == "content-length") {
            if (!ParseUnsigned(value, 10, length)) {
                state_ = State::kMalformed;
                return;
            }
            has_length = true;
        }
    }
    if (code == 204 || code == 304) {
        state_ = State::kDone;  // never a body, whatever the headers say
    } else if (chunked) {
        state_ = State::kChunkSize;
    } else if (has_length) {
        left_ = length;
        state_ = length == 0 ? State::kDone : State::kLength;
    } else {
        state_ = State::kUntilClose;
    }
}

bool HttpResponseReader::TakeBody(std::string_view bytes, std::string& body) {
    if (bytes.size() > max_body_bytes_ || body.size() > max_body_bytes_ - bytes.size()) {
        too_large_ = true;
        state_ = State::kMalformed;
        return false;
    }
    body.append(bytes);
    return true;
}

void HttpResponseReader::Feed(std::string_view bytes, std::string& body) {
    while (!bytes.empty()) {
        switch (state_) {
            case State::kHead:
            case State::kChunkSize:
            case State::kChunkEnd:
            case State::kTrailer: {
                const std::string_view delimiter = state_ == State::kHead ? "\r\n\r\n" : "\r\n";
                const std::size_t before = pending_.size();
                pending_.append(bytes);
                const std::size_t found = pending_.find(delimiter);
                if (found == std::string::npos) {
                    if (pending_.size() > kMaxHeadBytes) state_ = State::kMalformed;
                    return;
                }
                const std::string line = pending_.substr(0, found);
                bytes.remove_prefix(found + delimiter.size() - before);
                pending_.clear();
                if (state_ == State::kHead) {
                    OnHead(line);
                } else if (state_ == State::kChunkEnd) {
                    state_ = line.empty() ? State::kChunkSize : State::kMalformed;
                } else if (state_ == State::kTrailer) {
                    if (line.empty()) state_ = State::kDone;
                } else {
                    uint64_t size = 0;
                    const std::string_view digits = Trim(
                        std::string_view(line).substr(0, std::min(line.find(';'), line.size())));
                    if (!ParseUnsigned(digits, 16, size)) {
                        state_ = State::kMalformed;
                    } else if (size == 0) {
                        state_ = State::kTrailer;
                    } else {
                        left_ = size;
                        state_ = State::kChunkData;
                    }
                }
                break;
            }
            case State::kLength:
            case State::kChunkData: {
                const std::size_t take =
                    static_cast<std::size_t>(std::min<uint64_t>(left_, bytes.size()));
                if (!TakeBody(bytes.substr(0, take), body)) return;
                bytes.remove_prefix(take);
                left_ -= take;
                if (left_ == 0) state_ = state_ == State::kLength ? State::kDone : State::kChunkEnd;
                break;
            }
            case State::kUntilClose:
                TakeBody(bytes, body);
                return;
            case State::kDone:
            case State::kMalformed:
                return;  // what follows belongs to no answer of ours
        }
    }
}

}  // namespace talven::http_util
