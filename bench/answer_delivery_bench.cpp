// Answer-piece delivery latency: the model simulator stamps each piece with its CLOCK_MONOTONIC
// just before the write, and the time runs to the moment the host's LLMCallback holds it, through
// the whole assistant (socket service thread, dispatch thread, parser, routing). Next to it, in
// the same run and on the same simulator, a Python websockets client receiving the same stream.
// A bare WebSocketClientLws on the same stream splits our figure: the transport's two threads
// alone, and what the parser, routing and host callback add on top.
//
//   talven_answer_delivery_bench [--out DIR] [pieces=2000] [gap_ms=1]
#include "assistant_rig.h"
#include "bench_output.h"
#include "net/websocket_client_lws.h"
#include "util/clock.h"
#include "util/json.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using talven::bench::Percentile;

// The p99 at most this fraction of the Python client's on the same stream.
constexpr double kTargetP99Ratio = 0.5;

// Collects one round's answers. The callback appends to received_ns and pieces together under the
// mutex, so index i in both is the same piece. AssistantRound clears the two vectors, but done
// keeps counting across rounds.
struct Receiver {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int64_t> received_ns;
    std::vector<std::string> pieces;
    int done = 0;

    static void OnAnswer(const char* json, void* user) {
        // The time is taken before the lock, so neither waiting for the mutex nor copying the text
        // counts as latency.
        const std::int64_t now = talven::SteadyNowNs();
        auto* self = static_cast<Receiver*>(user);
        std::lock_guard lock(self->mutex);
        self->received_ns.push_back(now);
        self->pieces.emplace_back(json);
        // A plain text search keeps parsing out of the callback. It matches only the compact form,
        // with no space after the colon.
        if (std::string_view(json).find("\"is_done\":true") != std::string_view::npos) {
            ++self->done;
            self->changed.notify_all();
        }
    }
};

// Runs one stamped round through the assistant; the latencies in ms, empty on failure.
std::vector<double> AssistantRound(talven::ai_voice_helper& helper, Receiver& receiver,
                                   const std::string& trace_id, int count, double gap_ms) {
    // Since done is never reset, the round is over once it exceeds this snapshot. The snapshot is
    // taken before the query is sent, so even an answer that ends before the wait begins is
    // noticed.
    int done_before;
    {
        std::lock_guard lock(receiver.mutex);
        receiver.received_ns.clear();
        receiver.pieces.clear();
        done_before = receiver.done;
    }
    Json::Value query(Json::objectValue);
    query["query"] = "bench";
    query["trace_id"] = trace_id;
    query["sim"]["stamped"]["count"] = count;
    query["sim"]["stamped"]["gap_ms"] = gap_ms;
    if (!helper.SendQueryToLLM(talven::WriteJson(query).c_str())) return {};
    std::unique_lock lock(receiver.mutex);
    // The 60 s cover the whole stream, so count times gap_ms has to stay well below that; 2000
    // pieces at 1 ms take about 2 s.
    if (!receiver.changed.wait_for(lock, 60s, [&] { return receiver.done > done_before; })) {
        return {};
    }
    std::vector<double> samples;
    for (std::size_t i = 0; i < receiver.pieces.size(); ++i) {
        Json::Value piece;
        if (!talven::ParseJson(receiver.pieces[i], piece)) continue;
        const Json::Value& sent = piece["raw"]["sent_ns"];
        // Pieces without an integral stamp give no sample, so the result can be shorter than the
        // number of pieces received.
        if (!sent.isIntegral()) continue;
        // The subtraction is done in integers and only the small difference becomes a double:
        // 250000 ns gives 0.25 ms.
        samples.push_back(static_cast<double>(receiver.received_ns[i] - sent.asInt64()) / 1e6);
    }
    return samples;
}

// The same stamped stream on a bare WebSocketClientLws, timed in its message callback.
std::vector<double> TransportRound(int port, int count, double gap_ms) {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> samples;
    bool open = false;
    int done = 0;
    // Declared after the state its callbacks capture by reference, so on every return path the
    // socket is destroyed before that state.
    talven::net::WebSocketClientLws socket;
    socket.SetServer("127.0.0.1", port, "/ws", false);
    socket.SetProtocolName("websocket-protocol");
    socket.SetOnOpen([&] {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    });
    socket.SetOnMessage([&](const std::vector<std::uint8_t>& bytes) {
        // Stamped before parsing, which leaves the JSON work out of the transport figure.
        const std::int64_t now = talven::SteadyNowNs();
        Json::Value piece;
        if (!talven::ParseJson(std::string(bytes.begin(), bytes.end()), piece)) return;
        std::lock_guard lock(mutex);
        // On the bare socket the stamp sits at the top level, not under "raw" as in the
        // assistant's callback, and the end is a piece whose content is "[done]".
        if (piece["sent_ns"].isIntegral()) {
            samples.push_back(static_cast<double>(now - piece["sent_ns"].asInt64()) / 1e6);
        } else if (piece["content"].asString() == "[done]") {
            ++done;
            changed.notify_all();
        }
    });
    if (!socket.Connect()) return {};
    {
        std::unique_lock lock(mutex);
        // A successful Connect is not taken as an open socket; sending starts only after the open
        // callback has run.
        if (!changed.wait_for(lock, 10s, [&] { return open; })) return {};
    }
    // Both rounds share one connection: round 0 warms it up with 100 pieces, round 1 is measured.
    // As done is not reset, the round number serves as the threshold: round 0 waits for done to
    // reach 1, round 1 for 2.
    for (const int round : {0, 1}) {
        Json::Value query(Json::objectValue);
        query["query"] = "bench";
        query["trace_id"] = round ? "transport" : "transport-warmup";
        query["sim"]["stamped"]["count"] = round ? count : 100;
        query["sim"]["stamped"]["gap_ms"] = gap_ms;
        const std::string text = talven::WriteJson(query);
        std::unique_lock lock(mutex);
        // Drops the warm-up samples before the measured query goes out. The mutex is then released
        // for the send, because the message callback needs it too.
        samples.clear();
        lock.unlock();
        socket.SendBinary(std::vector<std::uint8_t>(text.begin(), text.end()));
        lock.lock();
        if (!changed.wait_for(lock, 60s, [&] { return done > round; })) return {};
    }
    socket.Disconnect();
    std::lock_guard lock(mutex);
    return samples;
}

// Runs the Python client as a child process and reads its samples, already in ms, from the JSON on
// its standard output. Each failure returns an empty vector, which main reports as a failed run.
std::vector<double> PythonRound(int port, int count, double gap_ms) {
    const std::string command =
        "/usr/bin/python3 '" + talven::testing::SourceDir() +
        "/bench/piece_latency_client.py' --url ws://127.0.0.1:" + std::to_string(port) +
        "/ws --count " + std::to_string(count) + " --gap-ms " + std::to_string(gap_ms);
    std::vector<double> samples;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return samples;
    std::string text;
    char chunk[65536];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
    // Called only after the output has been read to its end, so the child cannot block on a full
    // pipe while we wait for it to exit.
    if (pclose(pipe) != 0) return samples;
    Json::Value doc;
    if (!talven::ParseJson(text, doc)) return samples;
    for (const Json::Value& v : doc["samples_ms"]) samples.push_back(v.asDouble());
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    // Constructed before the positional arguments are read: taking argv[1] as the piece count
    // relies on --out DIR being gone from argc and argv by then.
    talven::bench::BenchOutput out(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    const double gap_ms = argc > 2 ? std::atof(argv[2]) : 1.0;

    talven::bench::AssistantRig rig("virtual");
    if (!rig.PeersOk()) {
        std::fprintf(stderr, "answer delivery: the loopback peers did not start\n");
        return 1;
    }
    Receiver receiver;
    talven::ai_voice_helper& helper = rig.Create();
    helper.SetLLMCallback(&Receiver::OnAnswer, &receiver);
    // The order matters, and the short-circuit stops at the first step that fails.
    if (!rig.InitializeRTC() || !rig.InitializeLLM() || !rig.WakeIntoRoom()) {
        std::fprintf(stderr, "answer delivery: the assistant did not come up\n");
        return 1;
    }
    // The result is discarded; this round only keeps first-use costs out of the measured one.
    AssistantRound(helper, receiver, "warmup", 100, gap_ms);
    const std::vector<double> ours = AssistantRound(helper, receiver, "measured", count, gap_ms);
    // The assistant goes away before the other two clients run, so it does not compete with them.
    // The model simulator belongs to the rig and keeps serving on the same port.
    rig.Destroy();
    const std::vector<double> transport = TransportRound(rig.model_port(), count, gap_ms);
    const std::vector<double> python = PythonRound(rig.model_port(), count, gap_ms);
    // Up to half of the pieces may be missing: with 2000 requested, 1000 samples are still
    // accepted.
    if (ours.size() < static_cast<std::size_t>(count) / 2 || python.empty()) {
        std::fprintf(stderr, "answer delivery: %zu pieces through the assistant, %zu in python\n",
                     ours.size(), python.size());
        return 1;
    }
    out.WriteSamples("piece_latency_ours", "ms", ours);
    out.WriteSamples("piece_latency_python", "ms", python);
    out.WriteSamples("piece_latency_transport", "ms", transport);
    const std::string reference = "python websockets client";
    out.Write({"answer piece latency p50", Percentile(ours, 0.5), "ms", reference,
               Percentile(python, 0.5), "", std::nullopt});
    const double p99 = Percentile(ours, 0.99);
    const double python_p99 = Percentile(python, 0.99);
    // The verdict compares the two p99 values of this run: if Python's is 0.80 ms, ours passes up
    // to 0.40 ms.
    out.Write({"answer piece latency p99", p99, "ms", reference, python_p99, "<= 0.5x reference",
               p99 <= kTargetP99Ratio * python_p99});
    for (const double fraction : {0.5, 0.99}) {
        out.Write({std::string("  of which transport alone ") + (fraction < 0.9 ? "p50" : "p99"),
                   Percentile(transport, fraction), "ms", "", std::nullopt, "", std::nullopt});
    }
    // A missed p99 target shows only in its output row; the exit status is 1 just for rounds that
    // could not be measured.
    return 0;
}
