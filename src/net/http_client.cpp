#include "net/http_client.h"

#include "net/http_client_transfer.h"
#include "platform/process_exit.h"
#include "util/logger.h"
#include "util/test_point.h"

#include <algorithm>
#include <chrono>
#include <exception>

namespace talven::http_util {

struct http_request {
    http_callback callback;
    http_res response;
    TransferRequest transfer;
};

namespace {

constexpr const char* kTag = "[http_client] ";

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
    // The cast wraps after 2^32 ms, about 49.7 days; an unsigned end minus start is still right
    // across one wrap.
    return static_cast<uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {

// Shuts the client down when static objects are destroyed at exit. The client itself is never
// destroyed, so a host object destroyed later (an assistant torn down from the host's own static
// destructor, say) still meets a live client, which then refuses new requests.
struct ShutdownAtExit {
    http_client* client;
    ~ShutdownAtExit() { client->shutdown(); }
};

}  // namespace

http_client& http_client::instance() {
    static http_client* client = new http_client();
    static ShutdownAtExit shutdown_at_exit{client};
    return *client;
}

// The worker starts with the first request and ends at stop_worker.
http_client::http_client() = default;

http_client::~http_client() {
    shutdown();
}

void http_client::shutdown() {
    {
        std::lock_guard lock(pending_mutex_);
        if (shut_down_) return;
        shut_down_ = true;
    }
    // Inside the DLL's unloading nothing is joined: at process exit the worker is gone already,
    // and on FreeLibrary the loader lock is held, which the ending worker needs itself. A worker
    // still running then was left by a host that unloaded the library without destroying its
    // last assistant.
    if (platform::ProcessIsExiting() || platform::LibraryIsDetaching()) {
        std::lock_guard worker(worker_mutex_);
        if (worker_thread_.joinable()) worker_thread_.detach();
        return;
    }
    stop_worker();
}

// Under worker_mutex_, or on the worker itself.
void http_client::start_worker_if_needed() {
    std::lock_guard lock(pending_mutex_);
    start_worker_if_needed_locked();
}

// Under worker_mutex_ (or on the worker itself) and pending_mutex_.
void http_client::start_worker_if_needed_locked() {
    if (worker_thread_.joinable()) return;
    stop_ = false;
    worker_exited_ = false;
    cancel_.Reset();
    worker_thread_ = std::thread([this] { worker(); });
    worker_id_.store(worker_thread_.get_id());
}

void http_client::stop_worker() {
    {
        // Counted before worker_mutex_ is waited for: a request made from here on goes to
        // after_stop_ instead of waiting for the stop.
        std::lock_guard lock(pending_mutex_);
        ++stops_in_progress_;
    }
    std::lock_guard worker(worker_mutex_);
    stop_and_join_worker();
    bool perform_deferred = false;
    bool shut_down = false;
    {
        std::lock_guard lock(pending_mutex_);
        if (--stops_in_progress_ == 0 && !after_stop_.empty()) {
            pending_.insert(pending_.end(), after_stop_.begin(), after_stop_.end());
            after_stop_.clear();
            perform_deferred = true;
        }
        shut_down = shut_down_;
    }
    if (!perform_deferred) return;
    // Requests made during the stop get a worker of their own, with a full time limit.
    start_worker_if_needed();
    pending_cv_.notify_one();
    // Shutting down, nothing of ours may run on: they get a stop's grace like any queued request.
    if (shut_down) stop_and_join_worker();
}

// Under worker_mutex_.
void http_client::stop_and_join_worker() {
    if (!worker_thread_.joinable()) return;
    TALVEN_TEST_POINT("http.stop_worker.grace");
    {
        std::unique_lock lock(pending_mutex_);
        stop_ = true;
        pending_cv_.notify_all();
        // The queued requests (the stop request of the assistant just destroyed, say) get a
        // moment to go out; a dead peer is not waited for.
        if (!pending_cv_.wait_for(lock, kStopGrace, [this] { return worker_exited_; })) {
            lock.unlock();
            cancel_.Cancel();
        }
    }
    worker_thread_.join();
    worker_id_.store(std::thread::id());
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
    TransferRequest& transfer = request->transfer;
    transfer.timeout_ms = transfer_timeout_ms_.load();
    transfer.max_body_bytes = kMaxResponseBodyBytes;
    transfer.cancel = &cancel_;
    if (url.empty()) {
        res.result_code = 5;
    } else {
        res.url = url;
        transfer.url = url;
    }
    if (res.result_code == 0) transfer.body = body;
    if (res.result_code == 0) {
        std::vector<std::string>& lines = transfer.header_lines;
        if (const std::string referer = referer_for(url); !referer.empty()) {
            lines.push_back("Referer:" + referer);
        }
        lines.emplace_back("Content-Type:application/json");
        lines.insert(lines.end(), extra_headers.begin(), extra_headers.end());
        // A CR or LF would end the line early and smuggle in headers of its own.
        if (!std::all_of(lines.begin(), lines.end(), IsSafeHeaderLine)) res.result_code = 5;
    }
    if (res.result_code == 0 && !callback) res.result_code = 5;

    if (res.result_code != 0) {
        delete request;
        return 0;
    }
    request->callback = std::move(callback);
    int64_t id = 0;
    bool shut_down = false;
    {
        // Queued while the worker cannot be stopped, so that it performs this request. A
        // completion callback that submits runs on the worker, which runs by definition.
        std::unique_lock worker(worker_mutex_, std::defer_lock);
        const bool on_worker = worker_id_.load() == std::this_thread::get_id();
        for (;;) {
            {
                std::lock_guard lock(pending_mutex_);
                shut_down = shut_down_;
                if (shut_down) break;
                // A stop holds worker_mutex_ for as long as its grace for a dead peer: the
                // request waits for the next worker instead of its caller waiting for the stop.
                if (stops_in_progress_ > 0) {
                    res.request_id = id = ++request_counter_;
                    res.start_tick = GetTickCount();
                    res.end_tick = 0;
                    after_stop_.push_back(request);
                    break;
                }
            }
            // Held otherwise only by another submission starting the worker, a moment.
            if (on_worker || worker.try_lock()) {
                std::lock_guard lock(pending_mutex_);
                shut_down = shut_down_;
                if (shut_down) break;
                // A shut-down client starts no worker; a shutdown racing this waits for
                // worker_mutex_ and then performs what was queued.
                start_worker_if_needed_locked();
                res.request_id = id = ++request_counter_;
                res.start_tick = GetTickCount();
                res.end_tick = 0;
                pending_.push_back(request);
                break;
            }
            std::this_thread::yield();
        }
    }
    if (id == 0) {
        delete request;
        Log(LogLevel::WARN, kTag, "request rejected: the client has shut down at process exit");
        return 0;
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
            if (stop_ && pending_.empty()) {
                worker_exited_ = true;
                pending_cv_.notify_all();
                break;
            }
            request = pending_.front();
            pending_.pop_front();
        }
        http_res& res = request->response;
        TransferOutcome outcome;
        try {
            outcome = PerformTransfer(request->transfer);
        } catch (const std::exception& e) {
            outcome = TransferOutcome{};
            outcome.result_code = 1024;
            outcome.error_code = -kFailedInit;
            Log(LogLevel::ERROR, kTag, "transfer failed: ", e.what());
        }
        res.result_code = outcome.result_code;
        res.error_code = outcome.error_code;
        res.http_code = outcome.http_code;
        res.body = std::move(outcome.body);
        if (outcome.body_too_large) {
            Log(LogLevel::WARN, kTag, "response body exceeds ", kMaxResponseBodyBytes,
                " bytes, transfer aborted, request_id=", res.request_id);
            res.body.clear();  // a cut-off body is no answer to act on
        } else if (res.result_code != 0) {
            // The codes alone do not say which certificate was refused, or why.
            Log(LogLevel::WARN, kTag, "transfer failed, request_id=", res.request_id,
                ", error_code=", res.error_code, ": ", outcome.failure);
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
        // The swap gives each request to a single batch, hence one callback, and lets callbacks
        // run unlocked, so they can call post_json themselves.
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
        // The response dies here; a callback that needs it later has to copy it.
        delete request;
    }
}

}  // namespace talven::http_util
