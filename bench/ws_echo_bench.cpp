// Echo round trip and throughput of WebSocketClientLws against ws_peer.py's /echo on loopback,
// next to a Python websockets client on the same server in the same run.
//
//   talven_ws_bench [--out DIR] [rounds=2000] [messages=20000] [size=64]
#include "net/websocket_client_lws.h"

#include "bench_output.h"
#include "dev_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double p50_us = 0;
    double p99_us = 0;
    double msgs_per_s = 0;
};

using talven::bench::Percentile;

constexpr double kTargetRatio = 3.0;

bool MeasureClient(int port, int rounds, int messages, int size, Figures& out) {
    std::mutex mutex;
    std::condition_variable changed;
    long received = 0;
    bool open = false;

    talven::net::WebSocketClientLws client;
    client.SetServer("127.0.0.1", port, "/echo", false);
    client.SetOnOpen([&] {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    });
    client.SetOnMessage([&](const std::vector<uint8_t>&) {
        std::lock_guard lock(mutex);
        ++received;
        changed.notify_all();
    });
    if (!client.Connect()) return false;
    auto wait_for = [&](long count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return received >= count; });
    };
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; })) return false;
    }

    const std::vector<uint8_t> payload(static_cast<std::size_t>(size), 0);
    const int warmup = 200;
    std::vector<double> samples;
    for (int i = 0; i < warmup + rounds; ++i) {
        const auto start = Clock::now();
        client.SendBinary(payload);
        if (!wait_for(i + 1)) return false;
        if (i >= warmup) {
            samples.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
    }
    out.p50_us = Percentile(samples, 0.50);
    out.p99_us = Percentile(samples, 0.99);

    const long base = warmup + rounds;
    const auto start = Clock::now();
    for (int i = 0; i < messages; ++i) client.SendBinary(payload);
    if (!wait_for(base + messages)) return false;
    out.msgs_per_s = messages / std::chrono::duration<double>(Clock::now() - start).count();
    client.Disconnect();
    return true;
}

bool MeasurePython(int port, int rounds, int messages, int size, Figures& out) {
    const std::string command =
        "/usr/bin/python3 '" + talven::testing::SourceDir() +
        "/tools/devservices/ws_bench_client.py' --url ws://127.0.0.1:" + std::to_string(port) +
        "/echo --rounds " + std::to_string(rounds) + " --messages " + std::to_string(messages) +
        " --size " + std::to_string(size);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char line[512] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    if (!got || status != 0) return false;
    return std::sscanf(line, R"({"p50_us": %lf, "p99_us": %lf, "msgs_per_s": %lf})", &out.p50_us,
                       &out.p99_us, &out.msgs_per_s) == 3;
}

}  // namespace

int main(int argc, char** argv) {
    talven::bench::BenchOutput out(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int size = argc > 3 ? std::atoi(argv[3]) : 64;

    talven::testing::DevService server("ws_peer.py");
    if (server.port() == 0) {
        std::fprintf(stderr, "ws_peer.py did not start\n");
        return 1;
    }
    Figures ours;
    Figures python;
    if (!MeasureClient(server.port(), rounds, messages, size, ours)) {
        std::fprintf(stderr, "WebSocketClientLws run failed\n");
        return 1;
    }
    if (!MeasurePython(server.port(), rounds, messages, size, python)) {
        std::fprintf(stderr, "python client run failed\n");
        return 1;
    }
    std::printf("echo over loopback, %d-byte binary messages, %d round trips, %d pipelined\n", size,
                rounds, messages);
    const std::string reference = "python websockets client";
    out.Write({"WebSocket echo round trip p50", ours.p50_us / 1000.0, "ms", reference,
               python.p50_us / 1000.0, "", std::nullopt});
    out.Write({"WebSocket echo round trip p99", ours.p99_us / 1000.0, "ms", reference,
               python.p99_us / 1000.0, "", std::nullopt});
    out.Write({"WebSocket echo throughput", ours.msgs_per_s, "msg/s", reference, python.msgs_per_s,
               ">= 3x reference", ours.msgs_per_s >= kTargetRatio * python.msgs_per_s});
    return 0;
}
