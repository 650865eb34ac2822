// http_util::http_client on Windows until its transport exists: every request is rejected as
// "no transfer handle" (post_json returns 0 and never calls back), which callers already handle.
#include "net/http_client.h"

#include "util/logger.h"

namespace talven::http_util {

http_client& http_client::instance() {
    static http_client client;
    return client;
}

http_client::http_client() = default;
http_client::~http_client() = default;

void http_client::set_transfer_timeout_ms(long timeout_ms) {
    transfer_timeout_ms_.store(timeout_ms);
}
long http_client::transfer_timeout_ms() const {
    return transfer_timeout_ms_.load();
}

int64_t http_client::post_json(const std::string&, const std::string&,
                               const std::vector<std::string>&, http_callback) {
    Log(LogLevel::WARN, "[http_client] no HTTP transport in this build, request not sent");
    return 0;
}

}  // namespace talven::http_util
