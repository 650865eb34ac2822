// LLMClient: settings, outgoing messages and the sorting of incoming ones.
#include "llm/llm_client.h"

#include "llm/json_node_budget.h"

#include "net/handshake_headers.h"
#include "net/websocket_client_lws.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/peer_text.h"
#include "util/test_point.h"

#include <cstdlib>
#include <exception>
#include <sstream>

namespace talven {
namespace {

// Content bytes of one answer kept for its completion log line, which is capped anyway.
constexpr std::size_t kAnswerLogBytes = 2 * kPeerTextLogCap;

// Carries queries and voice chat requests to the model server over a WebSocket and turns incoming
// messages into callbacks to the owner. Connect and the send methods hold ws_mutex through WsLock,
// which collects errors raised on the same thread and reports them after unlocking. Connect
// installs a fresh socket with its handlers, and OnSocketMessage sorts what arrives into pongs,
// pre_volcano_rtc answers and model responses. Owner callbacks are copied under callback_mutex and
// run after it is released. A changed disconnect_epoch marks messages of an earlier connection as
// stale.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// The innermost ws_mutex hold of this thread, if any.
thread_local void* t_ws_lock = nullptr;
// The client whose socket callback this thread is in, if any.
thread_local const LLMClient* t_in_socket_callback = nullptr;

// Marks this thread as being inside a callback of one client, which OnOwnThread reads. The former
// mark is put back on exit, also when an exception leaves the callback, so a nested callback does
// not erase the outer one.
class SocketCallbackScope {
  public:
    explicit SocketCallbackScope(const LLMClient* client) : outer_(t_in_socket_callback) {
        t_in_socket_callback = client;
    }
    ~SocketCallbackScope() { t_in_socket_callback = outer_; }
    // A copy would restore the mark a second time from its own destructor, hence no copying.
    SocketCallbackScope(const SocketCallbackScope&) = delete;
    SocketCallbackScope& operator=(const SocketCallbackScope&) = delete;

  private:
    const LLMClient* outer_;
};

// Owner callbacks run on threads of the client and its socket: an exception ends here.
template <typename Fn>
void GuardedCallback(const char* what, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        Log(LogLevel::ERROR, "[LLMClient] ", what, " callback threw: ", e.what());
    } catch (...) {
        Log(LogLevel::ERROR, "[LLMClient] ", what, " callback threw");
    }
}

}  // namespace

// A configured limit wins over the environment variable, and that wins over the default; 0 means
// not configured.
std::size_t LLMMaxMessageBytes(std::size_t configured) {
    if (configured > 0) return configured;
    if (const char* env = std::getenv("TALVEN_LLM_MAX_MESSAGE_BYTES"); env && *env) {
        char* end = nullptr;
        const unsigned long long value = std::strtoull(env, &end, 10);
        // The number must reach the end of the string and be above zero: "4096" is taken, while
        // "4096k" and "0" are logged and the default applies.
        if (end && *end == '\0' && value > 0) return static_cast<std::size_t>(value);
        Log(LogLevel::WARN,
            "[LLMClient] TALVEN_LLM_MAX_MESSAGE_BYTES ignored: ", PeerTextForLog(env));
    }
    return kDefaultLLMMaxMessageBytes;
}

// Settles the limit once and gives the same number to the client and its socket, so the two cannot
// disagree about the largest message.
LLMClientTimings LLMClient::WithMessageLimit(LLMClientTimings timings) {
    timings.max_message_bytes = LLMMaxMessageBytes(timings.max_message_bytes);
    timings.socket.max_message_bytes = timings.max_message_bytes;
    return timings;
}

LLMClient::WsLock::WsLock(LLMClient& client)
    : client_(client), lock_(client.ws_mutex), outer_(static_cast<WsLock*>(t_ws_lock)) {
    // Set in the body, after lock_ has been obtained, so a thread still waiting for the mutex is
    // not marked as holding it.
    t_ws_lock = this;
}

LLMClient::WsLock::~WsLock() {
    // The order matters: the mark is removed and the mutex released before the errors go out. An
    // owner callback may then call SendQuery again, and an error raised meanwhile is not added to
    // the list being walked here.
    t_ws_lock = outer_;
    lock_.unlock();
    for (const auto& [code, message] : deferred_) client_.ReportError(code, message);
}

// Completes a query with the fields it lacks and keeps those the caller gave. Empty input yields
// the five image defaults plus done; {"type":"text"} gains only done; {"scene":"x"} keeps its
// scene and receives the other four defaults.
std::string BuildQueryJson(const std::string& input) {
    Json::Value query;
    if (!input.empty() && !ParseJson(input, query)) {
        Log(LogLevel::ERROR,
            "[LLMClient] Failed to parse input JSON, input: ", PeerTextForLog(input));
        query = Json::Value(Json::objectValue);
    }
    // Arrays and scalars have no keys to complete: start from an empty object.
    if (!query.isObject()) query = Json::Value(Json::objectValue);
    // Read through a const reference because the non-const operator[] would insert a null "type".
    // The isMember test below would then find it and skip the default.
    const Json::Value& type = static_cast<const Json::Value&>(query)["type"];
    if (!(type.isString() && type.asString() == "text")) {
        static const std::pair<const char*, const char*> kDefaults[] = {
            {"scene", "boss"},
            {"model", "active"},
            {"location", "forward"},
            {"type", "image"},
            {"filename", "voice_query.jpg"},
        };
        for (const auto& [key, value] : kDefaults) {
            // A type other than "text" that the caller set stays as given, although the remaining
            // image defaults are still filled in.
            if (!query.isMember(key)) query[key] = value;
        }
    }
    if (!query.isMember("done")) query["done"] = true;
    return WriteJson(query);
}

LLMClient::LLMClient(LLMClientTimings timings) : timings_(WithMessageLimit(std::move(timings))) {
    // NewSocketLocked is called with ws_mutex held, here as in Initialize and Connect.
    std::lock_guard lock(ws_mutex);
    ws = NewSocketLocked();
}

void LLMClient::Initialize(const std::string& new_host, int new_port, const std::string& new_path,
                           bool new_use_ssl) {
    {
        std::lock_guard lock(ws_mutex);
        host = new_host;
        port = new_port;
        path = new_path;
        use_ssl = new_use_ssl;
        ws = NewSocketLocked();
    }
    // Both threads are started after ws_mutex is released, when the new settings and socket are
    // already in place.
    StartHeartbeat();
    StartReconnectThread();
}

void LLMClient::SetCookie(const std::string& new_cookie) {
    std::lock_guard lock(ws_mutex);
    cookie = new_cookie;
}

// A message or error already being delivered may have copied the old callback and can still call
// it after this returns. The same holds for the setters below.
void LLMClient::SetResponseCallback(ResponseCallback callback) {
    std::lock_guard lock(callback_mutex);
    response_callback = std::move(callback);
}

void LLMClient::SetErrorCallback(LLMErrorCallback callback) {
    std::lock_guard lock(callback_mutex);
    error_callback = std::move(callback);
}

void LLMClient::SetPreVolcanoRtcCallback(PreVolcanoRtcCallback callback) {
    std::lock_guard lock(callback_mutex);
    pre_volcano_rtc_callback = std::move(callback);
}

void LLMClient::SetConnectionRestoredCallback(ConnectionRestoredCallback callback) {
    std::lock_guard lock(callback_mutex);
    restored_callback = std::move(callback);
}

void LLMClient::SetConnectionLinkCallback(ConnectionLinkCallback callback) {
    std::lock_guard lock(callback_mutex);
    link_callback = std::move(callback);
}

// True inside a socket callback of this client and on its heartbeat and reconnect threads. The
// mark names the innermost client, so a callback of another client does not count.
bool LLMClient::OnOwnThread() const {
    const std::thread::id self = std::this_thread::get_id();
    return t_in_socket_callback == this || heartbeat_thread_id.load() == self ||
           reconnect_thread_id.load() == self;
}

bool LLMClient::InSocketCallback() const {
    return t_in_socket_callback == this;
}

bool LLMClient::Connect() {
    // A used socket is replaced rather than reconnected, and retired before the new one connects
    // (see Reconnect), outside ws_mutex: its teardown joins its dispatch thread, which may be in
    // a callback that takes ws_mutex.
    std::unique_ptr<net::WebSocketClientLws> old;
    {
        WsLock lock(*this);
        if (ws->IsConnected()) return true;
        old = ReplaceSocketLocked();
    }
    RetireSocket(std::move(old));
    WsLock lock(*this);
    if (ws->IsConnected()) return true;
    RegisterSocketHandlersLocked();
    return ws->Connect();
}

bool LLMClient::IsConnected() {
    std::lock_guard lock(ws_mutex);
    return ws && ws->IsConnected();
}

void LLMClient::RegisterSocketHandlersLocked() {
    ws->SetOnOpen([this] {
        SocketCallbackScope scope(this);
        OnSocketOpen();
    });
    ws->SetOnClose([this](bool client_initiated, std::uint16_t code, const std::string& reason) {
        SocketCallbackScope scope(this);
        OnSocketClose(client_initiated, code, reason);
    });
    // Messages of this socket are routed only until the next Disconnect begins.
    ws->SetOnMessage([this, epoch = disconnect_epoch.load(), generation = socket_generation.load()](
                         const std::vector<std::uint8_t>& bytes) {
        SocketCallbackScope scope(this);
        // A socket replaced from inside one of its own callbacks delivers nothing more.
        if (generation != socket_generation.load()) return;
        OnSocketMessage(epoch, bytes);
    });
    ws->SetOnLink(
        [this, epoch = disconnect_epoch.load(), generation = socket_generation.load()](bool open) {
            SocketCallbackScope scope(this);
            if (generation != socket_generation.load()) return;
            OnSocketLink(epoch, open);
        });
    ws->SetOnError([this](const std::string& code, const std::string& message) {
        SocketCallbackScope scope(this);
        OnSocketError(code, message);
    });
    // The cookie as it stands now; a later SetCookie applies from the next attempt.
    ws->SetOnAppendHeaders([value = cookie](lws* wsi, unsigned char** p, unsigned char* end) {
        if (value.empty()) return true;
        return net::AppendHandshakeHeader(wsi, p, end, "Cookie:", value);
    });
}

bool LLMClient::SendQuery(const std::string& input_json, std::uint64_t* sent_on) {
    {
        WsLock lock(*this);
        if (ws && ws->IsConnected()) {
            const std::string text = BuildQueryJson(input_json);
            Log(LogLevel::DEBUG, "[LLMClient] SendQuery: ", JsonTextForLog(text));
            if (sent_on) *sent_on = sockets_made.load();
            return ws->SendBinary(Bytes(text));
        }
    }
    Log(LogLevel::WARN,
        "[LLMClient] SendQuery dropped: not connected (auto-reconnect in progress)");
    ReportError("SEND_FAIL_NOT_CONNECTED", "LLM not connected, request dropped");
    return false;
}

bool LLMClient::SendPreVolcanoRtc(const std::string& request_json) {
    {
        WsLock lock(*this);
        if (ws && ws->IsConnected()) {
            Log(LogLevel::INFO, "[LLMClient] SendPreVolcanoRtc: ", JsonTextForLog(request_json));
            return ws->SendBinary(Bytes(request_json));
        }
    }
    Log(LogLevel::WARN,
        "[LLMClient] SendPreVolcanoRtc dropped: not connected (auto-reconnect in progress)");
    ReportError("SEND_FAIL_NOT_CONNECTED", "LLM not connected, pre_volcano_rtc request dropped");
    return false;
}

void LLMClient::ReportError(const std::string& code, const std::string& message) {
    LLMErrorCallback callback;
    {
        std::lock_guard lock(callback_mutex);
        // Copying lets the callback replace itself through SetErrorCallback without locking
        // callback_mutex twice.
        callback = error_callback;
    }
    if (callback) GuardedCallback("error", [&] { callback(code, message); });
}

void LLMClient::OnSocketError(const std::string& code, const std::string& message) {
    // Raised inside a call made under ws_mutex on this thread: delivered once it is released.
    if (auto* held = static_cast<WsLock*>(t_ws_lock); held && &held->client_ == this) {
        held->deferred_.emplace_back(code, message);
        return;
    }
    ReportError(code, message);
}

void LLMClient::OnSocketLink(std::uint64_t epoch, bool open) {
    if (epoch != disconnect_epoch.load()) return;  // a Disconnect has begun since
    ConnectionLinkCallback callback;
    {
        std::lock_guard lock(callback_mutex);
        callback = link_callback;
    }
    if (callback) GuardedCallback("link", [&] { callback(open); });
}

void LLMClient::OnSocketMessage(const std::vector<std::uint8_t>& bytes) {
    OnSocketMessage(disconnect_epoch.load(), bytes);
}

void LLMClient::OnSocketMessage(std::uint64_t epoch, const std::vector<std::uint8_t>& bytes) {
    if (epoch != disconnect_epoch.load()) return;  // a Disconnect has begun since
    TALVEN_TEST_POINT("llm.message");
    try {
        const std::string text(bytes.begin(), bytes.end());
        // Counted before it is parsed: the tree of a dense message would cost far more than the
        // message itself.
        if (JsonNodeCountUpperBound(text) > kMaxModelMessageJsonNodes) {
            const std::string why = "message has more than " +
                                    std::to_string(kMaxModelMessageJsonNodes) + " JSON values";
            Log(LogLevel::ERROR, "[LLMClient] Parse error: ", why);
            ReportError("PARSE_ERROR", "解析 LLM 响应失败: " + why);
            return;
        }
        // Parsed once here; the record carries the value on to the routing.
        auto parsed = std::make_shared<Json::Value>();
        if (!ParseJson(text, *parsed)) parsed.reset();
        std::uint64_t timestamp = 0;
        if (parsed && IsAppPongValue(*parsed, &timestamp)) {
            Log(LogLevel::INFO, "[LLMClient] handled app pong internally, timestamp=", timestamp);
            return;
        }
        if (parsed && IsPreVolcanoRtcResponseValue(*parsed)) {
            // The answer carries the room join token, which never reaches the log.
            Log(LogLevel::INFO,
                "[LLMClient] pre_volcano_rtc response routed: ", PeerTextForLog(text));
            PreVolcanoRtcCallback callback;
            {
                std::lock_guard lock(callback_mutex);
                callback = pre_volcano_rtc_callback;
            }
            if (callback) GuardedCallback("pre_volcano_rtc", [&] { callback(text); });
            return;
        }
        Log(LogLevel::INFO, "[LLMClient] Raw LLM Response: ", PeerTextForLog(text));
        try {
            RouteModelResponse(epoch, text, std::move(parsed));
        } catch (const std::exception& e) {
            Log(LogLevel::ERROR, "[LLMClient] Parse error: ", PeerTextForLog(e.what()));
            ReportError("PARSE_ERROR", std::string("解析 LLM 响应失败: ") + e.what());
        }
    } catch (const std::exception& e) {
        // Out of memory, say: the message is lost, the connection is not.
        Log(LogLevel::ERROR, "[LLMClient] message dropped: ", e.what());
    } catch (...) {
        Log(LogLevel::ERROR, "[LLMClient] message dropped: response callback threw");
    }
}

// Gathers the pieces of a streamed answer for one log entry. The message marked done writes the
// entry and clears the fields, so the next answer starts empty.
void LLMClient::AccumulateAnswer(const LLMResponse& r) {
    if (r.is_done) {
        Log(LogLevel::INFO,
            "[LLMClient] LLM完整响应: ", PeerTextForLog(full_content, full_content_bytes));
        Log(LogLevel::INFO, "[LLMClient] trace_id=", PeerTextForLog(full_trace_id),
            ", session_id=", PeerTextForLog(full_session_id));
        if (!full_emotion.empty()) {
            Log(LogLevel::INFO, "[LLMClient] LLM参数: 情感=", PeerTextForLog(full_emotion));
        }
        full_content.clear();
        full_content_bytes = 0;
        full_trace_id.clear();
        full_session_id.clear();
        full_emotion.clear();
        return;
    }
    if (full_content.size() < kAnswerLogBytes) {
        // Keeps only what still fits: with 10 bytes of room, a 25-byte piece adds its first 10.
        // The counter below grows by all 25, so the log is given the full length along with the
        // shortened text.
        full_content.append(r.content, 0, kAnswerLogBytes - full_content.size());
    }
    full_content_bytes += r.content.size();
    // The first non-empty value is kept and later ones are ignored until the answer is done. It is
    // cut to the same limit, as a peer could send an id of any length.
    if (full_trace_id.empty()) full_trace_id = r.trace_id.substr(0, kAnswerLogBytes);
    if (full_session_id.empty()) full_session_id = r.session_id.substr(0, kAnswerLogBytes);
    if (full_emotion.empty()) full_emotion = r.emotion.substr(0, kAnswerLogBytes);
}

void LLMClient::RouteModelResponse(std::uint64_t epoch, const std::string& text,
                                   std::shared_ptr<const Json::Value> parsed) {
    const LLMResponse r = ParseResponse(text, std::move(parsed));
    // Checked first so that the long field string is not built for each message when debug logging
    // is off.
    if (Logger::Instance().Enabled(LogLevel::DEBUG)) {
        std::ostringstream fields;
        fields << "result.status=" << r.status << ", result.message=" << r.message
               << ", reasoning_content=" << r.reasoning_content << ", content=" << r.content
               << ", trace_id=" << r.trace_id << ", session_id=" << r.session_id
               << ", emotion=" << r.emotion << ", send_client_action=" << r.send_client_action
               << ", send_client_popup=" << r.send_client_popup << ", type=" << r.type
               << ", lane_type=" << r.lane_type << ", plan_id=" << r.plan_id
               << ", image_index=" << r.image_index << ", conversation_id=" << r.conversation_id
               << ", sensitive_info=" << r.sensitive_info << ", is_done=" << (r.is_done ? 1 : 0);
        Log(LogLevel::DEBUG, "[LLMClient] Parsed Response: ", PeerTextForLog(fields.str()));
    }
    AccumulateAnswer(r);
    ResponseCallback callback;
    {
        std::lock_guard lock(callback_mutex);
        callback = response_callback;
    }
    // Tested again because a Disconnect may have begun during parsing and logging; the owner is
    // then not called for the old connection.
    if (epoch != disconnect_epoch.load()) return;
    // A std::exception from the callback is reported like a parse error, by the caller.
    if (callback) callback(r);
}

}  // namespace talven
