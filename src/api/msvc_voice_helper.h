// The object CreateVoiceHelper hands to Windows hosts. Their compiler lays out IVoiceHelper's
// virtual table with one slot for the destructor (the scalar deleting destructor) where MinGW's
// C++ ABI has two, so a MinGW-compiled IVoiceHelper would put every operation one slot off.
// This object carries a table built by hand in the host compiler's layout:
//
//   slot 0       scalar deleting destructor (this, flags): destroys; frees when bit 0 of flags is
//                set; returns this
//   slots 1..34  the operations, in the order of TALVEN_VOICE_HELPER_SLOTS
//
// Each slot is a plain function taking the object first, which is exactly how the x64 calling
// convention passes `this`; bool results come back in the low byte of the result register. Every
// slot forwards to a GuardedVoiceHelper, so no exception reaches the host.
#pragma once

#include "api/voice_helper_slots.h"

#include <talven/voice_helper.h>

#include <memory>
#include <type_traits>

namespace talven {

class GuardedVoiceHelper;
class MsvcVoiceHelper;

#define TALVEN_MSVC_SELF_FIRST(...) (MsvcVoiceHelper * self __VA_OPT__(, ) __VA_ARGS__)

struct MsvcVoiceHelperTable {
    void* (*scalar_deleting_destructor)(MsvcVoiceHelper* self, unsigned int flags);
#define TALVEN_MSVC_TABLE_ENTRY(result, name, params, args, failed) \
    result(*name) TALVEN_MSVC_SELF_FIRST params;
    TALVEN_VOICE_HELPER_SLOTS(TALVEN_MSVC_TABLE_ENTRY)
#undef TALVEN_MSVC_TABLE_ENTRY
};
static_assert(sizeof(MsvcVoiceHelperTable) == (1 + kVoiceHelperSlotCount) * sizeof(void*),
              "one pointer per slot, nothing between them");

class MsvcVoiceHelper {
  public:
    explicit MsvcVoiceHelper(std::unique_ptr<GuardedVoiceHelper> voice);
    ~MsvcVoiceHelper();

    MsvcVoiceHelper(const MsvcVoiceHelper&) = delete;
    MsvcVoiceHelper& operator=(const MsvcVoiceHelper&) = delete;

    // The object behind a handle a host passed back, or null when the handle is not one of these
    // (an assistant a test built directly, for example).
    static MsvcVoiceHelper* FromHandle(void* handle);

    // The guarded assistant every slot forwards to.
    GuardedVoiceHelper& voice() { return *voice_; }

  private:
    // First member: the host reads the table pointer at the object's address.
    const MsvcVoiceHelperTable* table_;
    GuardedVoiceHelper* voice_;  // owned
};
static_assert(std::is_standard_layout_v<MsvcVoiceHelper>,
              "the table pointer must sit at the object's address");

#undef TALVEN_MSVC_SELF_FIRST

}  // namespace talven
