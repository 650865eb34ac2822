// The configuration records of the public header are read by hosts built with other compilers
// and in other languages (C, ctypes), which hard-code their layout: it stays exactly the one they
// were first published with, recorded here field by field.
#include <talven/talven_c.h>
#include <talven/voice_helper.h>

#include <cstddef>
#include <type_traits>

namespace {

// The reference that the asserts below measure the public header against. It must not be edited to
// follow a header change, since hosts already built read these offsets. On a 64-bit target the
// nine pointers sit at offsets 0, 8 and so on up to 64.
struct PublishedRTCConfig {
    const char* app_id;
    const char* reserved;
    const char* room_id;
    const char* uid;
    const char* token;
    const char* vek_id;
    const char* game_id;
    const char* account_type;
    const char* stop_voice_chat_url;
};

// On a 64-bit target the float and the int share the eight bytes after the first three pointers,
// at offsets 24 and 28. tts_voice then starts at 32 and tts_option_real at 40, and tail padding
// brings the size to 48.
struct PublishedAIConfig {
    const char* language;
    const char* llm_endpoint;
    const char* llm_option_text;
    float llm_option_real;
    int llm_option_int;
    const char* tts_voice;
    float tts_option_real;
};

struct PublishedOpenAPIAuth {
    const char* credential1;
    const char* credential2;
};

// Both records are measured by the same compiler, so the comparison works for 32-bit and 64-bit
// targets alike. The error text names the record and the field that moved.
#define TALVEN_SAME_FIELD(record, published, field)                        \
    static_assert(offsetof(record, field) == offsetof(published, field) && \
                      sizeof(record::field) == sizeof(published::field),   \
                  #record "::" #field " moved")

// The size check catches a pointer appended at the end, which would leave the earlier offsets
// unchanged.
static_assert(sizeof(RTCConfig) == sizeof(PublishedRTCConfig));
static_assert(sizeof(RTCConfig) == 9 * sizeof(const char*), "nine consecutive pointers");
TALVEN_SAME_FIELD(RTCConfig, PublishedRTCConfig, app_id);
TALVEN_SAME_FIELD(RTCConfig, PublishedRTCConfig, reserved);
TALVEN_SAME_FIELD(RTCConfig, PublishedRTCConfig, room_id);
TALVEN_SAME_FIELD(RTCConfig, PublishedRTCConfig, uid);
TALVEN_SAME_FIELD(RTCConfig, PublishedRTCConfig, token);
TALVEN_SAME_FIELD(RTCConfig, PublishedRTCConfig, vek_id);
TALVEN_SAME_FIELD(RTCConfig, PublishedRTCConfig, game_id);
TALVEN_SAME_FIELD(RTCConfig, PublishedRTCConfig, account_type);
TALVEN_SAME_FIELD(RTCConfig, PublishedRTCConfig, stop_voice_chat_url);

static_assert(sizeof(AIConfig) == sizeof(PublishedAIConfig));
TALVEN_SAME_FIELD(AIConfig, PublishedAIConfig, language);
TALVEN_SAME_FIELD(AIConfig, PublishedAIConfig, llm_endpoint);
TALVEN_SAME_FIELD(AIConfig, PublishedAIConfig, llm_option_text);
TALVEN_SAME_FIELD(AIConfig, PublishedAIConfig, llm_option_real);
TALVEN_SAME_FIELD(AIConfig, PublishedAIConfig, llm_option_int);
TALVEN_SAME_FIELD(AIConfig, PublishedAIConfig, tts_voice);
TALVEN_SAME_FIELD(AIConfig, PublishedAIConfig, tts_option_real);

static_assert(sizeof(OpenAPIAuth) == sizeof(PublishedOpenAPIAuth));
TALVEN_SAME_FIELD(OpenAPIAuth, PublishedOpenAPIAuth, credential1);
TALVEN_SAME_FIELD(OpenAPIAuth, PublishedOpenAPIAuth, credential2);

#undef TALVEN_SAME_FIELD

// Standard layout lets offsetof and C code rely on the field positions; trivially copyable means a
// plain byte copy gives a valid record.
static_assert(std::is_standard_layout_v<RTCConfig> && std::is_trivially_copyable_v<RTCConfig>);
static_assert(std::is_standard_layout_v<AIConfig> && std::is_trivially_copyable_v<AIConfig>);
static_assert(std::is_standard_layout_v<OpenAPIAuth> && std::is_trivially_copyable_v<OpenAPIAuth>);

// The C names are the same types, not copies that could drift apart.
static_assert(std::is_same_v<TalvenRTCConfig, RTCConfig>);
static_assert(std::is_same_v<TalvenAIConfig, AIConfig>);
static_assert(std::is_same_v<TalvenOpenAPIAuth, OpenAPIAuth>);

}  // namespace
