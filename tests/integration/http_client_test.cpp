// http_util::http_client against the recording Python peer (tools/devservices/http_peer.py).
#include "net/http_client.h"

#include "dev_service.h"
#include "log_capture.h"
#include "loopback.h"
#include "net/websocket_client_lws.h"
#include "util/logger.h"
#include "util/test_point.h"
#include "ws_test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace talven {
namespace {

using namespace std::chrono_literals;
using http_util::http_client;
using http_util::http_res;
using testing::DevService;
using ::testing::ElementsAre;
using ::testing::Pair;
using testing::ScopedEnv;
using testing::TestPki;

// One request as the peer recorded it. Headers stay a list of pairs rather than a map, so tests
// can check their order as well as their content.
struct Recorded {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// Reads one recorded line, a JSON object in which "headers" is an array of two-element [name,
// value] arrays. The Post tests use the result to see what went over the wire, which the client's
// own result does not show.
Recorded ParseRequest(const std::string& line) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    reader->parse(line.data(), line.data() + line.size(), &value, &errors);
    // The header list starts empty and the loop below fills it in recorded order.
    Recorded out{
        value["method"].asString(), value["path"].asString(), {}, value["body"].asString()};
    for (const Json::Value& header : value["headers"]) {
        out.headers.emplace_back(header[0].asString(), header[1].asString());
    }
    return out;
}

// Headers other than the ones the transport writes itself (Host, Content-Length, cache and
// connection control).
std::vector<std::pair<std::string, std::string>> OwnHeaders(const Recorded& request) {
    // Names are listed in lower case because the lookup below uses a lowered copy. Referer and
    // Content-Type are left out on purpose: the tests compare them.
    static const std::set<std::string> kTransportHeaders = {
        "host", "accept", "content-length", "pragma", "cache-control", "connection"};
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& header : request.headers) {
        std::string name = header.first;
        // The cast to unsigned char matters because std::tolower is undefined for negative char
        // values. Just the copy is lowered; the pair that is kept has its original spelling.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (kTransportHeaders.count(name) == 0) out.push_back(header);
    }
    return out;
}

// Base for the plain HTTP suites. The peer is started once per suite and shared by its tests, and
// http_client::instance() is one object for the whole process, so a setting changed by one test
// lasts until something resets it.
class HttpClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { peer_ = new DevService("http_peer.py"); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against port 0.
    void SetUp() override { ASSERT_NE(peer_->port(), 0) << "http_peer.py did not start"; }
    // Several tests shorten the transfer limit on the shared client, one down to 300 ms. Without
    // this reset the next test would inherit it.
    void TearDown() override { http_client::instance().set_transfer_timeout_ms(30000); }

    // Port 0 selects the peer's own port. A caller passes another port to reach an address where
    // the peer is not listening.
    std::string Url(const std::string& path, int port = 0) const {
        return "http://127.0.0.1:" + std::to_string(port ? port : peer_->port()) + path;
    }

    // Submits and waits for the one callback; nullopt when rejected or never called back.
    std::optional<http_res> Post(const std::string& url, const std::string& body,
                                 const std::vector<std::string>& headers = {}) {
        // The callback shares ownership of the promise because it can run after Post has given up
        // and returned; a reference to a local would then dangle.
        auto done = std::make_shared<std::promise<http_res>>();
        std::future<http_res> result = done->get_future();
        const int64_t id = http_client::instance().post_json(
            url, body, headers, [done](const http_res& res) { done->set_value(res); });
        // An id of 0 means the request was refused. No callback follows a refusal, so waiting
        // would just cost the full 20 s.
        if (id == 0) return std::nullopt;
        // This wait is shorter than the 30 s limit that TearDown restores, so a slow transfer can
        // end here as nullopt while it is still running.
        if (result.wait_for(20s) != std::future_status::ready) return std::nullopt;
        http_res res = result.get();
        // Checks for every caller that the id given to the callback is the one post_json returned.
        EXPECT_EQ(res.request_id, id);
        return res;
    }

    // The recorded request whose path contains `tag`.
    std::optional<Recorded> Received(const std::string& tag) {
        // The wait matches text in the recorded line, so a caller should pass a tag that other
        // requests to the same peer do not contain.
        auto line = peer_->WaitForLineContaining(tag, 5s);
        if (!line) return std::nullopt;
        return ParseRequest(*line);
    }

    static DevService* peer_;
};

DevService* HttpClientTest::peer_ = nullptr;

// Checks both ends of one exchange: first the result handed to the callback, then the request as
// the peer saw it.
TEST_F(HttpClientTest, PostsBodyWithContentTypeRefererAndExtraHeadersInOrder) {
    const std::string url = Url("/api/stop?tag=post");
    // Extra headers are passed as "Name:value" strings without a space; the peer records them
    // split, for example as Cookie and sid=42.
    const auto res = Post(url, R"({"task_id":"t1"})", {"Cookie:sid=42", "X-Trace:abc"});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_code, 0);
    EXPECT_EQ(res->error_code, 0);
    EXPECT_EQ(res->http_code, 200);
    EXPECT_TRUE(res->finished);
    EXPECT_EQ(res->url, url);
    // The peer answers with a JSON echo of method and path. The comparison is on the exact text,
    // including the spaces after the colons.
    EXPECT_EQ(res->body, R"({"method": "POST", "path": "/api/stop?tag=post"})");
    EXPECT_NE(res->end_tick, 0u);
    EXPECT_GE(res->end_tick - res->start_tick, 0u);

    const auto request = Received("tag=post");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    EXPECT_EQ(request->body, R"({"task_id":"t1"})");
    // ElementsAre fixes the order and also fails on any additional header. The Referer is the root
    // of the url's host and port, not the full url with its path and query.
    EXPECT_THAT(OwnHeaders(*request),
                ElementsAre(Pair("Referer", Url("/")), Pair("Content-Type", "application/json"),
                            Pair("Cookie", "sid=42"), Pair("X-Trace", "abc")));
}

// The name serves three purposes: the gtest case name, so it must be unique and use only
// characters gtest accepts there; the tag in the path that finds the recorded line; and the text
// printed on failure.
struct RefererCase {
    const char* name;
    const char* path;  // appended to http://127.0.0.1:<port>
    const char* body;
    const char* method;
    bool referer;
    // Lets gtest print the case name in its output instead of the raw bytes of the struct.
    friend std::ostream& operator<<(std::ostream& out, const RefererCase& c) {
        return out << c.name;
    }
};

class HttpRequestShapeTest : public HttpClientTest,
                             public ::testing::WithParamInterface<RefererCase> {};

TEST_P(HttpRequestShapeTest, SendsMethodAndRefererForUrl) {
    const RefererCase& c = GetParam();
    const auto res = Post(Url(c.path), c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_code, 0);
    EXPECT_EQ(res->http_code, 200);

    // Both the method and the tag must be on the same line, so a request sent with the wrong
    // method shows up as a missing line. The quotes make the search match a JSON string such as
    // "GET" and not letters inside other text.
    const auto line = peer_->WaitForLine(
        [&](const std::string& l) {
            return l.find(std::string("\"") + c.method + "\"") != std::string::npos &&
                   l.find(std::string("tag=") + c.name) != std::string::npos;
        },
        5s);
    ASSERT_TRUE(line) << "no " << c.method << " request recorded";
    const Recorded request = ParseRequest(*line);
    // The expected list is built in sending order, since comparing vectors checks order too.
    // Content-Type is expected even for the GET without a body.
    std::vector<std::pair<std::string, std::string>> expected;
    if (c.referer) expected.emplace_back("Referer", Url("/"));
    expected.emplace_back("Content-Type", "application/json");
    EXPECT_EQ(OwnHeaders(request), expected);
    EXPECT_EQ(request.body, c.body);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpRequestShapeTest,
    ::testing::Values(RefererCase{"EmptyBodyIsGet", "/q?tag=EmptyBodyIsGet", "", "GET", true},
                      RefererCase{"BodyIsPost", "/a/b/c?tag=BodyIsPost#frag", "{}", "POST", true},
                      // Nothing after the host: no Referer (the request line still asks for "/").
                      RefererCase{"HostOnlyHasNoReferer", "?tag=HostOnlyHasNoReferer", "{}", "POST",
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// One way for a transfer to end and the three codes it must report. result_code and error_code
// describe the transfer, http_code the server's answer, which stays 0 when none arrived.
struct FailureCase {
    const char* name;
    bool closed_port;
    const char* path;
    long timeout_ms;
    int32_t result_code;
    int32_t error_code;
    int64_t http_code;
    friend std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
        return out << c.name;
    }
};

class HttpOutcomeTest : public HttpClientTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(HttpOutcomeTest, ReportsOutcomeInResult) {
    const FailureCase& c = GetParam();
    // Must come before Post so that the case's limit applies to the request it submits.
    http_client::instance().set_transfer_timeout_ms(c.timeout_ms);
    const auto start = std::chrono::steady_clock::now();
    // Url treats port 0 as the peer's port, so just the closed_port case goes elsewhere.
    const auto res = Post(Url(c.path, c.closed_port ? testing::ClosedLoopbackPort() : 0), "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_code, c.result_code);
    EXPECT_EQ(res->error_code, c.error_code);
    EXPECT_EQ(res->http_code, c.http_code);
    EXPECT_TRUE(res->finished);
    // The bound lies well below the 30 s limit used by two of the cases, so a refused connection
    // has to be reported by itself and not by running into the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A 500 answer is a completed transfer: both codes are 0 and http_code is 500. NeverAnswered hits
// its 400 ms limit and reports 3 with a positive 28, while a refused connection reports 1024 with
// the curl code negated, -7.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpOutcomeTest,
    ::testing::Values(FailureCase{"ServerError", false, "/x?status=500", 30000, 0, 0, 500},
                      FailureCase{"NeverAnswered", false, "/x?hang=1", 400, 3, 28, 0},
                      // CURLE_COULDNT_CONNECT is 7.
                      FailureCase{"ConnectionRefused", true, "/x", 30000, 1024, -7, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The query tells the peer how to shape its answer; http_code is the status of the final answer,
// not of an interim one before it.
struct AnswerShapeCase {
    const char* name;
    const char* query;
    int64_t http_code;
    bool echo_body;  // the body is the peer's JSON echo; else empty
    friend std::ostream& operator<<(std::ostream& out, const AnswerShapeCase& c) {
        return out << c.name;
    }
};

class HttpAnswerShapeTest : public HttpClientTest,
                            public ::testing::WithParamInterface<AnswerShapeCase> {};

// Interim answers are skipped; answers without a body end the transfer at once although the
// server keeps the connection open (a wait for a body would run into the 5 s limit).
TEST_P(HttpAnswerShapeTest, FinalAnswerIsTakenWhateverComesBeforeOrAfterIt) {
    const AnswerShapeCase& c = GetParam();
    http_client::instance().set_transfer_timeout_ms(5000);
    // The path is kept in a variable because the peer echoes it back and the body check below
    // needs the same text.
    const std::string path = std::string("/shape?tag=") + c.name + "&" + c.query;
    const auto start = std::chrono::steady_clock::now();
    const auto res = Post(Url(path), "{}");
    ASSERT_TRUE(res);
    // Two seconds is far enough below the 5 s limit to tell an answer that ended at once from one
    // that was waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(res->result_code, 0);
    EXPECT_EQ(res->error_code, 0);
    EXPECT_EQ(res->http_code, c.http_code);
    // For ContinueThenOk the expected body is {"method": "POST", "path":
    // "/shape?tag=ContinueThenOk&interim=100"}.
    EXPECT_EQ(res->body, c.echo_body ? R"({"method": "POST", "path": ")" + path + "\"}" : "");
}

// With interim=100,103 the client passes over two interim answers before the chunked 200, and
// http_code must be 200 rather than 100 or 103.
INSTANTIATE_TEST_SUITE_P(
    Cases, HttpAnswerShapeTest,
    ::testing::Values(
        AnswerShapeCase{"NoContent", "status=204", 204, false},
        AnswerShapeCase{"NotModifiedWithLength", "status=304", 304, false},
        AnswerShapeCase{"ContinueThenOk", "interim=100", 200, true},
        AnswerShapeCase{"TwoInterimsThenChunked", "interim=100,103&chunked=1", 200, true},
        AnswerShapeCase{"ContinueThenNoContent", "interim=100&status=204", 204, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A resolver that never answers (the lookup parked where it would ask) costs the transfer its
// time limit, not the submitter anything; the next request goes through.
TEST_F(HttpClientTest, StalledNameLookupEndsAtTheTransferLimit) {
    http_client::instance().set_transfer_timeout_ms(300);
    {
        // The inner block limits how long the lookup is parked: the second request below resolves
        // the same name and needs the lookup to work again.
        test_point::ParkAt stalled("net.resolve:localhost");
        const auto start = std::chrono::steady_clock::now();
        // The url must use a name here. The numeric address from Url() needs no lookup and would
        // never reach the parked point.
        const auto res = Post("http://localhost:" + std::to_string(peer_->port()) + "/x", "{}");
        ASSERT_TRUE(res);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(res->result_code, 3);
        EXPECT_EQ(res->error_code, 28);
    }
    // The 300 ms limit suited the stalled request; the next one gets more time so that a slow
    // machine does not fail it.
    http_client::instance().set_transfer_timeout_ms(5000);
    const auto res =
        Post("http://localhost:" + std::to_string(peer_->port()) + "/x?tag=named", "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->http_code, 200);
}

#if defined(TALVEN_HTTP_EXIT_PROBE)
// A request posted after the client's exit step (from a host's static destructor) is refused
// instead of landing in a client that is gone.
TEST_F(HttpClientTest, RequestFromAStaticDestructorAfterShutdownIsRefused) {
    // Static destructors run when a process exits, so the case needs a process of its own, and its
    // exit status 0 is the verdict.
    EXPECT_EQ(testing::RunProcess({TALVEN_HTTP_EXIT_PROBE, Url("/x?tag=exit_probe")}), 0);
}
#endif

// A hostile endpoint cannot make the process hold more than the body limit.
TEST_F(HttpClientTest, BodyPastTheLimitAbortsTheTransfer) {
    // The expected log text below spells the limit out as 1048576, so a change to this constant
    // must be made there as well.
    const std::size_t limit = http_util::kMaxResponseBodyBytes;
    const struct {
        const char* name;
        std::size_t bytes;
        bool accepted;
    } cases[] = {{"at the limit", limit, true},
                 {"one byte past it", limit + 1, false},
                 {"far past it", 64 * limit, false}};
    for (const auto& c : cases) {
        // A fresh capture per case keeps the warning of one case from satisfying, or spoiling, the
        // check of another.
        testing::LogCapture log;
        const auto res = Post(Url("/big?body_bytes=" + std::to_string(c.bytes)), "{}");
        ASSERT_TRUE(res) << c.name;
        EXPECT_TRUE(res->finished) << c.name;
        if (c.accepted) {
            EXPECT_EQ(res->result_code, 0) << c.name;
            EXPECT_EQ(res->body.size(), c.bytes) << c.name;
            // A body of exactly the limit is ordinary: it arrives whole and nothing is logged.
            EXPECT_TRUE(log.Lines().empty()) << c.name;
        } else {
            EXPECT_EQ(res->result_code, 1024) << c.name;
            EXPECT_EQ(res->error_code, -23) << c.name;  // CURLE_WRITE_ERROR
            // The part received before the abort is not handed over, so a caller cannot mistake it
            // for a complete body.
            EXPECT_TRUE(res->body.empty()) << c.name;
            EXPECT_TRUE(log.Contains(LogLevel::WARN,
                                     "[http_client] response body exceeds 1048576 bytes, transfer "
                                     "aborted, request_id=" +
                                         std::to_string(res->request_id)))
                << c.name;
        }
    }
}

TEST_F(HttpClientTest, ThrowingCallbackIsLoggedAndTheClientGoesOn) {
    testing::LogCapture log;
    auto threw = std::make_shared<std::promise<void>>();
    ASSERT_NE(http_client::instance().post_json(Url("/throw"), "{}", {},
                                                [threw](const http_res&) {
                                                    // The promise is set first because nothing after the
                                                    // throw would run, and the test waits on it to know
                                                    // the callback was entered.
                                                    threw->set_value();
                                                    throw std::runtime_error("host bug");
                                                }),
              0);
    ASSERT_EQ(threw->get_future().wait_for(20s), std::future_status::ready);
    // This shows that the client still works after the exception. It also comes before the log
    // check because the promise is set before the throw, when the message cannot have been written
    // yet.
    EXPECT_TRUE(Post(Url("/after"), "{}"));
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[http_client] completion callback threw: host bug"));
}

// The worker's stop, at the last assistant's teardown: what is queued still goes out, a peer that
// never answers is waited for no longer than the grace, and the next request starts a new worker.
TEST_F(HttpClientTest, StopSendsWhatIsQueuedButWaitsForNoDeadPeer) {
    http_client& client = http_client::instance();
    std::vector<std::future<http_res>> results;
    // Order matters for the checks below: results[0] is the answer delayed by 200 ms, results[1]
    // the request that is never answered.
    for (const char* path : {"/stop-queued?delay_ms=200", "/stop-hung?hang=1"}) {
        auto done = std::make_shared<std::promise<http_res>>();
        results.push_back(done->get_future());
        ASSERT_NE(client.post_json(Url(path), "{}", {},
                                   [done](const http_res& res) { done->set_value(res); }),
                  0);
    }
    const auto started = std::chrono::steady_clock::now();
    client.stop_worker();
    const auto took = std::chrono::steady_clock::now() - started;
    // The hung request keeps the stop waiting for the full grace, hence the lower bound. The upper
    // bound shows that the wait ends there, with 2 s of slack for a slow machine.
    EXPECT_GE(took, http_client::kStopGrace);
    EXPECT_LT(took, http_client::kStopGrace + 2s);
    // A wait of 0 s demands that the callback has already run when stop_worker returns; the same
    // holds for the hung request below.
    ASSERT_EQ(results[0].wait_for(0s), std::future_status::ready);
    EXPECT_EQ(results[0].get().http_code, 200);
    ASSERT_EQ(results[1].wait_for(0s), std::future_status::ready);
    const http_res hung = results[1].get();
    // A request cut off by the stop reports the same pair, 3 and 28, as one that ran into its
    // transfer limit.
    EXPECT_EQ(hung.result_code, 3);
    EXPECT_EQ(hung.error_code, 28);
    EXPECT_TRUE(Post(Url("/after-stop"), "{}"));
    EXPECT_TRUE(Received("/after-stop"));
}

// A request made while the last assistant's teardown stops the worker (a new assistant's, say)
// is taken at once, not after the stop's grace for a dead peer, and is performed in full by the
// next worker.
TEST_F(HttpClientTest, RequestDuringAStopIsTakenAtOnceAndPerformedAfterIt) {
    http_client& client = http_client::instance();
    std::promise<http_res> hung_done;
    // This request gives the stop something to wait for, so that it enters its grace period.
    ASSERT_NE(client.post_json(Url("/stop-hung?hang=1"), "{}", {},
                               [&](const http_res& res) { hung_done.set_value(res); }),
              0);
    // The parking point has to be set up before the stopper thread starts, or the stop could pass
    // it unnoticed.
    test_point::ParkAt in_grace("http.stop_worker.grace");
    std::thread stopper([&] { client.stop_worker(); });
    // From here on the stop is known to be inside its grace, so the post below really falls into
    // it.
    ASSERT_TRUE(in_grace.WaitUntilParked());
    auto later_done = std::make_shared<std::promise<http_res>>();
    // Posting from another thread lets the test notice a call that blocks, instead of blocking
    // along with it.
    auto posted = std::async(std::launch::async, [&] {
        return client.post_json(Url("/during-stop"), "{}", {},
                                [later_done](const http_res& res) { later_done->set_value(res); });
    });
    // Must be read before Release: once the stop goes on, even a post that had been held up would
    // complete.
    const bool taken_at_once = posted.wait_for(1s) == std::future_status::ready;
    // Must precede the join, because the stopper thread stays parked until it is released.
    in_grace.Release();
    stopper.join();
    EXPECT_TRUE(taken_at_once);
    EXPECT_NE(posted.get(), 0);
    // The hung request belongs to the worker being stopped and ends with the stop, while the later
    // one is answered normally with 200.
    EXPECT_EQ(hung_done.get_future().get().result_code, 3);
    auto later = later_done->get_future();
    ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(later.get().http_code, 200);
    EXPECT_TRUE(Received("/during-stop"));
}

TEST_F(HttpClientTest, RejectedRequestsNeverCallBackAndTakeNoId) {
    int callbacks = 0;
    auto count = [&callbacks](const http_res&) { ++callbacks; };
    http_client& client = http_client::instance();
    // Four reasons for refusal, in order: an empty url, an empty header string, a header
    // containing a line break, which would turn one header into two on the wire, and an empty
    // callback.
    EXPECT_EQ(client.post_json("", "{}", {}, count), 0);
    EXPECT_EQ(client.post_json(Url("/r"), "{}", {""}, count), 0);
    EXPECT_EQ(client.post_json(Url("/r"), "{}", {"Cookie:a=b\r\nX-Evil:1"}, count), 0);
    EXPECT_EQ(client.post_json(Url("/r"), "{}", {}, http_util::http_callback()), 0);

    // Ids come from one counter: two accepted requests in a row get consecutive ids.
    const auto first = Post(Url("/r?tag=first"), "{}");
    EXPECT_EQ(client.post_json("", "{}", {}, count), 0);
    // The refused call sits between two accepted ones. If the first gets id 7, the second must get
    // 8; a refusal that used up an id would make it 9.
    const auto second = Post(Url("/r?tag=second"), "{}");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->request_id, first->request_id + 1);
    // Checked after the second request has completed, which gives a wrongly accepted request time
    // to call back.
    EXPECT_EQ(callbacks, 0);
    EXPECT_FALSE(peer_->WaitForLineContaining("X-Evil", 1ms));
}

TEST_F(HttpClientTest, RequestIdsAreUniqueAndEachCallbackRunsOnceAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 6;
    // Guards calls, returned and remaining, which the posting threads and the callbacks both
    // touch.
    std::mutex mutex;
    std::map<int64_t, int> calls;  // id -> callbacks seen
    std::set<int64_t> returned;
    std::promise<void> all_done;
    int remaining = kThreads * kPerThread;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                const int64_t id = http_client::instance().post_json(
                    Url("/ids?t=" + std::to_string(t)), "{}", {}, [&](const http_res& res) {
                        std::lock_guard lock(mutex);
                        ++calls[res.request_id];
                        // Counts down from 4 * 6 = 24; the callback that reaches 0 wakes the test.
                        if (--remaining == 0) all_done.set_value();
                    });
                std::lock_guard lock(mutex);
                // The callback may already have run before the id is stored here, so the two
                // collections are compared at the end and not along the way.
                returned.insert(id);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(all_done.get_future().wait_for(30s), std::future_status::ready);

    // The final callback sets the promise while holding the mutex, so taking it here waits until
    // that callback has let go.
    std::lock_guard lock(mutex);
    // A set drops duplicates, so a size of 24 proves that no id was given out twice.
    ASSERT_EQ(returned.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(returned.count(0), 0u);
    // 24 distinct ids with a spread of 23 leave no gap, for example 10 to 33. This relies on
    // nothing else posting at the same time.
    EXPECT_EQ(*returned.rbegin() - *returned.begin(), kThreads * kPerThread - 1);
    ASSERT_EQ(calls.size(), returned.size());
    for (const auto& [id, count] : calls) {
        EXPECT_EQ(count, 1) << "request " << id;
        EXPECT_EQ(returned.count(id), 1u);
    }
}

// ---- TLS ---------------------------------------------------------------------------------

class HttpsClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        pki_ = new TestPki();
        // If the certificates could not be made, the peers stay null. Each test therefore asserts
        // pki_->ok() before it uses one.
        if (!pki_->ok()) return;
        trusted_ = new DevService("http_peer.py", {"--cert", pki_->File("server.pem"), "--key",
                                                   pki_->File("server.key")});
        untrusted_ = new DevService("http_peer.py", {"--cert", pki_->File("untrusted.pem"), "--key",
                                                     pki_->File("untrusted.key")});
        wrong_host_ = new DevService("http_peer.py", {"--cert", pki_->File("wrong_host.pem"),
                                                      "--key", pki_->File("wrong_host.key")});
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also works after the early return in
        // setup. The peers go before the PKI whose files they were started with.
        delete trusted_;
        delete untrusted_;
        delete wrong_host_;
        delete pki_;
        trusted_ = untrusted_ = wrong_host_ = nullptr;
        pki_ = nullptr;
    }

    // Fetches /tls with an empty body, which post_json sends as a GET. The host can be given apart
    // from the port, so the same peer can be reached by address or by name.
    static http_res Get(int port, const std::string& host = "127.0.0.1") {
        std::promise<http_res> done;
        std::future<http_res> result = done.get_future();
        const std::string url = "https://" + host + ":" + std::to_string(port) + "/tls";
        EXPECT_NE(http_client::instance().post_json(url, "", {},
                                                    [&](const http_res& r) { done.set_value(r); }),
                  0);
        EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
        return result.get();
    }

    static TestPki* pki_;
    static DevService* trusted_;
    static DevService* untrusted_;
    static DevService* wrong_host_;
};

TestPki* HttpsClientTest::pki_ = nullptr;
DevService* HttpsClientTest::trusted_ = nullptr;
DevService* HttpsClientTest::untrusted_ = nullptr;
DevService* HttpsClientTest::wrong_host_ = nullptr;

TEST_F(HttpsClientTest, TrustsTestCaFromTalvenCaFileOnly) {
    ASSERT_TRUE(pki_->ok());
    // Unset so that a value from the surrounding environment cannot supply trust and hide what
    // TALVEN_CA_FILE does.
    ScopedEnv ssl_cert("SSL_CERT_FILE", std::nullopt);
    {
        // Ends with the inner block. The same peer is refused here and accepted below, so a change
        // to the variable must take effect between two transfers of one process.
        ScopedEnv none("TALVEN_CA_FILE", std::nullopt);
        // CURLE_PEER_FAILED_VERIFICATION is 60.
        EXPECT_EQ(Get(trusted_->port()).error_code, -60);
    }
    ScopedEnv ca("TALVEN_CA_FILE", pki_->File("ca.pem"));
    const http_res ok = Get(trusted_->port());
    EXPECT_EQ(ok.result_code, 0);
    EXPECT_EQ(ok.http_code, 200);
    // The same certificate has to be accepted for the name as well as for the address.
    EXPECT_EQ(Get(trusted_->port(), "localhost").http_code, 200);
    // With the test CA in place, a certificate it does not vouch for must still be refused.
    const http_res refused = Get(untrusted_->port());
    EXPECT_EQ(refused.result_code, 1024);
    EXPECT_EQ(refused.error_code, -60);
}

TEST_F(HttpsClientTest, TrustsTestCaFromSslCertFile) {
    ASSERT_TRUE(pki_->ok());
    // Unset so that SSL_CERT_FILE is the one variable that names the test CA here.
    ScopedEnv none("TALVEN_CA_FILE", std::nullopt);
    ScopedEnv ca("SSL_CERT_FILE", pki_->File("ca.pem"));
    const http_res ok = Get(trusted_->port());
    EXPECT_EQ(ok.result_code, 0);
    EXPECT_EQ(ok.http_code, 200);
}

// The result codes say only that a certificate was refused; the log says why.
TEST_F(HttpsClientTest, RefusedCertificateIsLoggedWithTheReason) {
    ASSERT_TRUE(pki_->ok());
    ScopedEnv ssl_cert("SSL_CERT_FILE", std::nullopt);
    ScopedEnv ca("TALVEN_CA_FILE", pki_->File("ca.pem"));
    // The three cases report identical codes and differ in the logged reason alone. The reason
    // texts are OpenSSL's wording, so they depend on the TLS library in use.
    const struct {
        DevService* peer;
        const char* reason;
        const char* host;
    } cases[] = {{untrusted_, "unable to get local issuer certificate", "127.0.0.1"},
                 // The url names 127.0.0.1; the certificate another host only.
                 {wrong_host_, "IP address mismatch", "127.0.0.1"},
                 // Connected by address, checked by the url's name.
                 {wrong_host_, "hostname mismatch", "localhost"}};
    for (const auto& c : cases) {
        testing::LogCapture log;
        const http_res refused = Get(c.peer->port(), c.host);
        EXPECT_EQ(refused.result_code, 1024) << c.reason;
        EXPECT_EQ(refused.error_code, -60) << c.reason;
        // The request id in the expected text ties the warning to this very transfer.
        EXPECT_TRUE(log.Contains(
            LogLevel::WARN,
            "[http_client] transfer failed, request_id=" + std::to_string(refused.request_id) +
                ", error_code=-60: TLS certificate verification failed: " + c.reason))
            << c.reason;
    }
}

// HTTPS transfers make TLS contexts of their own while WebSocket clients make and use theirs; a
// context made during another's handshake must not make that handshake fail, in either direction.
TEST_F(HttpsClientTest, TransfersAndWebSocketHandshakesOverlapWithoutFailing) {
    ASSERT_TRUE(pki_->ok());
    // Uses the same certificate as the trusted HTTPS peer, so one CA setting covers both kinds of
    // connection.
    DevService ws_peer("ws_peer.py",
                       {"--cert", pki_->File("server.pem"), "--key", pki_->File("server.key")});
    ASSERT_NE(ws_peer.port(), 0);
    ScopedEnv ssl_cert("SSL_CERT_FILE", std::nullopt);
    // Set before any starter thread exists and left alone until they are joined, since changing
    // the environment while other threads read it is not thread-safe.
    ScopedEnv ca("TALVEN_CA_FILE", pki_->File("ca.pem"));
    constexpr int kClients = 3;
    // 3 clients over 8 rounds make 24 handshakes of each kind, each round with different timing.
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        // Recorders first: the clients, destroyed before them, may still be inside a callback.
        std::vector<std::unique_ptr<testing::WsRecorder>> recorders;
        std::vector<std::unique_ptr<net::WebSocketClientLws>> clients;
        for (int i = 0; i < kClients; ++i) {
            recorders.push_back(std::make_unique<testing::WsRecorder>());
            clients.push_back(std::make_unique<net::WebSocketClientLws>());
            clients.back()->SetServer("127.0.0.1", ws_peer.port(), "/echo", true);
            // Attached before Connect so that no early event is missed.
            recorders.back()->Attach(*clients.back());
        }
        // Sized up front: each thread writes its own element, so no lock is needed and the vector
        // never reallocates under them.
        std::vector<http_res> results(kClients);
        std::vector<std::thread> starters;
        // Staggered over the time a context takes to load its trust, so that creations fall
        // into handshakes of the other kind.
        for (int i = 0; i < kClients; ++i) {
            // The gap between clients grows with the round: starts at 0, 3 and 6 ms in round 0,
            // and at 0, 10 and 20 ms in round 7.
            starters.emplace_back([c = clients[i].get(), delay = i * (3 + round)] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                c->Connect();
            });
            // These keep a gap of 4 ms and shift as a whole: 0, 4 and 8 ms in round 0, 7, 11 and
            // 15 ms in round 7. The two kinds therefore meet at different offsets each time.
            starters.emplace_back([&results, i, port = trusted_->port(), delay = i * 4 + round] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                results[i] = Get(port);
            });
        }
        // The join must come before results is read and before the clients are destroyed, as the
        // threads hold raw pointers to them.
        for (auto& starter : starters) starter.join();
        for (int i = 0; i < kClients; ++i) {
            EXPECT_TRUE(recorders[i]->WaitOpen()) << "round " << round << " client " << i;
            // Reports each recorded error with its message, so a failed handshake shows its cause
            // and not just a missing open.
            for (const auto& error : recorders[i]->errors()) {
                ADD_FAILURE() << "round " << round << ": " << error.message;
            }
            EXPECT_EQ(results[i].result_code, 0) << "round " << round << " request " << i;
            EXPECT_EQ(results[i].error_code, 0) << "round " << round << " request " << i;
        }
    }
}

}  // namespace
}  // namespace talven
