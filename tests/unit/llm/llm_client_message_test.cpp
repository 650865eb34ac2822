// LLMClient's handling of received messages, fed to it directly (no socket).
#include "llm/llm_client.h"

#include "llm/json_node_budget.h"

#include "dev_service.h"
#include "log_capture.h"
#include "util/json.h"
#include "util/logger.h"
#include "util/peer_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace talven {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;

// The braces pick the vector's iterator-range constructor, since string iterators are no byte
// values: one element per byte of the text, so a multi-byte character becomes several.
std::vector<std::uint8_t> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// What the client handed to its owner, in order of arrival. An error is kept as its code, then its
// message.
struct Recorded {
    std::vector<LLMResponse> responses;
    std::vector<std::string> voice_chat_answers;
    std::vector<std::pair<std::string, std::string>> errors;
};

// The callbacks hold `out` by reference, so it must stay alive for as long as the client may still
// call them. A response is pushed as a copy and can be read after OnSocketMessage has returned.
void Record(LLMClient& client, Recorded& out) {
    client.SetResponseCallback([&out](const LLMResponse& r) { out.responses.push_back(r); });
    client.SetPreVolcanoRtcCallback(
        [&out](const std::string& text) { out.voice_chat_answers.push_back(text); });
    client.SetErrorCallback([&out](const std::string& code, const std::string& message) {
        out.errors.emplace_back(code, message);
    });
}

TEST(LLMClientMessages, SecretsNeverReachTheLogWhateverTheMessageIsClassedAs) {
    const struct {
        const char* name;
        const char* message;
    } cases[] = {
        {"token in a model response", R"({"content":"hi","token":"secret-1"})"},
        {"voice-chat answer", R"({"result":{"error_code":0},"task_id":"t","token":"secret-2"})"},
        {"voice-chat answer without error_code",
         R"({"result":{"status":"ok"},"token":"secret-3"})"},
        {"other secret keys", R"({"type":"report","auth_token":"secret-4","cookie":"secret-5"})"},
        {"text that is no JSON", R"({"token":"secret-6", oops)"},
    };
    // A log, client and record of its own for each case keep one message's lines from being
    // counted against the next.
    for (const auto& c : cases) {
        LogCapture log;
        LLMClient client;
        Recorded recorded;
        Record(client, recorded);
        client.OnSocketMessage(Bytes(c.message));
        // Without a line in the log the search below would pass with nothing checked. All the
        // planted values share the prefix "secret-", so one search covers each of them, also the
        // two in one message.
        ASSERT_FALSE(log.Lines().empty()) << c.name;
        for (const auto& line : log.Lines()) {
            EXPECT_EQ(line.message.find("secret-"), std::string::npos)
                << c.name << ": " << line.message;
        }
    }
}

TEST(LLMClientMessages, DeeplyNestedMessageIsAParseErrorAndTheNextOneRoutes) {
    LogCapture log;
    LLMClient client;
    Recorded recorded;
    Record(client, recorded);
    // The nesting is tried at the top level and then as the value of a key the client reads.
    // Neither may throw out of the client, and each gives one error.
    EXPECT_NO_THROW(client.OnSocketMessage(Bytes(std::string(2048, '['))));
    EXPECT_NO_THROW(client.OnSocketMessage(Bytes("{\"content\":" + std::string(2048, '[') + "}")));
    ASSERT_EQ(recorded.errors.size(), 2u);
    EXPECT_EQ(recorded.errors[0], std::make_pair(std::string("PARSE_ERROR"),
                                                 std::string("解析 LLM 响应失败: JSON 解析错误")));
    // A well-formed message afterwards shows that the two failures left the client able to route.
    client.OnSocketMessage(Bytes(R"({"content":"ok"})"));
    ASSERT_EQ(recorded.responses.size(), 1u);
    EXPECT_EQ(recorded.responses[0].content, "ok");
}

// A parsed tree costs about a hundred bytes a node: a message is refused before parsing when its
// tree would pass the node budget, however few bytes it has, while a long text (one node) of the
// full byte limit is taken.
TEST(LLMClientMessages, MessageWhoseTreeWouldPassTheNodeBudgetIsRefusedUnparsed) {
    const auto dense = [](std::size_t values) {
        // The first zero is part of the prefix, so the loop starts at 1 and adds a comma with each
        // further one: 3 values give [0,0,0].
        std::string text = R"({"content":"x","multimodal":[0)";
        for (std::size_t i = 1; i < values; ++i) text += ",0";
        return text + "]}";
    };
    // `values` zeros in an array, with `before` and `after` next to its brackets.
    const auto dense_between = [](const std::string& before, std::size_t values,
                                  const std::string& after) {
        // With the same comment on both sides the quotes come in a pair. A count that took them
        // for string delimiters would see the whole array as one string and let it through. The
        // line comment needs its line break, or it would swallow the array.
        std::string text = R"({"content":"x","multimodal":[)" + before + "0";
        for (std::size_t i = 1; i < values; ++i) text += ",0";
        return text + after + "]}";
    };
    // `values` one-letter strings in an array.
    const auto dense_strings = [](std::size_t values) {
        std::string text = R"({"content":"x","multimodal":["s")";
        for (std::size_t i = 1; i < values; ++i) text += R"(,"s")";
        return text + "]}";
    };
    // The sizes below are derived from the limit itself, so the cases stay on their side of it
    // when it changes. The 8 left free in the dense array is room for the object, its text and the
    // array, which are nodes too.
    const std::size_t budget = kMaxModelMessageJsonNodes;
    // `routed` means one response and no error; otherwise it is one error and no response. Strings
    // are tried around half the budget: budget / 2 + 1 of them are too few to pass it counted
    // once, but do counted twice. In the last case 12 bytes stand before the text and 2 after it,
    // so the limit less 16 letters gives a message 2 bytes under the limit.
    const struct {
        const char* name;
        std::string message;
        bool routed;
    } cases[] = {
        {"dense array within the budget", dense(budget - 8), true},
        {"dense array past the budget", dense(budget + 1), false},
        {"commas inside a string", R"({"content":")" + std::string(budget * 2, ',') + "\"}", true},
        // The parser takes comments; a quote inside one opens no string.
        {"dense array behind a block comment's quote",
         dense_between("/*\"*/", budget + 1, "/*\"*/"), false},
        {"dense array behind a line comment's quote", dense_between("//\"\n", budget + 1, "//\"\n"),
         false},
        // Each string carries an allocation of its own beside its node: it counts twice.
        {"strings past the budget", dense_strings(budget / 2 + 1), false},
        {"strings within the budget", dense_strings(budget / 2 - 8), true},
        {"commas inside comments", R"({"content":"x"/*)" + std::string(budget * 2, ',') + "*/}",
         true},
        {"long text of the byte limit",
         R"({"content":")" + std::string(kDefaultLLMMaxMessageBytes - 16, 'x') + "\"}", true},
    };
    for (const auto& c : cases) {
        LogCapture log;
        LLMClient client;
        Recorded recorded;
        Record(client, recorded);
        client.OnSocketMessage(Bytes(c.message));
        EXPECT_EQ(recorded.responses.size(), c.routed ? 1u : 0u) << c.name;
        if (c.routed) {
            EXPECT_TRUE(recorded.errors.empty()) << c.name;
            continue;
        }
        // The exact wording matters: it tells a refusal by the node count from a failure in the
        // parser, which would also come as PARSE_ERROR.
        const std::string why = "message has more than " + std::to_string(budget) + " JSON values";
        ASSERT_EQ(recorded.errors.size(), 1u) << c.name;
        EXPECT_EQ(recorded.errors[0],
                  std::make_pair(std::string("PARSE_ERROR"), "解析 LLM 响应失败: " + why));
        EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[LLMClient] Parse error: " + why)) << c.name;
    }
}

TEST(LLMClientMessages, ParsedMessageTravelsWithTheRecord) {
    LLMClient client;
    Recorded recorded;
    Record(client, recorded);
    const std::string text = R"({"content":"a","multimodal":{"b":[1,2]},"trace_id":"t"})";
    client.OnSocketMessage(Bytes(text));
    ASSERT_EQ(recorded.responses.size(), 1u);
    const LLMResponse& r = recorded.responses[0];
    // Asserted, not expected, because the pointer is dereferenced below.
    ASSERT_TRUE(r.raw_value);
    Json::Value expected;
    ASSERT_TRUE(ParseJson(text, expected));
    // The tree is compared by value with a separate parse of the same text, while `raw` must still
    // be that text byte for byte.
    EXPECT_EQ(*r.raw_value, expected);
    EXPECT_EQ(r.raw, text);
}

// The answer is collected only for its completion log line, which is capped: so is what is kept.
TEST(LLMClientMessages, CompletionLogOfAHugeAnswerIsCapped) {
    LogCapture log;
    LLMClient client;
    // 64 messages of 64 * 1024 letters make 4194304 bytes, the size the log line must name
    // although it shows only the start of the answer. The end marker is not counted in it.
    const std::string piece = R"({"content":")" + std::string(64 * 1024, 'x') + R"("})";
    for (int i = 0; i < 64; ++i) client.OnSocketMessage(Bytes(piece));
    client.OnSocketMessage(Bytes(R"({"content":"[done]"})"));
    const auto lines = log.LinesStartingWith("[LLMClient] LLM完整响应: ");
    ASSERT_EQ(lines.size(), 1u);
    // The 64 bytes on top of the cap leave room for the line's prefix and the size note.
    EXPECT_LE(lines[0].message.size(), kPeerTextLogCap + 64);
    EXPECT_NE(lines[0].message.find("…(4194304 bytes)"), std::string::npos);
    for (const auto& line : log.LinesStartingWith("[LLMClient] Raw LLM Response: ")) {
        EXPECT_LE(line.message.size(), kPeerTextLogCap + 64);
    }

    // The next answer starts afresh.
    client.OnSocketMessage(Bytes(R"({"content":"short"})"));
    // Anything left over from the first answer would stand between the prefix and "short", and the
    // line would not match.
    client.OnSocketMessage(Bytes(R"({"content":"[done]"})"));
    EXPECT_TRUE(log.Contains(LogLevel::INFO, "[LLMClient] LLM完整响应: short"));
}

// Has no std::exception base, so a handler for that type misses it and only a catch-all stops it.
struct NotAStdException {};

TEST(LLMClientMessages, ExceptionsFromOwnerCallbacksStayInTheClient) {
    LogCapture log;
    LLMClient client;
    int errors = 0;
    // The content chooses the kind of exception, so one client meets both: "std" throws one with a
    // text to report, everything else one without.
    client.SetResponseCallback([](const LLMResponse& r) {
        if (r.content == "std") throw std::runtime_error("owner failed");
        throw NotAStdException{};
    });
    client.SetPreVolcanoRtcCallback([](const std::string&) { throw NotAStdException{}; });
    client.SetErrorCallback([&](const std::string&, const std::string&) {
        // Counted before the throw, so a report is included even though the callback itself fails.
        ++errors;
        throw NotAStdException{};
    });
    EXPECT_NO_THROW(client.OnSocketMessage(Bytes(R"({"content":"std"})")));
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[LLMClient] Parse error: owner failed"));
    EXPECT_NO_THROW(client.OnSocketMessage(Bytes(R"({"content":"other"})")));
    // The `result` object with its error_code sends this message to the voice-chat callback, not
    // the response callback, which is why the log below names pre_volcano_rtc.
    EXPECT_NO_THROW(client.OnSocketMessage(Bytes(R"({"token":"x","result":{"error_code":0}})")));
    EXPECT_NO_THROW(client.OnSocketMessage(Bytes("not json")));
    EXPECT_NO_THROW(client.SendQuery("{}"));  // not connected: reported through the callback
    // The sum over the five calls above; the last of them adds one for the missing connection.
    EXPECT_EQ(errors, 3);
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[LLMClient] pre_volcano_rtc callback threw"));
    EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[LLMClient] error callback threw"));
}

// A configured size of 0 means none was set, and the environment is asked next. A value there that
// is not wholly a number, or is zero, gives the default of 8 << 20 = 8388608 bytes: "64k" is not
// read as 64.
TEST(LLMClientMessages, MessageLimitComesFromTheTimingsThenTheEnvironment) {
    const struct {
        const char* name;
        std::size_t configured;
        std::optional<std::string> env;
        std::size_t limit;
    } cases[] = {
        {"default", 0, std::nullopt, std::size_t{8} << 20},
        {"environment", 0, "65536", 65536},
        {"timings win", 1000, "65536", 1000},
        {"junk in the environment", 0, "64k", std::size_t{8} << 20},
        {"zero in the environment", 0, "0", std::size_t{8} << 20},
    };
    for (const auto& c : cases) {
        // Set before the call, since the limit is worked out anew each time: the cases move from
        // the default to 65536 and back to the default within one process.
        ScopedEnv env("TALVEN_LLM_MAX_MESSAGE_BYTES", c.env);
        EXPECT_EQ(LLMMaxMessageBytes(c.configured), c.limit) << c.name;
    }
}

}  // namespace
}  // namespace talven
