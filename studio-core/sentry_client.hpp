// A small crash-report client speaking the Sentry envelope protocol: DSN parsing, the client's
// own event attributes and integrations (stack trace, loaded images, in-app frames), the
// before-send hook, and a transport that posts envelopes from one background thread with a
// bounded queue. One client is bound as the process-wide client; every thread and the crash
// capture report through it. Every class here is safe to use from any thread.
#pragma once

#include "studio-core/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio_core::sentry {

inline constexpr std::string_view SDK_NAME = "velmora.native";
inline constexpr std::string_view ENVELOPE_CONTENT_TYPE = "application/x-sentry-envelope";
inline constexpr std::size_t TRANSPORT_QUEUE_LIMIT = 64;

// "scheme://public_key@host[:port][/path]/project_id". HTTPS, or plain HTTP to a loopback
// host only (a local ingest), so reports never cross a network in the clear.
struct Dsn {
    std::string scheme;
    std::string public_key;
    std::string host;
    std::optional<std::uint16_t> port;
    std::string path;  // between the host and the project id, without slashes at its ends
    std::string project_id;

    static std::optional<Dsn> parse(std::string_view text);
    std::string envelope_url() const;
    std::string auth_header(std::string_view client_version) const;
};

// Where envelopes go. `send` queues and returns at once.
class Transport {
public:
    virtual ~Transport() = default;
    // False when the envelope was dropped (queue full or transport stopped).
    virtual bool send(std::string envelope) = 0;
    // Waits until every queued envelope has left or the limit passed; true when all left.
    virtual bool flush(std::chrono::milliseconds limit) = 0;
};

// Posts to the DSN's envelope endpoint over libcurl from one thread of its own.
std::shared_ptr<Transport> http_transport(const Dsn& dsn, std::string client_version);

// Keeps envelopes in memory, for tests and for the settings' own checks.
class MemoryTransport final : public Transport {
public:
    bool send(std::string envelope) override;
    bool flush(std::chrono::milliseconds) override { return true; }
    std::vector<std::string> envelopes() const;
    // The event payload of every envelope, in the order sent.
    std::vector<Json> events() const;

private:
    mutable std::mutex mutex_;  // guards envelopes_
    std::vector<std::string> envelopes_;
};

// The event item of an envelope, or nothing when the text is not one.
std::optional<Json> envelope_event(std::string_view envelope);

struct Options {
    std::optional<Dsn> dsn;
    std::string release;
    std::string environment;
    // The last step before an event is queued; its result is what is sent.
    std::function<Json(Json)> before_send;
    // Frames whose function begins with one of these are the application's own.
    std::vector<std::string> in_app_include;
    std::chrono::milliseconds shutdown_timeout{2000};
    // An event without any stack trace gets the capturing thread's stack.
    bool attach_stacktrace = true;
    std::shared_ptr<Transport> transport;
};

class Client {
public:
    explicit Client(Options options);

    // A DSN and a transport: without either nothing can be sent.
    bool enabled() const { return options_.dsn.has_value() && options_.transport != nullptr; }
    const Options& options() const { return options_; }

    // Completes the event with the client's attributes and integrations, runs the
    // before-send hook and queues the result. The event id, or nothing when not queued.
    std::optional<std::string> capture_event(Json event);
    bool flush(std::chrono::milliseconds limit);

private:
    Options options_;
};

// The process-wide client: the last one bound wins.
void bind_client(std::shared_ptr<Client> client);
std::shared_ptr<Client> current_client();

// The calling thread's stack as protocol frames (oldest call first), skipping `skip`
// innermost frames besides this function's own.
Json capture_stacktrace(std::size_t skip = 0);
// The executable images loaded into the process, for symbolication.
Json debug_images();

}  // namespace studio_core::sentry
