/*
 * Checks the decoding and encoding of D-Bus messages, the reading of an integer out of a variant,
 * and the search for socket paths in a bus address. Much of it rests on one handwritten reply of
 * 40 bytes: it is decoded as it stands, damaged in one place, or given an extra header field.
 * Those edits use fixed offsets, so the layout must not shift: the fixed header is at 0 to 15, the
 * fields from 16, their padding at 31 and the body from 32. A refused message must also give the
 * expected reason.
 */
#include "platform/dbus/message.h"
#include "platform/dbus/system_bus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace talven::platform::dbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A method return for call 3, serial 7, whose body is the variant int32 20, as the bus daemon
// sends a property value: little-endian, and the same in big-endian.
const Bytes kLittleEndianReply = {
    'l', 2,   0,   1, 8,  0,   0, 0, 7, 0, 0, 0, 15, 0, 0, 0,  // fixed header; 15 bytes of fields
    5,   1,   'u', 0, 3,  0,   0, 0,                           // REPLY_SERIAL 3
    8,   1,   'g', 0, 1,  'v', 0, 0,                           // SIGNATURE "v", then padding
    1,   'i', 0,   0, 20, 0,   0, 0,                           // body: variant int32 20
};
// Only the numbers wider than a byte are turned round: the lengths, the serials and the int32.
// Field codes, signatures and padding stay where they are.
const Bytes kBigEndianReply = {
    'B', 2,   0,   1, 0, 0,   0, 8,  0, 0, 0, 7, 0, 0, 0, 15,  //
    5,   1,   'u', 0, 0, 0,   0, 3,                            //
    8,   1,   'g', 0, 1, 'v', 0, 0,                            //
    1,   'i', 0,   0, 0, 0,   0, 20,                           //
};

TEST(DbusMessage, DecodesAPropertyReplyInEitherByteOrder) {
    for (const Bytes* bytes : {&kLittleEndianReply, &kBigEndianReply}) {
        std::string error;
        const std::optional<Message> message = DecodeMessage(*bytes, &error);
        ASSERT_TRUE(message) << error;
        EXPECT_EQ(message->type, MessageType::kMethodReturn);
        EXPECT_EQ(message->serial, 7u);
        EXPECT_EQ(message->reply_serial, 3u);
        EXPECT_EQ(message->signature, "v");
        // VariantInteger is given nothing but the message, so a decoded message must itself keep
        // what is needed to read a big-endian body.
        EXPECT_EQ(VariantInteger(*message), 20);
    }
}

TEST(DbusMessage, ReadsEveryIntegerVariantAndNothingElse) {
    struct Case {
        Bytes body;
        std::optional<std::int64_t> value;
    };
    // Each body is the signature (length, type letter, NUL) and then the value at its own
    // alignment: an int64 starts at offset 8, an int32 at 4, a byte directly at 3. 0x40, 0x0D,
    // 0x03 is 0x030D40 = 200000, and 0xFFF1 as an int16 is -15. The uint32 must not turn into -1,
    // and the uint64 shown has no int64 to hold it.
    const Case cases[] = {
        {{1, 'x', 0, 0, 0, 0, 0, 0, 0x40, 0x0D, 0x03, 0, 0, 0, 0, 0}, 200'000},
        {{1, 'i', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, -1},
        {{1, 'u', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF'FFFF},
        {{1, 'n', 0, 0, 0xF1, 0xFF}, -15},
        {{1, 'y', 0, 9}, 9},
        {{1, 't', 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, std::nullopt},
        {{1, 's', 0, 0, 1, 0, 0, 0, 'a', 0}, std::nullopt},
        {{1, 'i', 0, 0, 20, 0}, std::nullopt},  // cut short
        {{2, 'a', 'i', 0, 0, 0, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        Message message;
        message.signature = "v";
        message.body = c.body;
        // The second byte of the body is the type letter, which serves as the case's label.
        EXPECT_EQ(VariantInteger(message), c.value) << c.body[1];
    }
}

TEST(DbusMessage, RefusesMalformedAndOversizedMessages) {
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* error;
    };
    // Offsets into the little-endian reply. Setting byte 8 to 0 turns serial 7 into 0; byte 15 is
    // the top byte of the field length; 40 in byte 12 puts the fields' end at 56 in a message of
    // 40 bytes. Code 9 in byte 16 makes the reply serial an unknown field, which is skipped, so
    // the reply then lacks one.
    const Case cases[] = {
        {"cut short", [](Bytes& b) { b.pop_back(); }, "length does not match"},
        {"one byte more", [](Bytes& b) { b.push_back(0); }, "length does not match"},
        {"no byte order mark", [](Bytes& b) { b[0] = 'x'; }, "bad byte order mark"},
        {"protocol 2", [](Bytes& b) { b[3] = 2; }, "unknown protocol version"},
        {"type 9", [](Bytes& b) { b[1] = 9; }, "unknown message type"},
        {"serial 0", [](Bytes& b) { b[8] = 0; }, "serial 0"},
        // A body of 4 GiB: refused from the header, before anything is read for it.
        {"huge body", [](Bytes& b) { b[4] = b[5] = b[6] = b[7] = 0xFF; }, "message too large"},
        {"huge fields", [](Bytes& b) { b[15] = 0x7F; }, "message too large"},
        {"fields past the end", [](Bytes& b) { b[12] = 40; }, "length does not match"},
        {"reply serial as a string", [](Bytes& b) { b[18] = 's'; }, "bad reply serial"},
        {"no reply serial", [](Bytes& b) { b[16] = 9; }, "reply without a reply serial"},
        {"signature without its NUL", [](Bytes& b) { b[30] = 'v'; }, "bad signature field"},
        {"field type that is no type", [](Bytes& b) { b[26] = ')'; }, "bad header field signature"},
    };
    for (const Case& c : cases) {
        // Damage is done to a fresh copy, so each case has just its own fault.
        Bytes bytes = kLittleEndianReply;
        c.damage(bytes);
        std::string error;
        EXPECT_FALSE(DecodeMessage(bytes, &error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

TEST(DbusMessage, SkipsUnknownHeaderFieldsButNotPastTheNestingLimit) {
    // An unknown field 200 holding a variant nested `depth` deep around a byte, before the rest.
    const auto with_nested_field = [](int depth) {
        Bytes field = {200, 1, 'v', 0};
        // The outermost variant is in the field's own signature, so depth - 1 more are added, and
        // then the byte. Depth 3 gives 4 + 2 * 3 + 4 = 14 bytes, padded to 16, because the next
        // field must start at a multiple of 8.
        for (int i = 1; i < depth; ++i) field.insert(field.end(), {1, 'v', 0});
        field.insert(field.end(), {1, 'y', 0, 42});
        while (field.size() % 8 != 0) field.push_back(0);
        Bytes bytes = kLittleEndianReply;
        bytes.insert(bytes.begin() + 16, field.begin(), field.end());
        // Padding between fields counts towards their length, unlike that after the last one.
        // Depth 80 pads to 248 bytes, so the length is 263 = 0x0107 and needs the second byte as
        // well.
        const std::size_t fields = 15 + field.size();
        bytes[12] = static_cast<std::uint8_t>(fields & 0xFF);
        bytes[13] = static_cast<std::uint8_t>(fields >> 8);
        return bytes;
    };
    std::string error;
    const std::optional<Message> shallow = DecodeMessage(with_nested_field(3), &error);
    ASSERT_TRUE(shallow) << error;
    EXPECT_EQ(VariantInteger(*shallow), 20);
    // Depths 3 and 80 lie on either side of the limit; the deep one must end as an error, although
    // its lengths are right.
    EXPECT_FALSE(DecodeMessage(with_nested_field(80), &error));
    EXPECT_EQ(error, "bad header field value");
}

TEST(DbusMessage, ACallDecodesToWhatWasEncoded) {
    // The arguments' exact types choose the signature: uint64 gives "t" and int32 gives "i".
    const MethodCall call{"org.freedesktop.RealtimeKit1",
                          "/org/freedesktop/RealtimeKit1",
                          "org.freedesktop.RealtimeKit1",
                          "MakeThreadHighPriority",
                          {std::uint64_t{4242}, std::int32_t{-11}}};
    const Bytes bytes = EncodeMethodCall(call, 5);
    std::string error;
    const std::optional<Message> message = DecodeMessage(bytes, &error);
    ASSERT_TRUE(message) << error;
    EXPECT_EQ(message->type, MessageType::kMethodCall);
    EXPECT_EQ(message->serial, 5u);
    EXPECT_EQ(message->signature, "ti");
    // 4242 is 0x1092, low byte first in 8 bytes. -11 follows as 0xFFFFFFF5 without padding, since
    // offset 8 already suits an int32.
    const Bytes body = {0x92, 0x10, 0, 0, 0, 0, 0, 0, 0xF5, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(message->body, body);
}

TEST(DbusAddress, FindsTheUnixSocketsOfABusAddress) {
    struct Case {
        const char* address;
        std::vector<std::string> sockets;
    };
    // Entries are split at ";" and keep their order; other keys and transports are passed over. An
    // abstract name gets a leading NUL, hence the explicit length of 4, without which the string
    // would end at once. A broken escape drops its entry.
    const Case cases[] = {
        {"unix:path=/var/run/dbus/system_bus_socket", {"/var/run/dbus/system_bus_socket"}},
        {"unix:guid=abc,path=/tmp/a%20b", {"/tmp/a b"}},
        {"tcp:host=localhost,port=1;unix:abstract=bus", {std::string("\0bus", 4)}},
        {"unix:path=/a;unix:path=/b", {"/a", "/b"}},
        {"unix:path=/bad%2", {}},
        {"unix:path=", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(UnixSocketAddresses(c.address), c.sockets) << c.address;
}

}  // namespace
}  // namespace talven::platform::dbus
