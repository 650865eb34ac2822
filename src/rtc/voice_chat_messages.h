// The voice-chat start request (sent over the model connection), the room ids it names and the
// stop request (sent to the host's stop endpoint).
#pragma once

#include <cstdint>
#include <string>

namespace talven {

// The game id read as a decimal number (leading blanks, a sign, digits up to the first other
// character; 0 without digits); 2002052 when it is empty.
std::int64_t NumericGameId(const std::string& game_id);
// game + "_room_" + unix ms + "_" + vek_id + "_" + eight lower-case hex digits from a per-thread
// MT19937.
std::string NewRoomId(std::int64_t game_id, const std::string& vek_id);
std::string BuildPreRtcRequest(std::int64_t game_id, const std::string& room_id,
                               const std::string& user_id, const std::string& account_type);
std::string BuildStopRequest(const std::string& vek_id, std::int64_t game_id,
                             const std::string& room_id, const std::string& task_id);

}  // namespace talven
