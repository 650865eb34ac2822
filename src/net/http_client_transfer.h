// One HTTP(S) request on its own libwebsockets context and connection, performed synchronously
// on the calling thread. The outcome uses the result numbering of http_res: 0 success, 3 with
// error 28 for a time-out, 1024 with a negative error for every other failure (the negated
// libcurl code of the same failure, which is what callers and logs already know).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct lws_context;

namespace talven::http_util {

// Error codes of failed transfers, in libcurl's numbering.
enum TransferError : int32_t {
    kUnsupportedScheme = 1,
    kFailedInit = 2,
    kMalformedUrl = 3,
    kCouldNotResolveHost = 6,
    kCouldNotConnect = 7,
    kPartialBody = 18,
    kBodyTooLarge = 23,
    kTimedOut = 28,
    kTlsConnectFailed = 35,
    kNothingReceived = 52,
    kReceiveFailed = 56,
    kPeerVerificationFailed = 60,
};

// Cuts short the transfers that run, or start, after Cancel: they end as timed out. For the
// client's shutdown, which must not wait on a dead peer. Callable from any thread.
class TransferCancel {
  public:
    void Cancel();
    bool Cancelled();
    // The running transfer's context, woken by Cancel; false when cancelled already.
    bool Attach(lws_context* context);
    void Detach();
    // Back to the start, for the next worker.
    void Reset();

  private:
    std::mutex mutex_;
    bool cancelled_ = false;
    lws_context* context_ = nullptr;
};

struct TransferRequest {
    std::string url;
    std::string body;                       // POST when not empty, GET otherwise
    std::vector<std::string> header_lines;  // written as they are, each ended by CR LF
    long timeout_ms = 30000;
    std::size_t max_body_bytes = 0;
    TransferCancel* cancel = nullptr;  // optional
};

struct TransferOutcome {
    int32_t result_code = 0;
    int32_t error_code = 0;
    int64_t http_code = 0;
    std::string body;
    bool body_too_large = false;
    std::string failure;  // readable reason of a failed transfer
};

struct UrlParts {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    int port = 0;
    std::string host_header;  // host, with the port when it is not the scheme's default
    std::string path;         // path and query, "/" at least; the fragment is dropped
};

// Splits an http or https url. A url without a scheme is taken as http. Returns 0 or the
// TransferError that a transfer of it would end with.
int32_t ParseUrl(const std::string& url, UrlParts& parts);

TransferOutcome PerformTransfer(const TransferRequest& request);

}  // namespace talven::http_util
