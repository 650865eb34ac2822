// One frame of the speech service's binary protocol: a 4-byte header, optional sequence, error
// code, event and identifier fields, and a length-prefixed payload, all big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace talven {

enum TTSMessageType : std::uint8_t {
    kFullClientRequest = 1,
    kAudioOnlyRequest = 2,
    kFullServerResponse = 9,
    kAudioOnlyResponse = 11,
    kFrontEndResponse = 12,
    kErrorResponse = 15,
    // Not a wire value (the type has 4 bits): a WebSocket text message of the service, its
    // payload the text as received.
    kTextMessage = 16,
};

enum TTSEvent : std::int32_t {
    kStartConnection = 1,
    kFinishConnection = 2,
    kConnectionStarted = 50,
    kConnectionFailed = 51,
    kConnectionFinished = 52,
    kStartSession = 100,
    kCancelSession = 101,
    kFinishSession = 102,
    kSessionStarted = 150,
    kSessionCanceled = 151,
    kSessionFinished = 152,
    kSessionFailed = 153,
    kTaskRequest = 200,
};

constexpr std::uint8_t kFlagWithEvent = 4;
// Error code the service uses for a routine end; never logged.
constexpr std::uint32_t kSilentErrorCode = 45000000;
// status_code of a JSON answer that reports success.
constexpr std::int64_t kStatusOk = 20000000;

struct TTSMessage {
    std::uint8_t version = 1;
    std::uint8_t header_size = 1;
    std::uint8_t message_type = 0;
    std::uint8_t flags = 0;
    std::uint8_t serialization = 1;
    std::uint8_t compression = 0;
    std::int32_t event = 0;
    std::string session_id;
    std::string connect_id;
    std::int32_t sequence = 0;
    std::uint32_t error_code = 0;
    std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> EncodeMessage(const TTSMessage& message);
// Never fails: missing or truncated fields keep their fresh values; fewer than 4 bytes give a
// fresh record (and an ERROR line).
TTSMessage DecodeMessage(const std::vector<std::uint8_t>& bytes);
// "MsgType: 15, EventType: 0, ErrorCode: 1, Payload: hello"; audio payloads only by size, any
// other payload escaped and capped for the log.
std::string DescribeMessage(const TTSMessage& message);

// The service's JSON status answer {"status_code":N,"message":"..."} (of ConnectionFailed,
// SessionFailed, an error text) as "status_code=N, message=M" for the log, M escaped and capped;
// "-" for a code that is missing, and the whole payload as M when it is not such an object.
std::string DescribeStatus(const std::vector<std::uint8_t>& payload);
// Status answers up to this size are parsed; a larger payload is logged as text.
inline constexpr std::size_t kMaxStatusPayloadBytes = 64 * 1024;

// A client frame (type 1, with event) carrying a JSON payload.
TTSMessage ClientEvent(std::int32_t event, std::string session_id, const std::string& json);

}  // namespace talven
