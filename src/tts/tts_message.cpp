/*
 * Converts between TTSMessage records and the byte frames on the wire, and renders messages as
 * text for the log. EncodeMessage appends fields in wire order, and DecodeMessage walks the same
 * kind of layout through Reader, whose offset moves on with each successful read. Which optional
 * fields are present depends on the message type, the flags and the event number, so each field
 * decoded decides where the next one is looked for. ClientEvent fills a record ready for
 * EncodeMessage. The functions share no state.
 */
#include "tts/tts_message.h"

#include "util/json.h"
#include "util/logger.h"
#include "util/peer_text.h"

#include <string_view>

namespace talven {
namespace {

// Shifting makes the byte order independent of the host: 0x01020304 is appended as 01 02 03 04.
void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Reads big-endian fields without ever running past the end.
class Reader {
  public:
    explicit Reader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    void Seek(std::size_t offset) { offset_ = offset; }
    bool Fits(std::size_t n) const {
        // The first test keeps the unsigned subtraction from wrapping: with 10 bytes and an offset
        // of 60, size minus offset would be huge and every read would seem to fit.
        return offset_ <= bytes_.size() && bytes_.size() - offset_ >= n;
    }
    bool U32(std::uint32_t& out) {
        // A failed read changes neither the output nor the offset, so callers keep their defaults.
        if (!Fits(4)) return false;
        out = static_cast<std::uint32_t>(bytes_[offset_]) << 24 |
              static_cast<std::uint32_t>(bytes_[offset_ + 1]) << 16 |
              static_cast<std::uint32_t>(bytes_[offset_ + 2]) << 8 | bytes_[offset_ + 3];
        offset_ += 4;
        return true;
    }
    // A length-prefixed block; empty when the length is 0 or the bytes do not fit, in which case
    // the offset stays just after the length.
    template <typename Out>
    void Block(Out& out) {
        std::uint32_t length = 0;
        if (!U32(length) || length == 0 || !Fits(length)) return;
        out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(offset_),
                   bytes_.begin() + static_cast<std::ptrdiff_t>(offset_ + length));
        offset_ += length;
    }

  private:
    // Held by reference, so the byte vector must outlive the reader.
    const std::vector<std::uint8_t>& bytes_;
    std::size_t offset_ = 0;
};

// An error response is not listed: its first field after the header is an error code instead.
bool CarriesSequence(std::uint8_t type) {
    return type == kFullClientRequest || type == kAudioOnlyRequest || type == kFullServerResponse ||
           type == kAudioOnlyResponse || type == kFrontEndResponse;
}

bool IsConnectionEvent(std::int32_t event) {
    return event == 50 || event == 51 || event == 52;
}

}  // namespace

std::vector<std::uint8_t> EncodeMessage(const TTSMessage& m) {
    std::vector<std::uint8_t> out;
    // 16 covers the header, the event and the two length prefixes, 4 bytes each.
    out.reserve(16 + m.session_id.size() + m.payload.size());
    // Two 4-bit fields share each byte, high half first: version 1 and header size 1 give 0x11.
    // The masks keep an oversized value out of its neighbour's half.
    out.push_back(static_cast<std::uint8_t>((m.version & 0x0F) << 4 | (m.header_size & 0x0F)));
    out.push_back(static_cast<std::uint8_t>((m.message_type & 0x0F) << 4 | (m.flags & 0x0F)));
    out.push_back(
        static_cast<std::uint8_t>((m.serialization & 0x0F) << 4 | (m.compression & 0x0F)));
    out.push_back(0);
    // Flags are compared as a whole value, not as bits, so an event and a sequence number never
    // occur in the same frame.
    if (m.flags == kFlagWithEvent) {
        PutU32(out, static_cast<std::uint32_t>(m.event));
        // For these four events the payload length follows the event directly; for others the id's
        // length is written even when the id is empty.
        if (m.event != kStartConnection && m.event != kFinishConnection && m.event != 50 &&
            m.event != 51) {
            PutU32(out, static_cast<std::uint32_t>(m.session_id.size()));
            out.insert(out.end(), m.session_id.begin(), m.session_id.end());
        }
    }
    if (m.flags == 1 || m.flags == 3) PutU32(out, static_cast<std::uint32_t>(m.sequence));
    if (m.message_type == kErrorResponse) PutU32(out, m.error_code);
    PutU32(out, static_cast<std::uint32_t>(m.payload.size()));
    out.insert(out.end(), m.payload.begin(), m.payload.end());
    return out;
}

TTSMessage DecodeMessage(const std::vector<std::uint8_t>& bytes) {
    TTSMessage m;
    if (bytes.size() < 4) {
        Log(LogLevel::ERROR, "数据太短，无法解析消息头");
        return m;
    }
    m.version = bytes[0] >> 4;
    m.header_size = bytes[0] & 0x0F;
    m.message_type = bytes[1] >> 4;
    m.flags = bytes[1] & 0x0F;
    m.serialization = bytes[2] >> 4;
    m.compression = bytes[2] & 0x0F;

    Reader reader(bytes);
    // The header size counts 4-byte words, so 1 starts the fields at offset 4. A size of 15 seeks
    // to 60, and in a shorter frame the reads then fail and leave the defaults.
    reader.Seek(4u * m.header_size);
    std::uint32_t value = 0;
    if (CarriesSequence(m.message_type) && (m.flags == 1 || m.flags == 3)) {
        if (reader.U32(value)) m.sequence = static_cast<std::int32_t>(value);
    } else if (m.message_type == kErrorResponse) {
        if (reader.U32(value)) m.error_code = value;
    }
    if (m.flags == kFlagWithEvent) {
        if (reader.U32(value)) m.event = static_cast<std::int32_t>(value);
        if (IsConnectionEvent(m.event)) {
            reader.Block(m.connect_id);
        } else if (m.event != kStartConnection && m.event != kFinishConnection) {
            reader.Block(m.session_id);
        }
    }
    reader.Block(m.payload);
    return m;
}

std::string DescribeMessage(const TTSMessage& m) {
    std::string text =
        "MsgType: " + std::to_string(m.message_type) + ", EventType: " + std::to_string(m.event);
    if (m.message_type == kAudioOnlyRequest || m.message_type == kAudioOnlyResponse) {
        return text + ", PayloadSize: " + std::to_string(m.payload.size());
    }
    if (m.message_type == kErrorResponse) text += ", ErrorCode: " + std::to_string(m.error_code);
    if (!m.payload.empty()) {
        const std::string_view payload(reinterpret_cast<const char*>(m.payload.data()),
                                       m.payload.size());
        text += ", Payload: " + PeerTextForLog(payload);
    }
    return text;
}

std::string DescribeStatus(const std::vector<std::uint8_t>& payload) {
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    Json::Value json;
    // Only a small answer is parsed; a big one is logged as text, capped.
    if (text.size() <= kMaxStatusPayloadBytes && ParseJson(text, json) && json.isObject()) {
        // A missing key yields a null value, and a code sent as a string is not integral either;
        // both print "-".
        const Json::Value& code = json["status_code"];
        return "status_code=" + (code.isIntegral() ? std::to_string(code.asInt64()) : "-") +
               ", message=" + PeerTextForLog(JsonText(json["message"]));
    }
    return "status_code=-, message=" + PeerTextForLog(text);
}

// The other header fields keep their defaults. Event 100 with id "ab" and "{}" encodes to 20
// bytes: 11 14 10 00, the event, length 2, the id, length 2, the payload.
TTSMessage ClientEvent(std::int32_t event, std::string session_id, const std::string& json) {
    TTSMessage m;
    m.message_type = kFullClientRequest;
    m.flags = kFlagWithEvent;
    m.event = event;
    m.session_id = std::move(session_id);
    m.payload.assign(json.begin(), json.end());
    return m;
}

}  // namespace talven
