#include "net/host_resolution.h"

#include "platform/sockets.h"
#include "util/test_point.h"

#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <netdb.h>
#endif

namespace talven::net {

struct HostResolution::Shared {
    std::mutex mutex;
    std::condition_variable answered;
    State state = State::kPending;
    std::string address;
    std::string error;
};

namespace {

#if !defined(_WIN32)
// A lookup thread may outlive every client, and the host may unload the library meanwhile: the
// thread would then return into unmapped code, and a thread cannot give back its own library's
// reference here and still return from it. Once the first lookup thread starts, the library stays
// loaded until the process ends.
void KeepLibraryLoaded() {
    static const bool pinned = [] {
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(&KeepLibraryLoaded), &info) == 0 || !info.dli_fname) {
            return false;
        }
        // A reference that is never given back; NOLOAD only finds what is already mapped.
        return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    (void)pinned;
}
#endif

std::string NumericText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* bytes = nullptr;
    if (address->sa_family == AF_INET) {
        bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
    } else if (address->sa_family == AF_INET6) {
        bytes = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    } else {
        return {};
    }
    return inet_ntop(address->sa_family, bytes, text, sizeof text) ? std::string(text)
                                                                   : std::string();
}

// The first IPv4 answer, else the first IPv6 one; `flags` AI_NUMERICHOST asks no resolver.
bool Lookup(const std::string& host, int flags, std::string& address, std::string& error) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* answers = nullptr;
    const int result = getaddrinfo(host.c_str(), nullptr, &hints, &answers);
    if (result != 0) {
        error = gai_strerror(result);
        return false;
    }
    std::string v6;
    for (const addrinfo* a = answers; a; a = a->ai_next) {
        const std::string text = NumericText(a->ai_addr);
        if (text.empty()) continue;
        if (a->ai_family == AF_INET) {
            address = text;
            break;
        }
        if (v6.empty()) v6 = text;
    }
    freeaddrinfo(answers);
    if (address.empty()) address = v6;
    if (address.empty()) error = "no usable address";
    return !address.empty();
}

void Settle(HostResolution::Shared& shared, bool ok, std::string address, std::string error) {
    {
        std::lock_guard lock(shared.mutex);
        shared.state = ok ? HostResolution::State::kResolved : HostResolution::State::kFailed;
        shared.address = std::move(address);
        shared.error = std::move(error);
    }
    shared.answered.notify_all();
}

void RunLookup(const std::shared_ptr<HostResolution::Shared>& shared, const std::string& host) {
#if defined(TALVEN_TEST_POINTS)
    // A test parks the lookups of a name here ("net.resolve:<host>") to stand in for a resolver
    // that never answers.
    test_point::Reach(("net.resolve:" + host).c_str());
#endif
    std::string found;
    std::string why;
    const bool ok = Lookup(host, 0, found, why);
    Settle(*shared, ok, std::move(found), std::move(why));
}

#if defined(_WIN32)
struct LookupJob {
    std::shared_ptr<HostResolution::Shared> shared;
    std::string host;
    HMODULE module;
};

// The thread holds a reference to the library for as long as it runs and gives it back as its
// last step, through the one call that may free the code it runs in: a host that unloads the
// library while a lookup hangs sees FreeLibrary return, and the library goes once the lookup ends.
DWORD WINAPI LookupThread(void* argument) {
    HMODULE module = nullptr;
    {
        std::unique_ptr<LookupJob> job(static_cast<LookupJob*>(argument));
        module = job->module;
        try {
            RunLookup(job->shared, job->host);
        } catch (...) {
            Settle(*job->shared, false, {}, "lookup failed");
        }
    }
    FreeLibraryAndExitThread(module, 0);
}

void StartLookupThread(const std::shared_ptr<HostResolution::Shared>& shared,
                       const std::string& host) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&LookupThread), &module)) {
        Settle(*shared, false, {}, "no lookup thread: the library's module is not found");
        return;
    }
    auto job = std::make_unique<LookupJob>(LookupJob{shared, host, module});
    HANDLE thread = CreateThread(nullptr, 0, &LookupThread, job.get(), 0, nullptr);
    if (!thread) {
        FreeLibrary(module);
        Settle(*shared, false, {}, "no lookup thread");
        return;
    }
    job.release();
    CloseHandle(thread);
}
#else
void StartLookupThread(const std::shared_ptr<HostResolution::Shared>& shared,
                       const std::string& host) {
    KeepLibraryLoaded();
    try {
        std::thread([shared, host] {
            try {
                RunLookup(shared, host);
            } catch (...) {
                Settle(*shared, false, {}, "lookup failed");
            }
        }).detach();
    } catch (const std::exception& e) {
        Settle(*shared, false, {}, std::string("no lookup thread: ") + e.what());
    }
}
#endif

}  // namespace

HostResolution::HostResolution(const std::string& host) : shared_(std::make_shared<Shared>()) {
    std::string address;
    std::string error;
    if (Lookup(host, AI_NUMERICHOST, address, error)) {
        Settle(*shared_, true, std::move(address), {});
        return;
    }
    StartLookupThread(shared_, host);
}

HostResolution::~HostResolution() = default;

HostResolution::State HostResolution::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    shared_->answered.wait_for(lock, timeout, [&] { return shared_->state != State::kPending; });
    return shared_->state;
}

std::string HostResolution::address() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->address;
}

std::string HostResolution::error() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->error;
}

}  // namespace talven::net
