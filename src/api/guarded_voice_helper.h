// The object a host receives from CreateVoiceHelper: the assistant behind a wall that no
// exception crosses. Each operation forwards to the implementation; anything thrown is logged as
// an ERROR line and the operation returns its failure value.
#pragma once

#include "api/voice_helper_slots.h"
#include "core/ai_voice_helper.h"
#include "platform/library_hold.h"

#include <talven/voice_helper.h>

#include <memory>

namespace talven {

class GuardedVoiceHelper final : public IVoiceHelper {
  public:
    explicit GuardedVoiceHelper(std::unique_ptr<IVoiceHelper> inner);
    ~GuardedVoiceHelper() override;

    GuardedVoiceHelper(const GuardedVoiceHelper&) = delete;
    GuardedVoiceHelper& operator=(const GuardedVoiceHelper&) = delete;

#define TALVEN_DECLARE_SLOT(result, name, params, args, failed) result name params override;
    TALVEN_VOICE_HELPER_SLOTS(TALVEN_DECLARE_SLOT)
#undef TALVEN_DECLARE_SLOT

    // The library's assistant behind the wall; null for another implementation.
    ai_voice_helper* assistant() {
        return dynamic_cast<ai_voice_helper*>(inner_.get());
    }

  private:
    // Counts the assistants handed out. When the last one is gone (after its own teardown, which
    // may still queue a request), the process-wide threads are joined: a host may unload the
    // library next, and its unloading must join nothing. Each live assistant holds the library
    // loaded, so that one the host forgot keeps its code mapped under its threads.
    class LiveCount {
      public:
        LiveCount();
        ~LiveCount();
        LiveCount(const LiveCount&) = delete;
        LiveCount& operator=(const LiveCount&) = delete;

      private:
        const platform::LibraryHold hold_;  // given back after the process-wide threads' join
    };

    const LiveCount live_;  // first: destroyed after the assistant
    const std::unique_ptr<IVoiceHelper> inner_;
};

}  // namespace talven
