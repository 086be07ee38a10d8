/*
 * Sends a HEAD request over HTTPS and returns the status code, using libcurl. client prepares the
 * library, checks that it can do HTTPS and then keeps one Client for the process. Client has no
 * fields and each request makes its own curl handle, so threads can share it.
 */
#include "desktop-app/connectivity.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace kiv_studio::tls {

// Threads that arrive during the first call wait for it to finish, so none goes on with the
// library half set up.
void install_provider() {
    static std::once_flag once;
    // A failure leaves the library as it was; clients then fail to build.
    std::call_once(once, [] { (void)curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace kiv_studio::tls

namespace kiv_studio::connectivity {

namespace {

bool https_supported() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !(info->features & CURL_VERSION_SSL) || !info->protocols) return false;
    for (const char* const* p = info->protocols; *p; ++p) {
        if (std::string_view(*p) == "https") return true;
    }
    return false;
}

}  // namespace

studio_core::Result<long> Client::status(const std::string& url) const {
    // Refused before anything is sent; libcurl's own protocol list enforces it again.
    if (url.rfind("https://", 0) != 0) return studio_core::fail(std::string(HTTPS_ONLY));
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return studio_core::fail(std::string(REQUEST_FAILED));
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(CONNECT_TIMEOUT.count() * 1000));
    // This limit covers the whole request, connecting included, so the two timeouts do not add up
    // to 8 seconds.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(REQUEST_TIMEOUT.count() * 1000));
    // Only transport failures end here; a 404 is a completed request and is returned as 404.
    if (curl_easy_perform(h) != CURLE_OK) return studio_core::fail(std::string(REQUEST_FAILED));
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

const Client* client() {
    static const std::unique_ptr<const Client> shared = []() -> std::unique_ptr<const Client> {
        tls::install_provider();
        if (!https_supported()) return nullptr;
        return std::make_unique<const Client>();
    }();
    return shared.get();
}

}  // namespace kiv_studio::connectivity
