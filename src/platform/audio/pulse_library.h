// libpulse's entry points used by the PulseAudio engine, resolved from the library at run time.
#pragma once

#include <pulse/pulseaudio.h>

#include <string>

namespace talven::platform {

inline constexpr const char kPulseLibraryFile[] = "libpulse.so.0";

// X(name) for each pa_<name> the engine calls.
#define TALVEN_PULSE_FUNCTIONS(X)      \
    X(channel_map_init_auto)           \
    X(context_connect)                 \
    X(context_disconnect)              \
    X(context_get_server_info)         \
    X(context_get_sink_info_by_index)  \
    X(context_get_sink_info_by_name)   \
    X(context_get_sink_info_list)      \
    X(context_get_sink_input_info)     \
    X(context_get_source_info_by_name) \
    X(context_get_source_info_list)    \
    X(context_get_state)               \
    X(context_new)                     \
    X(context_set_sink_input_mute)     \
    X(context_set_sink_input_volume)   \
    X(context_set_state_callback)      \
    X(context_set_subscribe_callback)  \
    X(context_subscribe)               \
    X(context_unref)                   \
    X(cvolume_max)                     \
    X(cvolume_set)                     \
    X(operation_cancel)                \
    X(operation_unref)                 \
    X(proplist_free)                   \
    X(proplist_gets)                   \
    X(proplist_new)                    \
    X(proplist_sets)                   \
    X(stream_begin_write)              \
    X(stream_cancel_write)             \
    X(stream_connect_playback)         \
    X(stream_cork)                     \
    X(stream_disconnect)               \
    X(stream_flush)                    \
    X(stream_get_buffer_attr)          \
    X(stream_get_device_name)          \
    X(stream_get_index)                \
    X(stream_get_state)                \
    X(stream_new_with_proplist)        \
    X(stream_proplist_update)          \
    X(stream_set_moved_callback)       \
    X(stream_set_state_callback)       \
    X(stream_set_write_callback)       \
    X(stream_unref)                    \
    X(stream_writable_size)            \
    X(stream_write)                    \
    X(sw_volume_from_linear)           \
    X(sw_volume_to_linear)             \
    X(threaded_mainloop_free)          \
    X(threaded_mainloop_get_api)       \
    X(threaded_mainloop_in_thread)     \
    X(threaded_mainloop_lock)          \
    X(threaded_mainloop_new)           \
    X(threaded_mainloop_start)         \
    X(threaded_mainloop_stop)          \
    X(threaded_mainloop_unlock)        \
    X(usec_to_bytes)

struct PulseLibrary {
#define TALVEN_PULSE_MEMBER(name) decltype(&::pa_##name) name = nullptr;
    TALVEN_PULSE_FUNCTIONS(TALVEN_PULSE_MEMBER)
#undef TALVEN_PULSE_MEMBER
};

// Opens `file` and resolves every entry point; false with the reason in `error` when the file
// cannot be opened or lacks one of them.
bool OpenPulseLibrary(const char* file, PulseLibrary* out, std::string* error);

// libpulse, loaded on the first call; nullptr when it cannot be loaded (logged once).
const PulseLibrary* SystemPulseLibrary();
// The same once a SystemPulseLibrary call has succeeded.
const PulseLibrary& LoadedPulseLibrary();

}  // namespace talven::platform
