// Peak memory of the largest model message the client accepts, from the received bytes to the
// response callback, for the shapes that cost most per byte: a dense array (every value a node
// of the parsed tree), many small members, and one long text. Each message is as large as the
// client accepts: the byte limit, or for the dense shapes the node budget, whichever comes first.
// The reference is the message's own size; the target is at most 64 MB above it.
//
//   talven_model_message_peak_bench [--out DIR]
#include "bench_output.h"
#include "llm/json_node_budget.h"
#include "llm/llm_client.h"
#include "util/logger.h"

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr double kTargetAboveSizeMb = 64.0;

// {"content":"x","multimodal":<open>unit(0),unit(1),...<close>} as long as it stays within
// `limit` bytes and the client's node budget.
std::string Message(std::size_t limit, const char* open,
                    const std::function<std::string(std::size_t)>& unit, const char* separator,
                    const char* close) {
    std::string text = std::string(R"({"content":"x","multimodal":)") + open;
    const std::string tail = std::string(close) + "}";
    std::size_t nodes = talven::JsonNodeCountUpperBound(text + tail);
    for (std::size_t i = 0;; ++i) {
        const std::string next = (i ? std::string(separator) : std::string()) + unit(i);
        const std::size_t added = talven::JsonNodeCountUpperBound(next) - 1;
        if (text.size() + next.size() + tail.size() > limit ||
            nodes + added > talven::kMaxModelMessageJsonNodes) {
            break;
        }
        text += next;
        nodes += added;
    }
    return text + tail;
}

// Peak resident set while `run` runs, above the resident set before it, in MB.
template <typename Fn>
double PeakAboveMb(Fn&& run) {
    malloc_trim(0);  // what an earlier run freed does not count for this one
    // Writing 5 resets the high-water mark to the current resident set.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = talven::bench::ProcStatusField("VmRSS");
    run();
    const long peak = talven::bench::ProcStatusField("VmHWM");
    return static_cast<double>(peak - before) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    talven::bench::BenchOutput out(argc, argv);
    talven::Logger::Instance().SetMinLevel(talven::LogLevel::ERROR);
    const std::size_t limit = talven::LLMMaxMessageBytes(0);
    struct Shape {
        const char* name;
        std::string text;
    };
    const std::vector<Shape> shapes = {
        {"dense_array", Message(
                            limit, "[", [](std::size_t) { return std::string("0"); }, ",", "]")},
        {"small_members",
         Message(
             limit, "{", [](std::size_t i) { return '"' + std::to_string(i) + "\":0"; }, ",", "}")},
        {"long_text", std::string(R"({"content":")") + std::string(limit - 16, 'x') + "\"}"},
        {"long_keys",
         Message(
             limit, "{",
             [](std::size_t i) { return '"' + std::string(30, 'k') + std::to_string(i) + "\":0"; },
             ",", "}")},
        {"short_strings",
         Message(
             limit, "[", [](std::size_t) { return '"' + std::string(30, 's') + '"'; }, ",", "]")},
    };
    for (const Shape& shape : shapes) {
        talven::LLMClient client;
        std::size_t delivered = 0;
        std::size_t refused = 0;
        client.SetResponseCallback([&](const talven::LLMResponse&) { ++delivered; });
        client.SetErrorCallback([&](const std::string&, const std::string&) { ++refused; });
        const std::vector<std::uint8_t> bytes(shape.text.begin(), shape.text.end());
        const double peak = PeakAboveMb([&] { client.OnSocketMessage(bytes); });
        const double size_mb = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
        out.Write({std::string("model_message_peak_") + shape.name, peak, "MB", "message size",
                   size_mb,
                   "accepted and peak <= 64 MB above the message (" + std::to_string(bytes.size()) +
                       " bytes)",
                   delivered == 1 && peak <= kTargetAboveSizeMb});
        std::fprintf(stderr, "%s: %zu bytes, delivered %zu, refused %zu, peak +%.1f MB\n",
                     shape.name, bytes.size(), delivered, refused, peak);
    }
    return 0;
}
