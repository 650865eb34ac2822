// The two network clients of the library as TLS tests drive them, and certificates placed in
// the current user's stores for the length of a test.
#pragma once

#include <windows.h>
// wincrypt.h needs windows.h before it.
#include <wincrypt.h>

#include "net/http_client.h"

#include <chrono>
#include <string>
#include <vector>

namespace talven::testing {

inline constexpr std::chrono::seconds kTlsDeadline{20};

// The PEM certificate in one of the current user's stores ("Root", or "CA" for intermediate
// certificates) until destruction. The store is closed after each change, which is what writes a
// registry store out.
class ScopedUserStore {
  public:
    explicit ScopedUserStore(const std::string& pem_file, const wchar_t* store_name = L"Root");
    ~ScopedUserStore();
    ScopedUserStore(const ScopedUserStore&) = delete;
    ScopedUserStore& operator=(const ScopedUserStore&) = delete;

    bool ok() const { return added_; }

  private:
    HCERTSTORE OpenStore() const;

    const wchar_t* store_name_;
    std::vector<BYTE> der_;
    bool added_ = false;
};

// What one wss connection attempt came to.
struct WssOutcome {
    bool opened = false;
    bool ended = false;
    std::string error;
};

WssOutcome ConnectWss(int port, const char* host = "127.0.0.1");

struct HttpsOutcome {
    bool called_back = false;
    http_util::http_res res;
};

HttpsOutcome GetHttps(int port, const char* host = "127.0.0.1");

}  // namespace talven::testing
