// A host whose exit handler, run after the library's static objects are gone, still posts a
// request (as a host that destroys its assistant from its own static destructor does). Exits 0
// when that late request is refused cleanly, 3 when it is accepted (it can never be performed).
#include "net/http_client.h"

#include <cstdlib>
#include <future>
#include <string>

#include <unistd.h>

namespace {

std::string g_url;

void PostFromExit() {
    const int64_t id = talven::http_util::http_client::instance().post_json(
        g_url, "{}", {}, [](const talven::http_util::http_res&) {});
    _exit(id == 0 ? 0 : 3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_url = argv[1];
    // Registered before the client exists, so it runs after the client's own exit step.
    std::atexit(PostFromExit);
    std::promise<void> done;
    talven::http_util::http_client::instance().post_json(
        g_url, "{}", {}, [&](const talven::http_util::http_res&) { done.set_value(); });
    done.get_future().wait();
    return 0;
}
