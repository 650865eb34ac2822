// Model initialisation and query submission: a query opens a round, carries the RTC session's
// identity and registers the round's trace id; a fixed set of queries passes through instead.
#include "core/ai_voice_helper.h"

#include "core/callback_scope.h"
#include "core/host_call.h"
#include "core/passthrough_rules.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/peer_text.h"
#include "util/test_point.h"

#include <cstring>
#include <utility>

namespace talven {
namespace {

// Traced queries whose first token has not come yet.
constexpr std::size_t kMaxTracedQueries = 64;

}  // namespace

bool ai_voice_helper::InitializeLLM(const char* host, int port, const char* path,
                                    const char* new_auth_token, bool use_ssl) {
    if (!host || !path) {
        Log(LogLevel::ERROR, "[ai_voice_helper] InitializeLLM: invalid params");
        return false;
    }
    if (!alive.load()) {
        // A callback still running while the assistant is destroyed: nothing new is started.
        Log(LogLevel::WARN, "[ai_voice_helper] InitializeLLM: assistant is being destroyed");
        return false;
    }
    DestroyRetiredClients(false);
    auto client = std::make_unique<LLMClient>(timings_.llm_client);
    client->Initialize(host, port, path, use_ssl);
    if (new_auth_token && *new_auth_token) {
        client->SetCookie(new_auth_token);
        std::lock_guard lock(rtc_texts_mutex);
        auth_token = new_auth_token;
    }
    // Each callback marks its thread as inside this client's callback (the host may replace the
    // client from there) and routes nothing once the client has been replaced.
    LLMClient* const raw = client.get();
    auto routing = std::make_shared<std::atomic<bool>>(true);
    client->SetResponseCallback([this, raw, routing](const LLMResponse& r) {
        if (!routing->load() || !alive.load()) return;
        const CallbackScope scope(raw);
        onLLMResponse(r);
    });
    client->SetErrorCallback([this, routing](const std::string& code, const std::string& message) {
        if (routing->load()) PostSubsystemError("llm", code.c_str(), message);
    });
    client->SetPreVolcanoRtcCallback([this, raw, routing](const std::string& text) {
        if (!routing->load()) return;
        const CallbackScope scope(raw);
        OnPreVolcanoRtcResponse(text);
    });
    client->SetConnectionRestoredCallback([this, raw, routing] {
        if (!routing->load() || !alive.load()) return;
        const CallbackScope scope(raw);
        TALVEN_TEST_POINT("llm.connection_restored");
        OnLLMConnectionRestored(raw->SocketNumber());
    });
    // The client's opens and losses, on its dispatch thread in order with its answers.
    const std::uint64_t status_owner = connection_status.NewOwner();
    client->SetConnectionLinkCallback([this, raw, status_owner](bool open) {
        const CallbackScope scope(raw);
        TALVEN_TEST_POINT("llm.connection_link");
        if (open) {
            connection_status.Report(TALVEN_CONNECTION_MODEL, status_owner,
                                     TALVEN_CONNECTION_CONNECTED);
        } else {
            connection_status.ReportLost(TALVEN_CONNECTION_MODEL, status_owner);
        }
    });
    // Replacing the client destroys, and so disconnects, the earlier one first.
    std::unique_ptr<LLMClient> previous;
    {
        std::unique_lock lock(llm_client_mutex);
        previous = std::exchange(llm_client, std::move(client));
        if (llm_client_routing) llm_client_routing->store(false);
        llm_client_routing = routing;
        // Adopted with the client, so the host's view follows the client that is in place.
        connection_status.Adopt(TALVEN_CONNECTION_MODEL, status_owner,
                                TALVEN_CONNECTION_CONNECTING);
    }
    TALVEN_TEST_POINT("llm.client_replaced");
    RetireLLMClient(std::move(previous));
    DropVoiceChatRequestsInFlight();
    // Told before the attempt starts, so that it comes before the connection's own news.
    connection_status.Flush(TALVEN_CONNECTION_MODEL);

    bool connected;
    {
        std::shared_lock lock(llm_client_mutex);
        // Ready before the attempt starts: its open is told to the host on the connection's
        // dispatch thread, maybe before Connect returns, and a query sent then must go out. A
        // failed start leaves no client, so nothing is sent without one.
        if (llm_client.get() == raw) llm_initialized.store(true);
        connected = llm_client.get() == raw && raw->Connect();
    }
    TALVEN_TEST_POINT("llm.connect_issued");
    if (connected) {
        Log(LogLevel::INFO, "[ai_voice_helper] Independent LLM initialized: ", host, ":", port,
            path);
        return true;
    }
    Log(LogLevel::ERROR, "[ai_voice_helper] LLM connection failed");
    {
        std::unique_lock lock(llm_client_mutex);
        if (llm_client.get() != raw) return false;  // another InitializeLLM replaced it already
        previous = std::move(llm_client);
        routing->store(false);
        llm_client_routing.reset();
    }
    RetireLLMClient(std::move(previous));
    connection_status.Report(TALVEN_CONNECTION_MODEL, status_owner, TALVEN_CONNECTION_FAILED);
    return false;
}

void ai_voice_helper::RetireLLMClient(std::unique_ptr<LLMClient> client) {
    if (!client) return;
    if (!CallbackScope::Inside(client.get()) && !InsideHostCallback()) {
        client.reset();  // Disconnect joins the client's threads
        return;
    }
    // Called from inside a host callback: on this client's own thread the frames below us
    // belong to it, and on any other thread joining its threads could wait for a host callback
    // that is itself waiting for this thread. It is only silenced here (its routing is off);
    // disconnecting from its own thread would let the socket detach that thread, and the later
    // destruction could then no longer wait for the callback still running. It is destroyed
    // later, by a call from outside every callback or by the destructor.
    std::lock_guard lock(retired_clients_mutex);
    retired_llm_clients.push_back(std::move(client));
}

void ai_voice_helper::DestroyRetiredClients(bool all) {
    if (!all && InsideHostCallback()) return;
    std::vector<std::unique_ptr<LLMClient>> llm;
    std::vector<std::unique_ptr<TTSWrapperByteDance>> tts;
    {
        std::lock_guard lock(retired_clients_mutex);
        const auto take = [all](auto& from, auto& to) {
            for (auto it = from.begin(); it != from.end();) {
                if (all || !CallbackScope::Inside(it->get())) {
                    to.push_back(std::move(*it));
                    it = from.erase(it);
                } else {
                    ++it;
                }
            }
        };
        take(retired_llm_clients, llm);
        take(retired_tts_clients, tts);
    }
}

void ai_voice_helper::OnLLMConnectionRestored(std::uint64_t restored_socket) {
    DropVoiceChatRequestsInFlight();
    // A query sent on the lost connection has no answer coming: end its round the way a failed
    // connection does, instead of waiting in ModelResponse where no idle timing runs. One sent
    // on the new socket (it may be open a moment before this is told), or still being sent, is
    // still answered.
    std::uint64_t sent_on = awaiting_answer_socket.load();
    if (sent_on == 0 || sent_on >= restored_socket) return;
    if (!awaiting_answer_socket.compare_exchange_strong(sent_on, 0)) return;
    if (state.load() != kModelResponse || llm_done.load()) return;
    Log(LogLevel::WARN,
        "[ai_voice_helper] Model connection restored, the answer in flight was lost");
    PostSubsystemError("llm", "WS_CONNECTION_ERROR", "connection lost before the answer completed");
}

void ai_voice_helper::UpdateAuthToken(const char* new_token) {
    if (!new_token || !*new_token) return;
    {
        std::lock_guard lock(rtc_texts_mutex);
        auth_token = new_token;
    }
    {
        std::shared_lock lock(llm_client_mutex);
        if (llm_client) llm_client->SetCookie(new_token);
    }
    Log(LogLevel::INFO,
        "[ai_voice_helper] UpdateAuthToken: token updated, length=", std::strlen(new_token));
}

std::string ai_voice_helper::AddRtcInfo(const std::string& text) {
    Json::Value query;
    // Text that is not a JSON object keeps nothing but the session's identity.
    if (text.empty() || !ParseJson(text, query) || !query.isObject()) {
        query = Json::Value(Json::objectValue);
    }
    return AddRtcInfoTo(std::move(query));
}

std::string ai_voice_helper::AddRtcInfoTo(Json::Value query) {
    if (!query.isObject()) query = Json::Value(Json::objectValue);
    Json::Value rtc_info(Json::objectValue);
    {
        std::lock_guard lock(rtc_texts_mutex);
        rtc_info["user_id"] = uid;
        rtc_info["game_id"] = game_id;
        rtc_info["room_id"] = room_id;
    }
    rtc_info["round_id"] = static_cast<Json::Int64>(round_id.load());
    query["rtc_info"] = std::move(rtc_info);
    return WriteJson(query);
}

void ai_voice_helper::RecordTraceSendTime(const std::string& trace_id, std::int64_t sent_ns) {
    std::lock_guard lock(trace_send_times_mutex);
    // Rounds that never answer would keep their entries for ever: the oldest goes first.
    if (trace_send_times.size() >= kMaxTracedQueries && !trace_send_times.count(trace_id)) {
        auto oldest = trace_send_times.begin();
        for (auto it = trace_send_times.begin(); it != trace_send_times.end(); ++it) {
            if (it->second < oldest->second) oldest = it;
        }
        trace_send_times.erase(oldest);
    }
    trace_send_times[trace_id] = sent_ns;
}

bool ai_voice_helper::HasLLMClient() {
    std::shared_lock lock(llm_client_mutex);
    return llm_client && llm_initialized.load();
}

bool ai_voice_helper::SendToLLM(const std::string& request) {
    std::shared_lock lock(llm_client_mutex);
    return llm_client && llm_client->SendQuery(request);
}

// No lock is held across the state change: the host's state callback may call anything.
bool ai_voice_helper::SendQueryToLLM(const char* json) {
    if (!HasLLMClient()) {
        Log(LogLevel::WARN, "[ai_voice_helper] SendQueryToLLM: LLM not initialized");
        return false;
    }
    // Only an object can carry the session's identity; anything else would be sent as an empty
    // query and leave the round waiting for an answer that never comes.
    Json::Value query;
    if (!json || !ParseJson(json, query) || !query.isObject()) {
        Log(LogLevel::WARN,
            "[ai_voice_helper] SendQueryToLLM: query is not a JSON object, not sent");
        return false;
    }
    if (std::string label; MatchPassthroughRule(query, label) >= 0) {
        const std::string request = AddRtcInfoTo(std::move(query));
        Log(LogLevel::INFO, "[ai_voice_helper] SendQueryToLLM passthrough [", label,
            "], state=", StateName(state.load()),
            " (bypass Closed, no state change, no trace): ", JsonTextForLog(request));
        return SendToLLM(request);
    }
    if (state.load() == kClosed) {
        Log(LogLevel::WARN, "[ai_voice_helper] SendQueryToLLM: ignored in Closed state");
        return false;
    }
    ResetRoundGuards();
    if (!ChangeStateUnlessClosed(kModelResponse, kNormal)) {
        Log(LogLevel::WARN, "[ai_voice_helper] SendQueryToLLM: ignored in Closed state");
        return false;
    }
    // Already in ModelResponse the state does not change: the new question's wait starts here.
    ArmRoundDeadline(RoundDeadline::kAnswer);
    // Read through a const view: the non-const operator[] would add the members it reads (as
    // null) to the query that goes out.
    const Json::Value& read = query;
    const std::string trace_id = JsonText(read["trace_id"]);
    const Json::Value& image = read["image"];
    const bool side_query = image.isString() && !image.asString().empty();
    const std::string request = AddRtcInfoTo(std::move(query));
    Log(LogLevel::INFO, "[ai_voice_helper] SendQueryToLLM request: ", JsonTextForLog(request));
    const std::int64_t sent_ns = SteadyNowNs();
    round_latency.StartRound(sent_ns);

    if (!trace_id.empty()) {
        RecordTraceSendTime(trace_id, sent_ns);
        Log(LogLevel::INFO,
            "[ai_voice_helper] LLM request traced, trace_id=", PeerTextForLog(trace_id),
            ", side_query=", side_query ? 1 : 0);
        if (!side_query) {
            std::lock_guard lock(trace_mutex);
            if (!active_trace_id.empty() && active_trace_id != trace_id) {
                Log(LogLevel::INFO,
                    "[ai_voice_helper] round superseded: ", PeerTextForLog(active_trace_id), " -> ",
                    PeerTextForLog(trace_id));
            }
            active_trace_id = trace_id;
        }
    }
    return SendRoundQuery(request);
}

bool ai_voice_helper::SendRoundQuery(const std::string& request) {
    {
        std::shared_lock lock(llm_client_mutex);
        if (llm_client) {
            // Marked before the send: the whole answer may come, and its end clear the mark,
            // before the send returns. The socket it went out on is filled in only if the mark
            // is still there; until then a restored connection does not count it lost.
            awaiting_answer_socket.store(kSocketBeingSent);
            std::uint64_t sent_on = 0;
            const bool sent = llm_client->SendQuery(request, &sent_on);
            TALVEN_TEST_POINT("query.sent");
            std::uint64_t sending = kSocketBeingSent;
            awaiting_answer_socket.compare_exchange_strong(sending, sent ? sent_on : 0);
            return sent;
        }
    }
    // Replaced and failed by another thread since the check: the round has opened, so it is
    // ended the way an unsent query ends.
    PostSubsystemError("llm", "SEND_FAIL_NOT_CONNECTED", "LLM not connected, request dropped");
    return false;
}

bool ai_voice_helper::SendQueryWithImageToLLM(const char* query, const char* image_base64,
                                              const char* filename, const char* session_id) {
    if (!HasLLMClient()) {
        Log(LogLevel::WARN, "[ai_voice_helper] SendQueryWithImageToLLM: LLM not initialized");
        return false;
    }
    if (query) {
        Json::Value parsed;
        std::string label;
        if (ParseJson(query, parsed) && MatchPassthroughRule(parsed, label) >= 0) {
            const std::string request = AddRtcInfoTo(std::move(parsed));
            Log(LogLevel::INFO, "[ai_voice_helper] SendQueryWithImageToLLM passthrough [", label,
                "], state=", StateName(state.load()),
                " (bypass Closed, no state change): ", JsonTextForLog(request));
            return SendToLLM(request);
        }
    }
    if (state.load() == kClosed) {
        Log(LogLevel::WARN, "[ai_voice_helper] SendQueryWithImageToLLM: ignored in Closed state");
        return false;
    }
    ResetRoundGuards();
    if (!ChangeStateUnlessClosed(kModelResponse, kNormal)) {
        Log(LogLevel::WARN, "[ai_voice_helper] SendQueryWithImageToLLM: ignored in Closed state");
        return false;
    }
    // Already in ModelResponse the state does not change: the new question's wait starts here.
    ArmRoundDeadline(RoundDeadline::kAnswer);
    Json::Value request(Json::objectValue);
    request["query"] = query ? query : "";
    if (image_base64 && *image_base64) request["image_base64"] = image_base64;
    request["filename"] = filename && *filename ? filename : "voice_query.png";
    if (session_id && *session_id) request["session_id"] = session_id;
    const std::string text = AddRtcInfoTo(std::move(request));
    round_latency.StartRound(SteadyNowNs());
    return SendRoundQuery(text);
}

}  // namespace talven
