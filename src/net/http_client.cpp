#include "net/http_client.h"

#include "net/tls_trust.h"
#include "util/logger.h"

#include <curl/curl.h>

#include <chrono>
#include <exception>

namespace talven::http_util {

struct http_request {
    http_callback callback;
    http_res response;
    CURL* handle = nullptr;
    curl_slist* headers = nullptr;
    bool body_too_large = false;

    ~http_request() {
        if (headers) curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
};

namespace {

constexpr const char* kTag = "[http_client] ";

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
    if (!data || !user || size == 0 || count == 0) return 0;
    auto* request = static_cast<http_request*>(user);
    std::string& body = request->response.body;
    if (count > kMaxResponseBodyBytes / size ||
        body.size() + size * count > kMaxResponseBodyBytes) {
        // Returning less than was given makes libcurl abort the transfer.
        request->body_too_large = true;
        return 0;
    }
    body.append(data, size * count);
    return size * count;
}

CURLcode AddTrust(CURL*, void* ssl_context, void*) {
    net::AddExtraTrust(static_cast<SSL_CTX*>(ssl_context));
    return CURLE_OK;
}

bool IsSafeHeaderLine(const std::string& line) {
    return !line.empty() && line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

bool IsSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

// Same as matching the whole url against ^(http(s)?://[^\s/]+)/.* and keeping group 1.
std::string referer_for(const std::string& url) {
    std::size_t host_start = 0;
    if (url.rfind("http://", 0) == 0) {
        host_start = 7;
    } else if (url.rfind("https://", 0) == 0) {
        host_start = 8;
    } else {
        return {};
    }
    std::size_t host_end = host_start;
    while (host_end < url.size() && url[host_end] != '/' && !IsSpace(url[host_end])) ++host_end;
    if (host_end == host_start || host_end >= url.size() || url[host_end] != '/') return {};
    // ".*" covers the rest only when it has no line break.
    if (url.find_first_of("\r\n", host_end) != std::string::npos) return {};
    return url.substr(0, host_end) + "/";
}

uint32_t GetTickCount() {
    using namespace std::chrono;
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

http_client& http_client::instance() {
    static http_client client;
    return client;
}

http_client::http_client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    worker_thread_ = std::thread([this] { worker(); });
}

http_client::~http_client() {
    if (worker_thread_.joinable()) {
        {
            std::lock_guard lock(pending_mutex_);
            stop_ = true;
        }
        pending_cv_.notify_all();
        worker_thread_.join();
    }
    deliver_finished();
}

void http_client::set_transfer_timeout_ms(long timeout_ms) {
    transfer_timeout_ms_.store(timeout_ms);
}
long http_client::transfer_timeout_ms() const {
    return transfer_timeout_ms_.load();
}

int64_t http_client::post_json(const std::string& url, const std::string& body,
                               const std::vector<std::string>& extra_headers,
                               http_callback callback) {
    auto* request = new http_request();
    http_res& res = request->response;
    request->handle = curl_easy_init();
    if (!request->handle) {
        res.result_code = 1;
    } else {
        curl_easy_setopt(request->handle, CURLOPT_FORBID_REUSE, 1L);
        // Worker threads must not get signals from name resolution time-outs.
        curl_easy_setopt(request->handle, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(request->handle, CURLOPT_TIMEOUT_MS, transfer_timeout_ms_.load());
        curl_easy_setopt(request->handle, CURLOPT_SSL_CTX_FUNCTION, &AddTrust);
        curl_easy_setopt(request->handle, CURLOPT_PROTOCOLS_STR, "http,https");
    }
    if (res.result_code == 0) {
        if (url.empty()) {
            res.result_code = 5;
        } else {
            res.url = url;
            curl_easy_setopt(request->handle, CURLOPT_URL, res.url.c_str());
        }
    }
    if (res.result_code == 0 && !body.empty()) {
        curl_easy_setopt(request->handle, CURLOPT_POST, 1L);
        curl_easy_setopt(request->handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(request->handle, CURLOPT_COPYPOSTFIELDS, body.data());
    }
    if (res.result_code == 0) {
        curl_easy_setopt(request->handle, CURLOPT_WRITEDATA, request);
        curl_easy_setopt(request->handle, CURLOPT_WRITEFUNCTION, &AppendBody);
    }
    if (res.result_code == 0) {
        std::vector<std::string> lines;
        if (const std::string referer = referer_for(url); !referer.empty()) {
            lines.push_back("Referer:" + referer);
        }
        lines.emplace_back("Content-Type:application/json");
        lines.insert(lines.end(), extra_headers.begin(), extra_headers.end());
        for (const std::string& line : lines) {
            // A CR or LF would end the line early and smuggle in headers of its own.
            if (!IsSafeHeaderLine(line)) {
                res.result_code = 5;
                break;
            }
            curl_slist* grown = curl_slist_append(request->headers, line.c_str());
            if (!grown) {
                res.result_code = 1;
                break;
            }
            request->headers = grown;
        }
        if (res.result_code == 0) {
            curl_easy_setopt(request->handle, CURLOPT_HTTPHEADER, request->headers);
        }
    }
    if (res.result_code == 0 && !callback) res.result_code = 5;

    if (res.result_code != 0) {
        delete request;
        return 0;
    }
    request->callback = std::move(callback);
    res.request_id = ++request_counter_;
    res.start_tick = GetTickCount();
    res.end_tick = 0;
    const int64_t id = res.request_id;
    {
        std::lock_guard lock(pending_mutex_);
        pending_.push_back(request);
    }
    pending_cv_.notify_one();
    deliver_finished();
    return id;
}

void http_client::worker() {
    for (;;) {
        http_request* request = nullptr;
        {
            std::unique_lock lock(pending_mutex_);
            pending_cv_.wait(lock, [&] { return !pending_.empty() || stop_; });
            if (stop_ && pending_.empty()) break;
            request = pending_.front();
            pending_.pop_front();
        }
        http_res& res = request->response;
        const CURLcode result = curl_easy_perform(request->handle);
        if (result != CURLE_OK) {
            if (result == CURLE_OPERATION_TIMEDOUT) {
                res.result_code = 3;
                res.error_code = 28;
            } else {
                res.result_code = 1024;
                res.error_code = -static_cast<int32_t>(result);
            }
        } else {
            long code = 0;
            if (curl_easy_getinfo(request->handle, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
                code = 0;
            }
            res.http_code = code;
        }
        if (request->body_too_large) {
            Log(LogLevel::WARN, kTag, "response body exceeds ", kMaxResponseBodyBytes,
                " bytes, transfer aborted, request_id=", res.request_id);
            res.body.clear();  // a cut-off body is no answer to act on
        }
        res.finished = true;
        res.end_tick = GetTickCount();
        {
            std::lock_guard lock(finished_mutex_);
            finished_.push_back(request);
        }
        deliver_finished();
    }
}

void http_client::deliver_finished() {
    std::deque<http_request*> batch;
    {
        std::lock_guard lock(finished_mutex_);
        batch.swap(finished_);
    }
    for (http_request* request : batch) {
        // A throwing callback must not take the worker, or a submitter, down with it.
        try {
            request->callback(request->response);
        } catch (const std::exception& e) {
            Log(LogLevel::ERROR, kTag, "completion callback threw: ", e.what());
        } catch (...) {
            Log(LogLevel::ERROR, kTag, "completion callback threw");
        }
        delete request;
    }
}

}  // namespace talven::http_util
