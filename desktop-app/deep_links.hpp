// The deep-link inbox: local conversation links opened from outside (the `rivevader` scheme)
// wait here, in memory only, until the interface collects and acknowledges them with
// "conversation_link_pending". New links notify the page "main" and bring its window forward.
// No GTK here: the deep-link service is reached through the framework's App interface.
#pragma once

#include "desktop-app/framework.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_studio::deep_links {

using framework::Json;
using framework::Result;

inline constexpr std::string_view REMOTE_REFUSED = "Remote pages cannot receive local conversation links";
inline constexpr std::string_view INVALID_REQUEST = "Invalid local link request";
inline constexpr std::string_view STATE_UNAVAILABLE = "Local link state is unavailable";

inline constexpr std::string_view SCHEME_PREFIX = "rivevader:";
inline constexpr std::string_view PENDING_EVENT = "rivevader://conversation-link-pending";
inline constexpr std::string_view ID_PREFIX = "link-";

inline constexpr std::size_t MIN_LINK_BYTES = 10;
inline constexpr std::size_t MAX_WAITING = 8;
inline constexpr std::size_t MAX_PER_DELIVERY = 8;
inline constexpr std::size_t MAX_ACKNOWLEDGED = 8;
inline constexpr std::size_t MAX_ID_BYTES = 128;

struct LinkRequest {
    std::string id;                  // "link-" + sequence number, the first of a run being 1
    std::optional<std::string> url;  // the link when it is a valid conversation link, else null

    Json to_json() const;  // {"id": ..., "url": ...} in this order
    bool operator==(const LinkRequest&) const = default;
};

// The waiting requests, oldest first, and the count of requests ever accepted in this process
// (never reset, so an id is never given twice).
class Inbox {
public:
    Inbox() = default;
    // An inbox whose counter already stands at `accepted`.
    explicit Inbox(std::uint64_t accepted) : accepted_(accepted) {}

    // One link text of a delivery: ignored unless it uses the scheme; dropped when it repeats
    // the newest request's url or the counter is exhausted; otherwise appended, pushing the
    // oldest out of a full queue. True when a request was appended.
    bool offer(std::string_view url);

    // Removes the requests named in `acknowledged` (unknown ids are no error), then returns
    // copies of those still waiting, oldest first.
    std::vector<LinkRequest> pending(const std::vector<std::string>& acknowledged);

    std::uint64_t accepted() const { return accepted_; }

private:
    std::deque<LinkRequest> queue_;
    std::uint64_t accepted_ = 0;
};

// The application's one inbox, behind its lock. Each holder does only queue work under it.
class InboxState {
public:
    template <class Work>
    auto with(Work work) {
        std::lock_guard lock(mutex_);
        return work(inbox_);
    }

private:
    std::mutex mutex_;
    Inbox inbox_;
};

// The input of "conversation_link_pending": an object with at most the member
// "acknowledged", a list of request ids.
struct PendingInput {
    std::vector<std::string> acknowledged;
};

// Refuses, with INVALID_REQUEST, anything but that object, more than 8 ids, and ids that are
// empty or longer than 128 bytes.
[[nodiscard]] Result<PendingInput> read_pending_input(const Json& input);

// The text of a URL as the deep-link service hands it on: leading and trailing controls and
// spaces trimmed, tabs and line breaks removed, the scheme lower-cased. Nothing when the text
// does not begin with a scheme.
std::optional<std::string> parse_url(std::string_view text);
// A notification payload: a JSON array of URL texts. Nothing when it is not one.
std::optional<std::vector<std::string>> read_urls(const Json& payload);

// Registers an empty inbox, listens for links that arrive while the application runs and
// takes in the links it was started with. Call once, from the set-up step.
[[nodiscard]] Result<void> install(const framework::AppHandle& app);

// Takes in one delivery (at most its first 8 links). When anything was appended, tells the
// page "main" and brings its window forward, after the inbox lock is released.
void enqueue(framework::App& app, const std::vector<std::string>& urls);

// The command "conversation_link_pending": the requests still waiting after the acknowledged
// ones are removed, as a JSON array.
[[nodiscard]] Result<Json> conversation_link_pending(framework::App& app, std::string_view webview,
                                                     const Json& input);

}  // namespace kiv_studio::deep_links
