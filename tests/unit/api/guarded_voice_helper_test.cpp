// Nothing an implementation throws crosses the interface the host calls.
#include "api/guarded_voice_helper.h"
#include "api/voice_helper_slots.h"
#include "log_capture.h"
#include "util/logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace talven::testing {
namespace {

// Throws from every operation: a std::exception, or something else.
class ThrowingVoiceHelper final : public IVoiceHelper {
  public:
    explicit ThrowingVoiceHelper(bool standard) : standard_(standard) {}

#define TALVEN_THROWING_SLOT(result, name, params, args, failed) \
    result name params override {                                \
        Throw args;                                              \
    }
    // The slot list expands the macro once per operation. `args` brings its own parentheses, so
    // `Throw args` becomes an ordinary call with the operation's parameters.
    TALVEN_VOICE_HELPER_SLOTS(TALVEN_THROWING_SLOT)
#undef TALVEN_THROWING_SLOT

  private:
    // Being noreturn lets overrides with a result type end without a return statement.
    template <typename... Args>
    [[noreturn]] void Throw(const Args&...) {
        if (standard_) throw std::runtime_error("inner fault");
        // An int is not a std::exception, so only a catch-all handler can stop it.
        throw 42;
    }
    const bool standard_;
};

// The parameter types are deduced from the lambda's call operator, and Args{}... then makes one
// value for each: null for a pointer, 0 for a number.
template <typename Call, typename Result, typename... Args>
void CallWithDefaults(const Call& call, Result (Call::*)(Args...) const) {
    call(Args{}...);
}

TEST(GuardedVoiceHelperTest, EveryOperationContainsWhatItsImplementationThrows) {
    for (const bool standard : {true, false}) {
        SCOPED_TRACE(standard ? "std::exception" : "other");
        // Declared before the helper, so it is destroyed after it.
        LogCapture log;
        GuardedVoiceHelper guarded(std::make_unique<ThrowingVoiceHelper>(standard));
        IVoiceHelper& voice = guarded;
        const std::string what = standard ? "inner fault" : "unknown exception";
        // Every slot, called through the interface with value-initialised arguments, logs its
        // own ERROR line.
#define TALVEN_CALL_SLOT(result, name, params, args, failed)                                 \
    {                                                                                        \
        const auto call = [&voice] params { return voice.name args; };                       \
        CallWithDefaults(call, &decltype(call)::operator());                                 \
        EXPECT_TRUE(log.Contains(LogLevel::ERROR, "[voice_api] " #name " failed: " + what)); \
    }
        // Contains shows only that a line is present; the count taken right after this expansion
        // also rules out extra lines. It has to come before the direct calls further down, since
        // those fail again and add lines of their own.
        TALVEN_VOICE_HELPER_SLOTS(TALVEN_CALL_SLOT)
#undef TALVEN_CALL_SLOT
        EXPECT_EQ(log.Lines().size(), 34u);
        // And returns its failure value.
        EXPECT_EQ(voice.GetState(), -1);
        EXPECT_FALSE(voice.InitializeRTC(nullptr));
        EXPECT_FALSE(voice.SendQueryToLLM("{}"));
        EXPECT_EQ(voice.GetMicrophoneState(), -1);
        EXPECT_FLOAT_EQ(voice.GetOutputVolume(), 1.0f);
        EXPECT_FALSE(voice.GetOutputMute());
    }
}

}  // namespace
}  // namespace talven::testing
