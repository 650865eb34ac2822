// WebSocketClientLws on loopback next to two references, all against ws_peer.py in the same run:
// a Python websockets client, and a plain single-threaded C client on the same libwebsockets
// (lws_plain_client.c, beside this program), whose figures show what our threads and queues cost:
//   burst   read throughput: the peer frames a burst of binary messages itself and writes them in
//           one go, so the client's reading sets the pace
//   echo    one message at a time (round trip) and pipelined through /echo; the Python peer's echo
//           loop bounds the pipelined figure for both clients
//
//   talven_ws_bench [--out DIR] [rounds=2000] [messages=20000] [size=64] [burst=100000]
#include "net/websocket_client_lws.h"

#include "bench_output.h"
#include "dev_service.h"
#include "util/json.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using talven::bench::Percentile;

// Targets against the Python client: reading at least this many times as fast, and a round
// trip at most this fraction of its.
constexpr double kTargetBurstRatio = 5.0;
constexpr double kTargetRoundTripRatio = 0.8;

struct Figures {
    double p50_us = 0;
    double p99_us = 0;
    double msgs_per_s = 0;
    double burst_msgs_per_s = 0;
    double cpu_s = 0;  // the client's CPU time (every thread) for the whole protocol
};

// A connected client that counts the messages it receives.
class CountingClient {
  public:
    // The handlers are set before Open() connects, so no early event is lost. They capture this,
    // so the object has to stay in place for as long as the connection can call them.
    CountingClient(int port, const std::string& path) {
        client_.SetServer("127.0.0.1", port, path, false);
        client_.SetOnOpen([this] {
            std::lock_guard lock(mutex_);
            open_ = true;
            changed_.notify_all();
        });
        // Wakes the waiter only once its count is reached, as a host would not wake a thread
        // for every message either.
        client_.SetOnMessage([this](const std::vector<uint8_t>&) {
            std::lock_guard lock(mutex_);
            if (++received_ >= awaited_) changed_.notify_all();
        });
    }
    // Disconnects while the mutex and condition variable still exist. Members are destroyed in
    // reverse order, so without this they would be gone before client_, whose handlers use them.
    ~CountingClient() { client_.Disconnect(); }

    // A successful Connect() is not enough; the open handler must also have run, within 10
    // seconds. The predicate covers an open that arrives before the wait begins.
    bool Open() {
        if (!client_.Connect()) return false;
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }
    // The count is a total since the connection was made, not a number of further messages. It is
    // stored under the handler's lock, so either the handler sees the new goal or the predicate
    // already sees the messages; no wake-up is lost. Gives false after 60 seconds.
    bool WaitFor(long count) {
        std::unique_lock lock(mutex_);
        awaited_ = count;
        return changed_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return received_ >= count; });
    }
    long received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    talven::net::WebSocketClientLws& socket() { return client_; }

  private:
    talven::net::WebSocketClientLws client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // These three are shared between the socket's handlers and the measuring thread, and are
    // touched only with mutex_ held.
    long received_ = 0;
    long awaited_ = 0;
    bool open_ = false;
};

// Both phases use one connection, so the received count runs on from the round trips into the
// pipelined part.
bool MeasureEcho(int port, int rounds, int messages, int size, Figures& out) {
    CountingClient client(port, "/echo");
    if (!client.Open()) return false;
    const std::vector<uint8_t> payload(static_cast<std::size_t>(size), 0);
    // The first 200 round trips are made but not sampled, so that start-up costs stay out of the
    // percentiles.
    const int warmup = 200;
    std::vector<double> samples;
    for (int i = 0; i < warmup + rounds; ++i) {
        const auto start = Clock::now();
        client.socket().SendBinary(payload);
        // Each message is expected back once, so round i is complete when the total reaches i + 1.
        // The next send waits for that, which keeps a single message in flight.
        if (!client.WaitFor(i + 1)) return false;
        if (i >= warmup) {
            samples.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    out.p50_us = Percentile(samples, 0.50);
    out.p99_us = Percentile(samples, 0.99);

    // With the default arguments this is 200 + 2000 = 2200, so the pipelined part waits for a
    // total of 22,200. Taken before the first send, since replies already arrive while the loop is
    // still sending.
    const long base = client.received();
    const auto start = Clock::now();
    for (int i = 0; i < messages; ++i) client.socket().SendBinary(payload);
    if (!client.WaitFor(base + messages)) return false;
    out.msgs_per_s = messages / std::chrono::duration<double>(Clock::now() - start).count();
    return true;
}

// Uses a fresh connection, so the count starts at zero and reaching burst means the whole burst
// was read. The time includes the command's way to the peer, which weighs less the larger the
// burst is.
bool MeasureBurst(int port, int burst, int size, Figures& out) {
    CountingClient client(port, "/script");
    if (!client.Open()) return false;
    Json::Value command(Json::objectValue);
    command["op"] = "burst";
    command["count"] = burst;
    command["size"] = size;
    const std::string text = talven::WriteJson(command);
    const auto start = Clock::now();
    // The JSON command travels as a binary message, the same kind of frame that the echo run
    // sends.
    client.socket().SendBinary(std::vector<uint8_t>(text.begin(), text.end()));
    if (!client.WaitFor(burst)) return false;
    out.burst_msgs_per_s = burst / std::chrono::duration<double>(Clock::now() - start).count();
    return true;
}

// Runs a reference client that prints its figures as one JSON line.
bool MeasureReference(const std::string& command, Figures& out) {
    const double cpu_before = talven::bench::ChildrenCpuSeconds();
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    out.cpu_s = talven::bench::ChildrenCpuSeconds() - cpu_before;
    Json::Value result;
    if (!got || status != 0 || !talven::ParseJson(line, result)) return false;
    out.p50_us = result["p50_us"].asDouble();
    out.p99_us = result["p99_us"].asDouble();
    out.msgs_per_s = result["msgs_per_s"].asDouble();
    out.burst_msgs_per_s = result["burst_msgs_per_s"].asDouble();
    return out.burst_msgs_per_s > 0;
}

bool MeasurePython(int port, int rounds, int messages, int size, int burst, Figures& out) {
    const std::string base = "ws://127.0.0.1:" + std::to_string(port);
    return MeasureReference("/usr/bin/python3 '" + talven::testing::SourceDir() +
                                "/tools/devservices/ws_bench_client.py' --url " + base +
                                "/echo --burst-url " + base + "/script --rounds " +
                                std::to_string(rounds) + " --messages " + std::to_string(messages) +
                                " --size " + std::to_string(size) + " --burst " +
                                std::to_string(burst),
                            out);
}

bool MeasurePlainLws(const char* self, int port, int rounds, int messages, int size, int burst,
                     Figures& out) {
    std::string dir = self;
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    return MeasureReference("'" + dir + "talven_lws_plain_client' " + std::to_string(port) + " " +
                                std::to_string(rounds) + " " + std::to_string(messages) + " " +
                                std::to_string(size) + " " + std::to_string(burst),
                            out);
}

}  // namespace

int main(int argc, char** argv) {
    talven::bench::BenchOutput out(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int size = argc > 3 ? std::atoi(argv[3]) : 64;
    const int burst = argc > 4 ? std::atoi(argv[4]) : 100000;

    talven::testing::DevService server("ws_peer.py");
    if (server.port() == 0) {
        std::fprintf(stderr, "ws_peer.py did not start\n");
        return 1;
    }
    Figures ours;
    Figures python;
    const double cpu_before = talven::bench::ProcessCpuSeconds();
    if (!MeasureBurst(server.port(), burst, size, ours) ||
        !MeasureEcho(server.port(), rounds, messages, size, ours)) {
        std::fprintf(stderr, "WebSocketClientLws run failed\n");
        return 1;
    }
    ours.cpu_s = talven::bench::ProcessCpuSeconds() - cpu_before;
    if (!MeasurePython(server.port(), rounds, messages, size, burst, python)) {
        std::fprintf(stderr, "python client run failed\n");
        return 1;
    }
    Figures plain;
    if (!MeasurePlainLws(argv[0], server.port(), rounds, messages, size, burst, plain)) {
        std::fprintf(stderr, "plain libwebsockets client run failed\n");
        return 1;
    }
    std::printf("loopback, %d-byte binary messages: burst of %d, %d round trips, %d pipelined\n",
                size, burst, rounds, messages);
    const std::string reference = "python websockets client";
    out.Write({"WebSocket message throughput (read burst)", ours.burst_msgs_per_s, "msg/s",
               reference, python.burst_msgs_per_s, ">= 5x reference",
               ours.burst_msgs_per_s >= kTargetBurstRatio * python.burst_msgs_per_s});
    out.Write({"WebSocket echo throughput (peer-bound)", ours.msgs_per_s, "msg/s", reference,
               python.msgs_per_s, "", std::nullopt});
    out.Write({"WebSocket echo round trip p50", ours.p50_us / 1000.0, "ms", reference,
               python.p50_us / 1000.0, "<= 0.8x reference",
               ours.p50_us <= kTargetRoundTripRatio * python.p50_us});
    out.Write({"WebSocket echo round trip p99", ours.p99_us / 1000.0, "ms", reference,
               python.p99_us / 1000.0, "", std::nullopt});
    // Our cost over the library itself: the same figures of the plain C client.
    const std::string plain_reference = "plain libwebsockets C client";
    out.Write({"WebSocket read burst, over plain lws", ours.burst_msgs_per_s, "msg/s",
               plain_reference, plain.burst_msgs_per_s, "", std::nullopt});
    out.Write({"WebSocket echo throughput, over plain lws", ours.msgs_per_s, "msg/s",
               plain_reference, plain.msgs_per_s, "", std::nullopt});
    out.Write({"WebSocket echo round trip p50, over plain lws", ours.p50_us / 1000.0, "ms",
               plain_reference, plain.p50_us / 1000.0, "", std::nullopt});
    out.Write({"WebSocket echo round trip p99, over plain lws", ours.p99_us / 1000.0, "ms",
               plain_reference, plain.p99_us / 1000.0, "", std::nullopt});
    // Steadier than the rates on a busy machine: what the same work costs each client.
    out.Write({"WebSocket client CPU, whole run", ours.cpu_s * 1000.0, "ms", plain_reference,
               plain.cpu_s * 1000.0, "", std::nullopt});
    out.Write({"WebSocket client CPU, whole run, python", ours.cpu_s * 1000.0, "ms", reference,
               python.cpu_s * 1000.0, "", std::nullopt});
    return 0;
}
