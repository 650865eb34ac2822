// Loads libtalven.so at run time and drives one assistant through the public header only.
#include <talven/voice_helper.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Passed as the user pointer of both callbacks, so it has to outlive the assistant, which still
// logs while being destroyed.
struct Host {
    std::vector<std::pair<int, std::string>> log;
    std::vector<std::pair<int, int>> states;
};

int failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// Matches level and whole message exactly, so rewording a log line in the library breaks the
// checks that use this.
bool Logged(const Host& host, int level, const char* message) {
    for (const auto& [l, m] : host.log) {
        if (l == level && m == message) return true;
    }
    return false;
}

// Reports a missing name but goes on, so main prints all the absent exports before it gives up.
template <typename F>
F Resolve(void* library, const char* name) {
    void* symbol = dlsym(library, name);
    if (!symbol) std::fprintf(stderr, "missing export %s\n", name);
    return reinterpret_cast<F>(symbol);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s path/to/libtalven.so\n", argv[0]);
        return 2;
    }
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's symbols out of global lookup, so the entry points are reached through
    // dlsym.
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 2;
    }
    auto create = Resolve<IVoiceHelper* (*)()>(library, "CreateVoiceHelper");
    auto destroy = Resolve<void (*)(IVoiceHelper*)>(library, "DestroyVoiceHelper");
    auto dispatch = Resolve<int (*)(int)>(library, "TalvenDispatchMessages");
    auto message_fd = Resolve<int (*)()>(library, "TalvenMessageFd");
    // Exit status 2 means the test could not be set up; 1 means that a check failed.
    if (!create || !destroy || !dispatch || !message_fd) return 2;

    Host host;
    IVoiceHelper* helper = create();
    Check(helper != nullptr, "CreateVoiceHelper returns an assistant");
    if (!helper) return 1;
    helper->SetLogCallback(
        [](int level, const char* message, void* user) {
            static_cast<Host*>(user)->log.emplace_back(level, message);
        },
        &host);
    helper->SetStateChangedCallback(
        [](int state, int reason, void* user) {
            static_cast<Host*>(user)->states.emplace_back(state, reason);
        },
        &host);

    const AIConfig config{nullptr, "endpoint", nullptr, 0.5f, 10, "voice", 1.0f};
    helper->SetAIConfig(&config);
    Check(Logged(host, 1, "[ai_voice_helper] AI config set: llm_endpoint=endpoint, tts_voice=voice"),
          "SetAIConfig logs through the host callback");
    Check(!helper->InitializeRTC(nullptr), "InitializeRTC(nullptr) fails");
    Check(!helper->SendQueryToLLM(nullptr), "a query before InitializeLLM fails");

    helper->OnWakeEvent(true);
    Check(helper->GetState() == 1, "a silent wake opens the assistant");
    helper->OnManualClose();
    Check(helper->GetState() == 0, "a manual close closes it");
    // Compares the whole history, so an extra, missing or reordered state change fails even when
    // the final state is right.
    Check((host.states == std::vector<std::pair<int, int>>{{1, 3}, {0, 0}}),
          "the host saw (1,3) then (0,0)");

    Check(message_fd() >= 0, "TalvenMessageFd gives a descriptor");
    Check(dispatch(0) == 0, "nothing is waiting to be dispatched");

    destroy(nullptr);
    destroy(helper);
    // Reads the host's own copy of the messages, which stays valid after the assistant is gone.
    Check(Logged(host, 1, "[voice_api] Voice helper instance destroyed"), "destroy is logged");
    for (const auto& [level, message] : host.log) {
        Check(level >= 1, "no DEBUG line reaches the host");
        (void)message;
    }
    // The assistant must be destroyed before the library is unloaded, because its code lives
    // there. The pointer is cleared so that nothing can use it afterwards.
    helper = nullptr;
    dlclose(library);
    return failures == 0 ? 0 : 1;
}
