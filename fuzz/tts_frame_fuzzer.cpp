// The speech service's binary frames as they arrive from the socket: decoding never reads past
// the frame, and a client frame built from what was decoded decodes back to the same fields.
#include "fuzz_support.h"
#include "tts/tts_message.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using namespace talven;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = (fuzz::SilenceLog(), true);
    (void)quiet;
    const std::vector<std::uint8_t> bytes(data, data + size);
    const TTSMessage m = DecodeMessage(bytes);
    (void)DescribeMessage(m);
    TALVEN_FUZZ_CHECK(m.payload.size() + m.session_id.size() + m.connect_id.size() <= size);

    // Client frames round-trip; the connection events 50-52 are server frames, whose identifier
    // is a connection id the encoder never writes.
    if (m.event == 50 || m.event == 51 || m.event == 52) return 0;
    const std::string json(m.payload.begin(), m.payload.end());
    const TTSMessage sent = ClientEvent(m.event, m.session_id, json);
    const TTSMessage back = DecodeMessage(EncodeMessage(sent));
    TALVEN_FUZZ_CHECK(back.message_type == kFullClientRequest && back.flags == kFlagWithEvent);
    TALVEN_FUZZ_CHECK(back.event == sent.event);
    TALVEN_FUZZ_CHECK(back.payload == sent.payload);
    // StartConnection and FinishConnection carry no session; the others carry it as it was.
    if (sent.event != kStartConnection && sent.event != kFinishConnection) {
        TALVEN_FUZZ_CHECK(back.session_id == sent.session_id);
    }
    return 0;
}
