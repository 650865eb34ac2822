#include "util/peer_text.h"

#include "util/text.h"

#include <algorithm>
#include <cstdio>

namespace talven {
namespace {

constexpr std::string_view kRedacted = "\"***\"";

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Appends escaped text to a line that must not grow past kPeerTextLogCap; false once it is full.
class CappedLine {
  public:
    bool full() const { return full_; }
    std::string& text() { return out_; }

    void Append(std::string_view text) {
        for (std::size_t pos = 0; pos < text.size() && !full_;) {
            const auto byte = static_cast<unsigned char>(text[pos]);
            if (byte < 0x20 || byte == 0x7F) {
                AppendControl(byte);
                ++pos;
                continue;
            }
            std::size_t bad = 0;
            const std::size_t length = Utf8SequenceAt(text, pos, &bad);
            if (length == 0) {
                for (std::size_t i = 0; i < bad && !full_; ++i) {
                    AppendHex(static_cast<unsigned char>(text[pos + i]));
                }
                pos += bad;
                continue;
            }
            Put(text.substr(pos, length));
            pos += length;
        }
    }

  private:
    void AppendControl(unsigned char byte) {
        switch (byte) {
            case '\n':
                Put("\\n");
                break;
            case '\r':
                Put("\\r");
                break;
            case '\t':
                Put("\\t");
                break;
            default:
                AppendHex(byte);
        }
    }
    void AppendHex(unsigned char byte) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        Put(escaped);
    }
    // A piece goes in whole or not at all, so a character or an escape is never split.
    void Put(std::string_view piece) {
        if (out_.size() + piece.size() > kPeerTextLogCap) {
            full_ = true;
            return;
        }
        out_.append(piece);
    }

    std::string out_;
    bool full_ = false;
};

// End of the JSON-like string that starts with the quote at `pos`: one past its closing quote,
// or the end of the text when it has none.
std::size_t StringEnd(std::string_view text, std::size_t pos) {
    std::size_t i = pos + 1;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    return std::min(i + 1, text.size());
}

// End of the value that starts at `pos`: a string, a bracketed object or array (strings inside
// it skipped), or a scalar running to the next ',', '}' or ']'.
std::size_t ValueEnd(std::string_view text, std::size_t pos) {
    if (text[pos] == '"') return StringEnd(text, pos);
    if (text[pos] == '{' || text[pos] == '[') {
        int depth = 0;
        std::size_t i = pos;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                i = StringEnd(text, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return text.size();
    }
    std::size_t i = pos;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
    return i;
}

}  // namespace

bool IsSecretKey(std::string_view key) {
    std::string folded;
    folded.reserve(key.size());
    for (const char c : key) {
        if (c == '-' || c == '_') continue;
        folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    for (const std::string_view word : {"token", "secret", "password", "cookie", "authorization",
                                        "appkey", "accesskey", "apikey"}) {
        if (folded.find(word) != std::string::npos) return true;
    }
    return false;
}

// A single pass over the text, never parsing it: a message that is not JSON, or is cut off, is
// redacted all the same, and a huge one costs no tree.
std::string PeerTextForLog(std::string_view text, std::size_t total_bytes) {
    CappedLine line;
    std::size_t pos = 0;
    while (pos < text.size() && !line.full()) {
        if (text[pos] != '"') {
            const std::size_t next = std::min(text.find('"', pos), text.size());
            line.Append(text.substr(pos, next - pos));
            pos = next;
            continue;
        }
        const std::size_t end = StringEnd(text, pos);
        std::size_t colon = end;
        while (colon < text.size() && IsBlank(text[colon])) ++colon;
        const bool is_key = colon < text.size() && text[colon] == ':';
        // A key is always a closed string: `end` is one past its closing quote.
        if (!is_key || !IsSecretKey(text.substr(pos + 1, end - pos - 2))) {
            line.Append(text.substr(pos, end - pos));
            pos = end;
            continue;
        }
        std::size_t value = colon + 1;
        while (value < text.size() && IsBlank(text[value])) ++value;
        line.Append(text.substr(pos, value - pos));
        if (value < text.size()) {
            line.Append(kRedacted);
            value = ValueEnd(text, value);
        }
        pos = value;
    }
    std::string out = std::move(line.text());
    const std::size_t total = std::max(total_bytes, text.size());
    if (line.full() || pos < text.size() || total > text.size()) {
        out += "…(" + std::to_string(total) + " bytes)";
    }
    return out;
}

std::string JsonTextForLog(std::string_view json) {
    if (!json.empty() && json.back() == '\n') json.remove_suffix(1);
    return PeerTextForLog(json);
}

}  // namespace talven
