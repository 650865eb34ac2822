/*
 * Builds the function table through which a Windows host calls the assistant and ties it to the
 * object's lifetime. A host call goes through kTable to a Slot function, which forwards to the
 * guarded assistant, while slot 0 destroys the object and FromHandle recognises it by the address
 * of its table.
 */
#include "api/msvc_voice_helper.h"

#include "api/guarded_voice_helper.h"

namespace talven {
namespace {

void* ScalarDeletingDestructor(MsvcVoiceHelper* self, unsigned int flags) noexcept {
    if (flags & 1u) {
        delete self;
    } else {
        self->~MsvcVoiceHelper();  // the host owns the storage
    }
    return self;
}

// The comma appears only when the operation has parameters: () becomes (self) and (int n) becomes
// (self, int n).
#define TALVEN_MSVC_SELF_FIRST(...) (MsvcVoiceHelper * self __VA_OPT__(, ) __VA_ARGS__)
#define TALVEN_MSVC_SLOT(result, name, params, args, failed)   \
    result Slot##name TALVEN_MSVC_SELF_FIRST params noexcept { \
        return self->voice().name args;                        \
    }
TALVEN_VOICE_HELPER_SLOTS(TALVEN_MSVC_SLOT)
#undef TALVEN_MSVC_SLOT
#undef TALVEN_MSVC_SELF_FIRST

constexpr MsvcVoiceHelperTable kTable{ScalarDeletingDestructor,
#define TALVEN_MSVC_TABLE_SLOT(result, name, params, args, failed) Slot##name,
                                      TALVEN_VOICE_HELPER_SLOTS(TALVEN_MSVC_TABLE_SLOT)
#undef TALVEN_MSVC_TABLE_SLOT
};

}  // namespace

MsvcVoiceHelper::MsvcVoiceHelper(std::unique_ptr<GuardedVoiceHelper> voice)
    : table_(&kTable), voice_(voice.release()) {}

MsvcVoiceHelper::~MsvcVoiceHelper() {
    delete voice_;
}

// A non-null handle must point to at least one readable pointer, because its first word is read
// before the type is known.
MsvcVoiceHelper* MsvcVoiceHelper::FromHandle(void* handle) {
    if (!handle) return nullptr;
    auto* candidate = static_cast<MsvcVoiceHelper*>(handle);
    // Every other object a handle can name starts with its compiler's own table pointer.
    return *reinterpret_cast<const MsvcVoiceHelperTable* const*>(handle) == &kTable ? candidate
                                                                                    : nullptr;
}

}  // namespace talven
