#include "net/http_client_transfer.h"

#include "net/host_resolution.h"
#include "net/http_response_reader.h"
#include "net/tls_context_gate.h"
#include "net/tls_trust.h"
#include "util/logger.h"

#include <libwebsockets.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

namespace talven::http_util {
namespace {

constexpr const char* kTag = "[http_client] ";
constexpr std::size_t kReadChunk = 4096;
// How long the context creation waits for WebSocket handshakes, and the other way round.
constexpr std::chrono::milliseconds kTlsGateBound{1000};
// Room for the request line and headers (long cookies) and for the answer's headers.
constexpr unsigned int kRequestBufferBytes = 32 * 1024;
constexpr unsigned short kResponseHeaderBytes = 16 * 1024;
// libwebsockets' own connect and response limits sit past ours, so that ours decides.
constexpr unsigned int kLibraryTimeoutMarginS = 5;

// Only the text is lowered, so the words must be given in lower case.
bool ContainsAny(const std::string& text, std::initializer_list<const char*> words) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::any_of(words.begin(), words.end(),
                       [&](const char* word) { return lower.find(word) != std::string::npos; });
}

struct Transfer {
    Transfer(const TransferRequest& request, bool tls) : request(request), tls(tls) {}

    const TransferRequest& request;
    const bool tls;
    TransferOutcome outcome;
    std::vector<unsigned char> body_frame;  // LWS_PRE bytes of room, then the body
    bool body_pending = false;
    net::TlsHandshakeHold tls_handshake;
    std::string verify_error;
    std::string connection_error;
    bool connection_failed = false;
    bool established = false;
    bool length_by_close = false;  // no length and no chunks: the body ends with the connection
    // After an interim answer the library hands the rest over as body bytes: the final answer's
    // head and body are read from them here.
    std::optional<HttpResponseReader> after_interim;
    bool completed = false;
    bool closed = false;
    bool timed_out = false;
    bool done = false;

    int Handle(lws* wsi, int reason, void* user, void* in, std::size_t len);
    int AppendHeaders(lws* wsi, unsigned char** cursor, unsigned char* end);
    void Finish();
};

int OnEvent(lws* wsi, enum lws_callback_reasons reason, void* user, void* in, std::size_t len) {
    // Comes first because it concerns the context and not a connection: `user` is no
    // per-connection data here, and the Transfer is not needed.
    if (reason == LWS_CALLBACK_OPENSSL_LOAD_EXTRA_CLIENT_VERIFY_CERTS) {
        // Called while the context is made; `user` is its client SSL_CTX.
        for (const std::string& file : net::AddClientTrust(static_cast<SSL_CTX*>(user))) {
            Log(LogLevel::WARN, kTag, "extra CA file could not be loaded: ", file);
        }
        return 0;
    }
    if (!wsi) return 0;
    lws_context* context = lws_get_context(wsi);
    auto* transfer = context ? static_cast<Transfer*>(lws_context_user(context)) : nullptr;
    // Once done is set, late events are dropped, so a close that follows a completed answer cannot
    // change the result.
    if (!transfer || transfer->done) return 0;
    // Nothing may unwind through libwebsockets' C frames.
    try {
        return transfer->Handle(wsi, reason, user, in, len);
    } catch (const std::exception& e) {
        transfer->connection_error = e.what();
        transfer->Finish();
        return -1;
    }
}

int Transfer::AppendHeaders(lws* wsi, unsigned char** cursor, unsigned char* end) {
    // A copy, because the length line is added to it while the request stays const.
    std::vector<std::string> lines = request.header_lines;
    if (!request.body.empty()) {
        lines.push_back("Content-Length: " + std::to_string(request.body.size()));
    }
    for (const std::string& line : lines) {
        // The 2 is for CR and LF; the test comes before the copy, so a line is written whole or
        // not at all.
        if (static_cast<std::size_t>(end - *cursor) < line.size() + 2) {
            connection_error = "request headers too long";
            return -1;
        }
        std::memcpy(*cursor, line.data(), line.size());
        *cursor += line.size();
        *(*cursor)++ = '\r';
        *(*cursor)++ = '\n';
    }
    if (!request.body.empty()) {
        // lws_write may use the LWS_PRE bytes in front of its data, so the body is copied behind
        // that much room. It is only prepared here, as the headers have not gone out yet; the
        // writable event asked for below sends it.
        body_frame.assign(LWS_PRE, 0);
        body_frame.insert(body_frame.end(), request.body.begin(), request.body.end());
        body_pending = true;
        lws_client_http_body_pending(wsi, 1);
        lws_callback_on_writable(wsi);
    }
    return 0;
}

int Transfer::Handle(lws* wsi, int reason, void* user, void* in, std::size_t len) {
    switch (reason) {
        case LWS_CALLBACK_OPENSSL_PERFORM_SERVER_CERT_VERIFICATION:
            // `user` is the X509_STORE_CTX, `len` OpenSSL's verdict; keep the first reason.
            if (len == 0 && verify_error.empty() && user) {
                verify_error = net::DescribeVerifyError(
                    X509_STORE_CTX_get_error(static_cast<X509_STORE_CTX*>(user)));
            }
            return 0;
        case LWS_CALLBACK_CLIENT_APPEND_HANDSHAKE_HEADER:
            // The request goes out once the TLS handshake and its certificate check are over:
            // other clients may make contexts again.
            tls_handshake.End();
            if (!in) return -1;
            return AppendHeaders(wsi, static_cast<unsigned char**>(in),
                                 *static_cast<unsigned char**>(in) + len);
        case LWS_CALLBACK_CLIENT_HTTP_WRITEABLE: {
            if (!body_pending) return 0;
            body_pending = false;
            const int size = static_cast<int>(body_frame.size() - LWS_PRE);
            if (lws_write(wsi, body_frame.data() + LWS_PRE, static_cast<std::size_t>(size),
                          LWS_WRITE_HTTP_FINAL) != size) {
                return -1;
            }
            lws_client_http_body_pending(wsi, 0);
            return 0;
        }
        case LWS_CALLBACK_ESTABLISHED_CLIENT_HTTP: {
            tls_handshake.End();
            established = true;
            outcome.http_code = lws_http_client_http_response(wsi);
            if (outcome.http_code >= 100 && outcome.http_code < 200 && outcome.http_code != 101) {
                outcome.http_code = 0;
                after_interim.emplace(request.max_body_bytes);
                return 0;
            }
            if (outcome.http_code == 204 || outcome.http_code == 304) {
                // No body follows, even on a connection the server keeps open.
                completed = true;
                Finish();
                return 0;
            }
            char encoding[64] = {};
            const bool chunked = lws_hdr_copy(wsi, encoding, sizeof encoding,
                                              WSI_TOKEN_HTTP_TRANSFER_ENCODING) > 0 &&
                                 ContainsAny(encoding, {"chunked"});
            length_by_close =
                !chunked && lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH) <= 0;
            return 0;
        }
        case LWS_CALLBACK_RECEIVE_CLIENT_HTTP: {
            char buffer[LWS_PRE + kReadChunk];
            char* cursor = buffer + LWS_PRE;
            int size = static_cast<int>(kReadChunk);
            return lws_http_client_read(wsi, &cursor, &size) < 0 ? -1 : 0;
        }
        case LWS_CALLBACK_RECEIVE_CLIENT_HTTP_READ: {
            std::string& body = outcome.body;
            if (after_interim) {
                after_interim->Feed(std::string_view(static_cast<const char*>(in), len), body);
                outcome.http_code = after_interim->status();
                if (after_interim->body_too_large()) outcome.body_too_large = true;
                if (after_interim->complete()) completed = true;
                if (after_interim->complete() || after_interim->malformed()) {
                    Finish();
                    return -1;
                }
                length_by_close = after_interim->ends_with_close();
                return 0;
            }
            if (len > request.max_body_bytes || body.size() > request.max_body_bytes - len) {
                outcome.body_too_large = true;
                Finish();
                return -1;
            }
            body.append(static_cast<const char*>(in), len);
            return 0;
        }
        case LWS_CALLBACK_COMPLETED_CLIENT_HTTP:
            // After an interim answer only the reader knows where the final one ends.
            completed =
                !after_interim || after_interim->complete() || after_interim->ends_with_close();
            Finish();
            return 0;
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            connection_failed = true;
            if (in) {
                const char* text = static_cast<const char*>(in);
                connection_error.assign(text, len ? len : strnlen(text, 512));
            }
            Finish();
            return 0;
        case LWS_CALLBACK_CLOSED_CLIENT_HTTP:
            closed = true;
            Finish();
            return 0;
        case LWS_CALLBACK_TIMER:
            timed_out = true;
            Finish();
            return -1;
        case LWS_CALLBACK_WSI_DESTROY:
            Finish();
            return 0;
        default:
            return 0;
    }
}

void Transfer::Finish() {
    // Also ends the hold for transfers that stop before their headers are written, such as a
    // failed handshake, so that others need not wait for it.
    tls_handshake.End();
    done = true;
}

// The most specific cause goes first. A refused certificate gives 60 even though its text may
// contain "cert", which alone would give 35. The TLS words count only for a TLS transfer, and text
// that matches nothing gives 7.
int32_t ConnectionErrorCode(const Transfer& transfer) {
    if (!transfer.verify_error.empty()) return kPeerVerificationFailed;
    const std::string& text = transfer.connection_error;
    if (ContainsAny(text, {"getaddrinfo", "lookup", "resolv", "dns"})) return kCouldNotResolveHost;
    if (transfer.tls && ContainsAny(text, {"ssl", "tls", "cert"})) return kTlsConnectFailed;
    return kCouldNotConnect;
}

// A time-out becomes 3 with a positive 28; another error is negated, so 6 becomes 1024 with -6.
// The status is reset so that a transfer failing after a 200 does not report it, while the body
// stays as received.
void SetFailure(TransferOutcome& outcome, int32_t error, std::string reason) {
    outcome.result_code = error == kTimedOut ? 3 : 1024;
    outcome.error_code = error == kTimedOut ? kTimedOut : -error;
    outcome.http_code = 0;
    outcome.failure = std::move(reason);
}

// The order of the tests is the ranking. For example, a 200 with a length of 10 that closes after
// 4 bytes is closed and established but not length_by_close, so it falls through to the last
// branch: 1024 with -18.
void Conclude(Transfer& transfer) {
    TransferOutcome& outcome = transfer.outcome;
    if (outcome.body_too_large) {
        SetFailure(outcome, kBodyTooLarge, "response body too large");
    } else if (transfer.completed ||
               (transfer.closed && transfer.established && transfer.length_by_close)) {
        outcome.result_code = 0;
        outcome.error_code = 0;
    } else if (transfer.timed_out) {
        SetFailure(outcome, kTimedOut, "timed out");
    } else if (transfer.connection_failed || !transfer.established) {
        std::string reason = transfer.connection_error.empty() ? std::string("connection failed")
                                                               : transfer.connection_error;
        if (!transfer.verify_error.empty()) {
            reason = "TLS certificate verification failed: " + transfer.verify_error;
        }
        // Without a connection error event, the connection ended before an answer came, which is
        // reported as 52 and not as a failure to connect.
        const bool anything = transfer.connection_failed;
        SetFailure(outcome, anything ? ConnectionErrorCode(transfer) : kNothingReceived, reason);
    } else {
        SetFailure(outcome, kPartialBody, "connection closed before the whole body arrived");
    }
}

}  // namespace

// Fills `parts` as it goes, so on an error some fields may already be set; use them only after a
// 0.
int32_t ParseUrl(const std::string& url, UrlParts& parts) {
    std::size_t authority_start = 0;
    parts.tls = false;
    if (const std::size_t scheme_end = url.find("://"); scheme_end != std::string::npos) {
        std::string scheme = url.substr(0, scheme_end);
        std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (scheme == "https") {
            parts.tls = true;
        } else if (scheme != "http") {
            return kUnsupportedScheme;
        }
        authority_start = scheme_end + 3;
    }
    const std::size_t authority_end =
        std::min(url.find_first_of("/?#", authority_start), url.size());
    std::string authority = url.substr(authority_start, authority_end - authority_start);
    // User info before the last '@' is dropped and not sent in any form.
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    std::string host = authority;
    std::string port_text;
    // Brackets are tested first, as the host inside has colons of its own. "[a:b]:81" has its ']'
    // at 4, giving host "a:b" and port text "81".
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return kMalformedUrl;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':') return kMalformedUrl;
            port_text = authority.substr(close + 2);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
        host = authority.substr(0, colon);
        port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return kMalformedUrl;
    const int default_port = parts.tls ? 443 : 80;
    parts.port = default_port;
    // An empty port, as in "h:", keeps the default. At most five digits means stoi cannot
    // overflow; 99999 gets through to the range test and fails there.
    if (!port_text.empty()) {
        if (port_text.size() > 5 || !std::all_of(port_text.begin(), port_text.end(),
                                                 [](unsigned char c) { return std::isdigit(c); })) {
            return kMalformedUrl;
        }
        parts.port = std::stoi(port_text);
        if (parts.port < 1 || parts.port > 65535) return kMalformedUrl;
    }
    parts.host = host;
    // Puts back the brackets removed above. For https, host "h" with port 443 gives "h" and with
    // port 8443 gives "h:8443".
    const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    parts.host_header =
        parts.port == default_port ? bracketed : bracketed + ":" + std::to_string(parts.port);
    std::string path = url.substr(authority_end);
    path = path.substr(0, path.find('#'));
    // A query right after the host needs the slash: "?a=1#x" becomes "/?a=1".
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    parts.path = path;
    return 0;
}

TransferOutcome PerformTransfer(const TransferRequest& request) {
    UrlParts parts;
    if (const int32_t error = ParseUrl(request.url, parts); error != 0) {
        TransferOutcome outcome;
        SetFailure(outcome, error, "unusable url");
        return outcome;
    }
    Transfer transfer(request, parts.tls);

    lws_protocols protocols[2];
    std::memset(protocols, 0, sizeof protocols);
    protocols[0].name = "talven-http";
    protocols[0].callback = &OnEvent;
    protocols[0].rx_buffer_size = kReadChunk;

    lws_set_log_level(0, nullptr);
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.gid = -1;
    info.uid = -1;
    // A plain request gets no TLS context and so does not load the trust store.
    info.options = parts.tls ? LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT | net::ClientTrustOptions() : 0;
    info.user = &transfer;
    info.pt_serv_buf_size = kRequestBufferBytes;
    info.max_http_header_data = kResponseHeaderBytes;
    if (request.timeout_ms > 0) {
        const auto limit_s = static_cast<unsigned int>((request.timeout_ms + 999) / 1000);
        info.timeout_secs = limit_s + kLibraryTimeoutMarginS;
        info.connect_timeout_secs = limit_s + kLibraryTimeoutMarginS;
    }
    if (parts.tls) net::TlsContextGate::Instance().BeginCreation(kTlsGateBound);
    lws_context* context = lws_create_context(&info);
    if (parts.tls) net::TlsContextGate::Instance().EndCreation();
    if (!context) {
        SetFailure(transfer.outcome, kFailedInit, "no transfer context");
        return transfer.outcome;
    }

    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::milliseconds(request.timeout_ms);
    // Resolved here, within the transfer's limit, and handed to the library as a numeric
    // address: its own lookup would run inside the connect call, with no limit of ours.
    net::HostResolution resolution(parts.host);
    net::HostResolution::State resolved = net::HostResolution::State::kPending;
    while ((resolved = resolution.Wait(std::chrono::milliseconds(50))) ==
           net::HostResolution::State::kPending) {
        if (request.timeout_ms > 0 && std::chrono::steady_clock::now() - start >= limit) break;
        // A stop past its grace gives up a stalled lookup as it does a stalled transfer.
        if (request.cancel && request.cancel->Cancelled()) break;
    }
    if (resolved != net::HostResolution::State::kResolved) {
        lws_context_destroy(context);
        if (resolved == net::HostResolution::State::kPending) {
            SetFailure(transfer.outcome, kTimedOut, "DNS lookup of " + parts.host + " timed out");
        } else {
            SetFailure(transfer.outcome, kCouldNotResolveHost,
                       "DNS lookup of " + parts.host + " failed: " + resolution.error());
        }
        return transfer.outcome;
    }
    const std::string address = resolution.address();
    lws_client_connect_info connect;
    std::memset(&connect, 0, sizeof connect);
    connect.context = context;
    connect.address = address.c_str();
    connect.port = parts.port;
    connect.ssl_connection = (parts.tls ? LCCSCF_USE_SSL : 0) | LCCSCF_HTTP_NO_FOLLOW_REDIRECT;
    connect.path = parts.path.c_str();
    connect.host = parts.host_header.c_str();
    connect.method = request.body.empty() ? "GET" : "POST";
    connect.alpn = "http/1.1";
    // Bound by name, or libwebsockets 4.1 swallows the response body instead of handing it over.
    connect.local_protocol_name = protocols[0].name;
    if (parts.tls) transfer.tls_handshake.Begin(kTlsGateBound);
    lws* wsi = lws_client_connect_via_info(&connect);
    if (!wsi) {
        transfer.connection_failed = true;
        transfer.done = true;
    } else if (request.timeout_ms > 0) {
        // Wakes the service loop at the limit even when the peer sends nothing.
        lws_set_timer_usecs(wsi, static_cast<lws_usec_t>(request.timeout_ms) * 1000);
    }
    bool check_ours = !parts.tls;
    const auto protect = [&] {
        if (check_ours || !wsi || transfer.done) return;
        if (net::TakeOverCertificateCheck(wsi, &transfer.verify_error)) {
            check_ours = true;
            transfer.tls_handshake.End();
        }
    };
    protect();
    if (request.cancel && !request.cancel->Attach(context)) transfer.timed_out = true;
    while (!transfer.done && !transfer.timed_out) {
        if (request.timeout_ms > 0 && std::chrono::steady_clock::now() - start >= limit) {
            transfer.timed_out = true;
            break;
        }
        if (lws_service(context, 0) < 0) break;
        protect();
        if (request.cancel && request.cancel->Cancelled()) transfer.timed_out = true;
    }
    if (request.cancel) request.cancel->Detach();
    transfer.done = true;  // events of the teardown below are not wanted
    transfer.tls_handshake.End();
    lws_context_destroy(context);
    Conclude(transfer);
    return transfer.outcome;
}

void TransferCancel::Cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (context_) lws_cancel_service(context_);
}

bool TransferCancel::Cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool TransferCancel::Attach(lws_context* context) {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    context_ = context;
    return true;
}

void TransferCancel::Detach() {
    std::lock_guard lock(mutex_);
    context_ = nullptr;
}

void TransferCancel::Reset() {
    std::lock_guard lock(mutex_);
    cancelled_ = false;
    context_ = nullptr;
}

}  // namespace talven::http_util
