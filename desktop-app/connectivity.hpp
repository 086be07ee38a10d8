// The HTTP client of the connectivity check, built once per process on first use and shared by
// all threads: HTTPS only, no redirects, 4 seconds to connect and 4 seconds for a whole
// request. Its requests block; callers run them on the blocking pool.
#pragma once

#include "studio-core/result.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace kiv_studio::tls {
// Sets up the TLS library for the whole process once; later calls do nothing.
void install_provider();
}  // namespace kiv_studio::tls

namespace kiv_studio::connectivity {

inline constexpr std::chrono::seconds CONNECT_TIMEOUT{4};
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{4};
inline constexpr std::string_view HTTPS_ONLY = "Only HTTPS addresses are allowed";
inline constexpr std::string_view REQUEST_FAILED = "The connectivity request failed";

class Client {
public:
    // The HTTP status of a HEAD request to the address; a redirect is an answer, not followed.
    [[nodiscard]] studio_core::Result<long> status(const std::string& url) const;
};

// The shared client, or nullptr (for the rest of the process) when it could not be built.
const Client* client();

}  // namespace kiv_studio::connectivity
