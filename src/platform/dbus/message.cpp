#include "platform/dbus/message.h"

#include <bit>
#include <cstring>
#include <string_view>

namespace talven::platform::dbus {
namespace {

// Header field codes.
constexpr std::uint8_t kFieldPath = 1;
constexpr std::uint8_t kFieldInterface = 2;
constexpr std::uint8_t kFieldMember = 3;
constexpr std::uint8_t kFieldErrorName = 4;
constexpr std::uint8_t kFieldReplySerial = 5;
constexpr std::uint8_t kFieldDestination = 6;
constexpr std::uint8_t kFieldSignature = 8;

constexpr std::uint8_t kProtocolVersion = 1;
// Containers nest at most this deep, as the bus itself allows.
constexpr int kMaxNesting = 64;

std::size_t AlignUp(std::size_t offset, std::size_t alignment) {
    return (offset + alignment - 1) / alignment * alignment;
}

// Writes little-endian, aligned from the start of its buffer.
class Writer {
  public:
    void Align(std::size_t alignment) { bytes_.resize(AlignUp(bytes_.size(), alignment), 0); }
    void U8(std::uint8_t value) { bytes_.push_back(value); }
    void U32(std::uint32_t value) {
        Align(4);
        for (int shift = 0; shift < 32; shift += 8) bytes_.push_back(value >> shift & 0xFF);
    }
    void U64(std::uint64_t value) {
        Align(8);
        for (int shift = 0; shift < 64; shift += 8) bytes_.push_back(value >> shift & 0xFF);
    }
    void String(std::string_view text) {
        U32(static_cast<std::uint32_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
    }
    void Signature(std::string_view text) {
        U8(static_cast<std::uint8_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
    }
    // Stores `value` at `offset`, which an earlier U32 reserved.
    void PatchU32(std::size_t offset, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes_[offset + i] = value >> (8 * i) & 0xFF;
    }
    std::size_t size() const { return bytes_.size(); }
    std::vector<std::uint8_t>& bytes() { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

void StringField(Writer& out, std::uint8_t code, char type, std::string_view value) {
    out.Align(8);
    out.U8(code);
    out.Signature(std::string_view(&type, 1));
    out.String(value);
}

// Reads in the message's byte order. Offsets count from the start of the message, which is what
// alignment is relative to.
class Reader {
  public:
    Reader(std::span<const std::uint8_t> bytes, bool big_endian, std::size_t offset = 0)
        : bytes_(bytes), big_endian_(big_endian), offset_(offset) {}

    std::size_t offset() const { return offset_; }
    bool AtEnd() const { return offset_ == bytes_.size(); }

    bool Align(std::size_t alignment) {
        const std::size_t aligned = AlignUp(offset_, alignment);
        if (aligned > bytes_.size()) return false;
        offset_ = aligned;
        return true;
    }
    bool Skip(std::size_t count) {
        if (count > bytes_.size() - offset_) return false;
        offset_ += count;
        return true;
    }
    bool U8(std::uint8_t* value) {
        if (offset_ >= bytes_.size()) return false;
        *value = bytes_[offset_++];
        return true;
    }
    template <typename T>
    bool Unsigned(T* value) {
        if (!Align(sizeof(T)) || bytes_.size() - offset_ < sizeof(T)) return false;
        T result = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            const std::size_t index = big_endian_ ? i : sizeof(T) - 1 - i;
            result = static_cast<T>(result << 8 | bytes_[offset_ + index]);
        }
        offset_ += sizeof(T);
        *value = result;
        return true;
    }
    // 's' and 'o': a 32-bit length, the bytes and a NUL.
    bool String(std::string* text) {
        std::uint32_t length = 0;
        if (!Unsigned(&length)) return false;
        return Text(length, text);
    }
    // 'g': an 8-bit length, the bytes and a NUL.
    bool Signature(std::string* text) {
        std::uint8_t length = 0;
        return U8(&length) && Text(length, text);
    }

    // Steps over one value of the single complete type `type`.
    bool SkipValue(std::string_view type, int depth) {
        if (type.empty() || depth > kMaxNesting) return false;
        switch (type[0]) {
            case 'y':
                return Skip(1);
            case 'n':
            case 'q':
                return Align(2) && Skip(2);
            case 'b':
            case 'i':
            case 'u':
            case 'h':
                return Align(4) && Skip(4);
            case 'x':
            case 't':
            case 'd':
                return Align(8) && Skip(8);
            case 's':
            case 'o': {
                std::string ignored;
                return String(&ignored);
            }
            case 'g': {
                std::string ignored;
                return Signature(&ignored);
            }
            case 'v': {
                std::string inner;
                return Signature(&inner) &&
                       CompleteTypeLength(inner, 0, depth + 1) == inner.size() &&
                       SkipValue(inner, depth + 1);
            }
            case 'a': {
                std::uint32_t length = 0;
                if (!Unsigned(&length) || type.size() < 2) return false;
                return Align(Alignment(type[1])) && Skip(length);
            }
            case '(':
            case '{': {
                if (!Align(8)) return false;
                std::size_t position = 1;
                while (position < type.size() - 1) {
                    const std::size_t length = CompleteTypeLength(type, position, depth + 1);
                    if (length == 0 || !SkipValue(type.substr(position, length), depth + 1)) {
                        return false;
                    }
                    position += length;
                }
                return true;
            }
            default:
                return false;
        }
    }

    // The length of the single complete type that starts at `position` of `signature`; 0 when
    // none does.
    static std::size_t CompleteTypeLength(std::string_view signature, std::size_t position,
                                          int depth) {
        if (position >= signature.size() || depth > kMaxNesting) return 0;
        const char code = signature[position];
        if (std::string_view("ynqbiuxtdhsogv").find(code) != std::string_view::npos) return 1;
        if (code == 'a') {
            const std::size_t element = CompleteTypeLength(signature, position + 1, depth + 1);
            return element == 0 ? 0 : element + 1;
        }
        if (code == '(' || code == '{') {
            const char close = code == '(' ? ')' : '}';
            std::size_t cursor = position + 1;
            while (cursor < signature.size() && signature[cursor] != close) {
                const std::size_t member = CompleteTypeLength(signature, cursor, depth + 1);
                if (member == 0) return 0;
                cursor += member;
            }
            if (cursor >= signature.size() || cursor == position + 1) return 0;
            return cursor + 1 - position;
        }
        return 0;
    }

  private:
    bool Text(std::size_t length, std::string* text) {
        if (bytes_.size() - offset_ <= length || bytes_[offset_ + length] != 0) return false;
        text->assign(reinterpret_cast<const char*>(bytes_.data() + offset_), length);
        offset_ += length + 1;
        return true;
    }
    static std::size_t Alignment(char code) {
        switch (code) {
            case 'n':
            case 'q':
                return 2;
            case 'b':
            case 'i':
            case 'u':
            case 'h':
            case 's':
            case 'o':
            case 'a':
                return 4;
            case 'x':
            case 't':
            case 'd':
            case '(':
            case '{':
                return 8;
            default:
                return 1;
        }
    }

    std::span<const std::uint8_t> bytes_;
    bool big_endian_;
    std::size_t offset_;
};

bool Fail(std::string* error, const char* reason) {
    *error = reason;
    return false;
}

// Reads one header field into `message`; fields this client has no use for are stepped over.
bool ReadHeaderField(Reader& in, Message* message, std::string* error) {
    std::uint8_t code = 0;
    std::string type;
    if (!in.Align(8) || !in.U8(&code) || !in.Signature(&type)) {
        return Fail(error, "truncated header field");
    }
    if (Reader::CompleteTypeLength(type, 0, 0) != type.size() || type.empty()) {
        return Fail(error, "bad header field signature");
    }
    switch (code) {
        case kFieldErrorName:
            if (type != "s" || !in.String(&message->error_name)) {
                return Fail(error, "bad error name field");
            }
            return true;
        case kFieldReplySerial: {
            std::uint32_t serial = 0;
            if (type != "u" || !in.Unsigned(&serial)) return Fail(error, "bad reply serial field");
            message->reply_serial = serial;
            return true;
        }
        case kFieldSignature:
            if (type != "g" || !in.Signature(&message->signature)) {
                return Fail(error, "bad signature field");
            }
            return true;
        default:
            if (!in.SkipValue(type, 0)) return Fail(error, "bad header field value");
            return true;
    }
}

// One integer of `Wire`'s width, taken as a `Value` (the same width, signed or not).
template <typename Wire, typename Value>
std::optional<std::int64_t> ReadInteger(Reader& in) {
    Wire value = 0;
    if (!in.Unsigned(&value)) return std::nullopt;
    return std::bit_cast<Value>(value);
}

}  // namespace

std::vector<std::uint8_t> EncodeMethodCall(const MethodCall& call, std::uint32_t serial) {
    Writer body;
    std::string signature;
    for (const Argument& argument : call.arguments) {
        if (const auto* value = std::get_if<std::uint32_t>(&argument)) {
            signature += 'u';
            body.U32(*value);
        } else if (const auto* value = std::get_if<std::int32_t>(&argument)) {
            signature += 'i';
            body.U32(static_cast<std::uint32_t>(*value));
        } else if (const auto* value = std::get_if<std::uint64_t>(&argument)) {
            signature += 't';
            body.U64(*value);
        } else {
            signature += 's';
            body.String(std::get<std::string>(argument));
        }
    }

    Writer out;
    out.U8('l');
    out.U8(static_cast<std::uint8_t>(MessageType::kMethodCall));
    out.U8(0);  // flags: a reply is wanted
    out.U8(kProtocolVersion);
    out.U32(static_cast<std::uint32_t>(body.size()));
    out.U32(serial);
    const std::size_t fields_length_at = out.size();
    out.U32(0);
    const std::size_t fields_start = AlignUp(out.size(), 8);
    StringField(out, kFieldPath, 'o', call.path);
    if (!call.interface.empty()) StringField(out, kFieldInterface, 's', call.interface);
    StringField(out, kFieldMember, 's', call.member);
    if (!call.destination.empty()) StringField(out, kFieldDestination, 's', call.destination);
    if (!signature.empty()) {
        out.Align(8);
        out.U8(kFieldSignature);
        out.Signature("g");
        out.Signature(signature);
    }
    out.PatchU32(fields_length_at, static_cast<std::uint32_t>(out.size() - fields_start));
    out.Align(8);
    std::vector<std::uint8_t> bytes = std::move(out.bytes());
    bytes.insert(bytes.end(), body.bytes().begin(), body.bytes().end());
    return bytes;
}

std::optional<std::size_t> MessageLength(std::span<const std::uint8_t> fixed_header,
                                         std::string* error) {
    if (fixed_header.size() < kFixedHeaderSize) {
        *error = "short header";
        return std::nullopt;
    }
    const std::uint8_t order = fixed_header[0];
    if (order != 'l' && order != 'B') {
        *error = "bad byte order mark";
        return std::nullopt;
    }
    if (fixed_header[3] != kProtocolVersion) {
        *error = "unknown protocol version";
        return std::nullopt;
    }
    Reader in(fixed_header.first(kFixedHeaderSize), order == 'B', 4);
    std::uint32_t body_length = 0;
    std::uint32_t serial = 0;
    std::uint32_t fields_length = 0;
    in.Unsigned(&body_length);
    in.Unsigned(&serial);
    in.Unsigned(&fields_length);
    // Each part on its own first, so that the sum below cannot wrap.
    if (body_length > kMaxMessageSize || fields_length > kMaxMessageSize) {
        *error = "message too large";
        return std::nullopt;
    }
    const std::size_t length = AlignUp(kFixedHeaderSize + fields_length, 8) + body_length;
    if (length > kMaxMessageSize) {
        *error = "message too large";
        return std::nullopt;
    }
    return length;
}

std::optional<Message> DecodeMessage(std::span<const std::uint8_t> bytes, std::string* error) {
    const std::optional<std::size_t> length = MessageLength(bytes, error);
    if (!length) return std::nullopt;
    if (*length != bytes.size()) {
        *error = "length does not match the header";
        return std::nullopt;
    }
    Message message;
    message.big_endian = bytes[0] == 'B';
    const std::uint8_t type = bytes[1];
    if (type < 1 || type > 4) {
        *error = "unknown message type";
        return std::nullopt;
    }
    message.type = static_cast<MessageType>(type);

    Reader fixed(bytes.first(kFixedHeaderSize), message.big_endian, 4);
    std::uint32_t body_length = 0;
    std::uint32_t fields_length = 0;
    fixed.Unsigned(&body_length);
    fixed.Unsigned(&message.serial);
    fixed.Unsigned(&fields_length);
    if (message.serial == 0) {
        *error = "serial 0";
        return std::nullopt;
    }

    const std::size_t fields_end = kFixedHeaderSize + fields_length;
    Reader fields(bytes.first(fields_end), message.big_endian, kFixedHeaderSize);
    while (!fields.AtEnd()) {
        if (!ReadHeaderField(fields, &message, error)) return std::nullopt;
    }
    if ((message.type == MessageType::kMethodReturn || message.type == MessageType::kError) &&
        !message.reply_serial) {
        *error = "reply without a reply serial";
        return std::nullopt;
    }
    if (message.type == MessageType::kError && message.error_name.empty()) {
        *error = "error without a name";
        return std::nullopt;
    }
    const auto body = bytes.subspan(bytes.size() - body_length);
    message.body.assign(body.begin(), body.end());
    return message;
}

std::optional<std::int64_t> VariantInteger(const Message& message) {
    if (message.signature != "v") return std::nullopt;
    Reader in(message.body, message.big_endian);
    std::string type;
    if (!in.Signature(&type) || type.size() != 1) return std::nullopt;
    switch (type[0]) {
        case 'y':
            return ReadInteger<std::uint8_t, std::uint8_t>(in);
        case 'n':
            return ReadInteger<std::uint16_t, std::int16_t>(in);
        case 'q':
            return ReadInteger<std::uint16_t, std::uint16_t>(in);
        case 'i':
            return ReadInteger<std::uint32_t, std::int32_t>(in);
        case 'u':
            return ReadInteger<std::uint32_t, std::uint32_t>(in);
        case 'x':
            return ReadInteger<std::uint64_t, std::int64_t>(in);
        case 't': {
            const std::optional<std::int64_t> value = ReadInteger<std::uint64_t, std::int64_t>(in);
            // Above the range of the result: reinterpreted, it would read negative.
            if (value && *value < 0) return std::nullopt;
            return value;
        }
        default:
            return std::nullopt;
    }
}

std::string ErrorText(const Message& message) {
    if (message.signature.empty() || message.signature[0] != 's') return {};
    Reader in(message.body, message.big_endian);
    std::string text;
    if (!in.String(&text)) return {};
    return text;
}

}  // namespace talven::platform::dbus
