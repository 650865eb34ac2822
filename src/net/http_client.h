// http_util::http_client: the process-wide background HTTP client for rare control requests.
//
// One worker thread performs transfers one at a time, in submission order, each on a fresh
// libwebsockets context and connection. Every accepted request calls back exactly once, on the
// worker thread or on a thread that submits another request; several callbacks may run at the
// same time. A rejected request (post_json returns 0) never calls back. Certificate and host-name
// verification stay on; TALVEN_CA_FILE and SSL_CERT_FILE add trusted certificates. No transfer
// runs longer than the transfer time limit (30 s by default), so a dead endpoint cannot hold the
// worker forever.
#pragma once

#include "net/http_client_transfer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace talven::http_util {

// A response body past this size aborts its transfer: result_code 1024, error_code -23 (a write
// error in libcurl's numbering), an empty body and a WARN line.
inline constexpr std::size_t kMaxResponseBodyBytes = std::size_t{1} << 20;

struct http_res {
    std::string body;
    // 0 success; 1 no transfer handle; 3 timed out; 5 invalid argument; 1024 other failure.
    int32_t result_code = 0;
    bool finished = false;
    int64_t http_code = 0;
    int64_t request_id = 0;
    // 28 for a time-out, else the negated code of a failed transfer in libcurl's numbering (7
    // refused, 6 unresolved host, 60 certificate rejected, ...), else 0.
    int32_t error_code = 0;
    uint32_t start_tick = 0;
    uint32_t end_tick = 0;
    std::string url;
};

using http_callback = std::function<void(const http_res&)>;

struct http_request;

class http_client {
  public:
    // The process-wide client. It is never destroyed: at exit, when static objects are destroyed,
    // it performs what is queued and shuts down, and refuses every later request (post_json
    // returns 0), so a request made from a static destructor meets no destroyed object.
    static http_client& instance();
    ~http_client();
    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    // Queues a POST of `body` (a GET when it is empty) with "Content-Type:application/json",
    // a Referer made of the url's scheme and host, and `extra_headers` (complete lines such as
    // "Cookie:a=b"). Returns the request id, or 0 when the request is rejected: empty url,
    // empty or CR/LF-carrying header line, empty callback, no transfer handle, or the client
    // shut down at process exit.
    int64_t post_json(const std::string& url, const std::string& body,
                      const std::vector<std::string>& extra_headers, http_callback callback);

    // Stops the worker thread and joins it; the next request starts a new one. The queued
    // requests get kStopGrace to finish; what is still running or queued then is cut short and
    // calls back as timed out (result_code 3), so a dead peer holds nobody. Called when the last
    // assistant is destroyed, so that no thread of the library outlives its use: a library
    // unloaded with its worker still running could only join it under the system's loader lock,
    // which the ending thread needs itself. Must not be called from a completion callback.
    void stop_worker();
    static constexpr std::chrono::milliseconds kStopGrace{2000};

    // Time limit of one transfer, applied to requests submitted afterwards.
    void set_transfer_timeout_ms(long timeout_ms);
    long transfer_timeout_ms() const;

    // Refuses every later request, then stops the worker as stop_worker does; at process exit or
    // while the library unloads, where nothing may be joined, it leaves the worker instead.
    // Idempotent.
    void shutdown();

  private:
    http_client();
    void worker();
    void deliver_finished();

    void start_worker_if_needed();
    void start_worker_if_needed_locked();
    void stop_and_join_worker();

    std::mutex worker_mutex_;  // guards starting and joining worker_thread_
    std::thread worker_thread_;
    std::atomic<std::thread::id> worker_id_{};
    TransferCancel cancel_;  // cuts the transfers short at a stop past its grace
    bool stop_ = false;
    bool shut_down_ = false;      // guarded by pending_mutex_
    bool worker_exited_ = false;  // under pending_mutex_
    std::deque<http_request*> pending_;
    // Requests made while a stop runs, performed by the worker started after it.
    std::deque<http_request*> after_stop_;
    int stops_in_progress_ = 0;
    // Guards pending_, after_stop_, stops_in_progress_, stop_, shut_down_ and worker_exited_.
    std::mutex pending_mutex_;
    std::condition_variable pending_cv_;
    std::deque<http_request*> finished_;
    std::mutex finished_mutex_;  // guards finished_
    std::atomic<int64_t> request_counter_{0};
    std::atomic<long> transfer_timeout_ms_{30000};
};

// Scheme, "://", host (with its port) and "/" of an http(s) url that has a "/" after the host;
// empty otherwise. Path and query are dropped.
std::string referer_for(const std::string& url);

// Milliseconds of the steady clock, wrapping like a 32-bit tick counter.
uint32_t GetTickCount();

}  // namespace talven::http_util
