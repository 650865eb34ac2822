// Reads an HTTP/1.1 response from the raw bytes of a connection: interim (1xx) responses are
// skipped, then the final status line and headers are read, then the body, delimited by its
// Content-Length, by chunked transfer coding or by the end of the connection.
//
// libwebsockets 4.1 takes an interim response such as "100 Continue" for the final one and hands
// everything after it over as body bytes; the HTTP client feeds those bytes through this reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talven::http_util {

class HttpResponseReader {
  public:
    // `max_body_bytes`: a body growing past it stops the reader (body_too_large()).
    explicit HttpResponseReader(std::size_t max_body_bytes);

    // Takes the next bytes of the connection; body bytes are appended to `body`.
    void Feed(std::string_view bytes, std::string& body);

    int64_t status() const { return status_; }  // 0 until the final status line is read
    bool complete() const { return state_ == State::kDone; }
    // The final response's body ends with the connection (no length, not chunked).
    bool ends_with_close() const { return state_ == State::kUntilClose; }
    bool malformed() const { return state_ == State::kMalformed; }
    bool body_too_large() const { return too_large_; }

  private:
    enum class State {
        kHead,
        kLength,
        kChunkSize,
        kChunkData,
        kChunkEnd,
        kTrailer,
        kUntilClose,
        kDone,
        kMalformed
    };

    // A whole head (status line and headers, without the blank line).
    void OnHead(std::string_view head);
    bool TakeBody(std::string_view bytes, std::string& body);

    const std::size_t max_body_bytes_;
    State state_ = State::kHead;
    std::string pending_;  // bytes of a head or a chunk-size line not yet complete
    int64_t status_ = 0;
    uint64_t left_ = 0;  // body or chunk bytes still to come
    bool too_large_ = false;
};

}  // namespace talven::http_util
