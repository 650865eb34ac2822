/*
 * Builds the room id and the JSON requests that start and stop a voice chat. The numeric game id
 * goes into the room id and both requests, and start and stop name the same room only if the
 * caller passes both the same room id. The one state kept between calls is a random generator per
 * thread.
 */
#include "rtc/voice_chat_messages.h"

#include "util/clock.h"
#include "util/json.h"

#include <cerrno>
#include <cstdlib>
#include <random>

namespace talven {

std::int64_t NumericGameId(const std::string& game_id) {
    if (game_id.empty()) return 2002052;
    // strtoll reads blanks, a sign and digits and stops at the first other character.
    errno = 0;
    // strtoll sets errno on overflow but does not clear it on success, hence the reset before it.
    // "12ab" gives 12; a number beyond 64 bits gives 0, not the clamped limit.
    const long long value = std::strtoll(game_id.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : value;
}

std::string NewRoomId(std::int64_t game_id, const std::string& vek_id) {
    const std::int64_t now_ms = UnixTimeMs();
    // Seeded on the thread's first call; later calls continue the sequence, without a lock.
    thread_local std::mt19937 random = [now_ms] {
        std::random_device device;
        return std::mt19937(device() ^ static_cast<std::uint32_t>(now_ms));
    }();
    std::string id =
        std::to_string(game_id) + "_room_" + std::to_string(now_ms) + "_" + vek_id + "_";
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) id += kHex[random() & 0xF];
    return id;
}

std::string BuildPreRtcRequest(std::int64_t game_id, const std::string& room_id,
                               const std::string& user_id, const std::string& account_type) {
    Json::Value request(Json::objectValue);
    request["game_id"] = static_cast<Json::Int64>(game_id);
    request["room_id"] = room_id;
    request["user_id"] = user_id;
    request["from_src"] = "game_voice_chat";
    request["type"] = "instruction";
    request["instruction_info"] = "pre_volcano_rtc";
    request["account_type"] = account_type.empty() ? "orva" : account_type;
    return WriteJson(request);
}

std::string BuildStopRequest(const std::string& vek_id, std::int64_t game_id,
                             const std::string& room_id, const std::string& task_id) {
    Json::Value request(Json::objectValue);
    request["head"]["vek_id"] = vek_id;
    request["game_id"] = static_cast<Json::Int64>(game_id);
    request["room_id"] = room_id;
    request["task_id"] = task_id;
    return WriteJson(request);
}

}  // namespace talven
