/*
 * Collects links handed to the application and keeps them until the page acknowledges them.
 * install connects both sources, links delivered while running and links given at startup, to
 * enqueue, which offers them to the shared Inbox and signals the page if any was added. The signal
 * carries no link: conversation_link_pending removes the acknowledged requests and returns those
 * still waiting. Inbox is reached only through the state's with call.
 */
#include "desktop-app/deep_links.hpp"

#include "desktop-app/config.hpp"
#include "studio-core/conversation_links.hpp"

#include <algorithm>
#include <limits>

namespace kiv_studio::deep_links {

namespace {

using studio_core::fail;

bool scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.';
}

}  // namespace

Json LinkRequest::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["url"] = url ? Json(*url) : Json(nullptr);
    return out;
}

// Returns true only if a request was added, which is what makes enqueue signal the page.
bool Inbox::offer(std::string_view url) {
    if (url.size() < MIN_LINK_BYTES || !url.starts_with(SCHEME_PREFIX)) return false;
    // The parser only decides validity; the request keeps the link text itself.
    std::optional<std::string> link;
    // A link with the right prefix that does not parse is still queued, with no url, so the page
    // receives a null url for it.
    if (studio_core::conversation_links::parse_conversation_link(url).ok()) link = std::string(url);
    // Only the newest request is compared: A, A is queued once, but A, B, A gives three requests.
    // Two unparsable links in a row also count as equal, since both are empty.
    if (!queue_.empty() && queue_.back().url == link) return false;
    // Refusing at the maximum keeps the counter from wrapping, so no id is given out twice.
    if (accepted_ == std::numeric_limits<std::uint64_t>::max()) return false;
    ++accepted_;
    // A full queue gives up its oldest request, even if the page has not acknowledged it.
    if (queue_.size() >= MAX_WAITING) queue_.pop_front();
    queue_.push_back(LinkRequest{std::string(ID_PREFIX) + std::to_string(accepted_), std::move(link)});
    return true;
}

// Requests stay queued after being returned, so a page that loses an answer can ask again.
// Acknowledged ids that match nothing are ignored.
std::vector<LinkRequest> Inbox::pending(const std::vector<std::string>& acknowledged) {
    std::erase_if(queue_, [&](const LinkRequest& request) {
        return std::find(acknowledged.begin(), acknowledged.end(), request.id) != acknowledged.end();
    });
    return {queue_.begin(), queue_.end()};
}

// A missing "acknowledged" means an empty list, so {} is valid, while any other key makes the
// whole input invalid.
Result<PendingInput> read_pending_input(const Json& input) {
    auto invalid = [] { return fail(std::string(INVALID_REQUEST)); };
    if (!input.is_object()) return invalid();
    for (const auto& [key, value] : input.items()) {
        if (key != "acknowledged") return invalid();
    }
    PendingInput read;
    const Json* ids = studio_core::member(input, "acknowledged");
    if (!ids) return read;
    if (!ids->is_array() || ids->size() > MAX_ACKNOWLEDGED) return invalid();
    for (const Json& id : *ids) {
        if (!id.is_string()) return invalid();
        const auto& text = id.get_ref<const std::string&>();
        if (text.empty() || text.size() > MAX_ID_BYTES) return invalid();
        read.acknowledged.push_back(text);
    }
    return read;
}

// Trims control characters and spaces at both ends, drops tabs and line breaks inside, and lowers
// the case of the scheme only. " Ab+1:X\tY " becomes "ab+1:XY". Text without a scheme that starts
// with a letter gives nothing.
std::optional<std::string> parse_url(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
    // trimmed.
    auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && outer(text.front())) text.remove_prefix(1);
    while (!text.empty() && outer(text.back())) text.remove_suffix(1);
    std::string url;
    url.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') url.push_back(c);
    }
    std::size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    if (!((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'))) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!scheme_char(url[i])) return std::nullopt;
        if (url[i] >= 'A' && url[i] <= 'Z') url[i] = static_cast<char>(url[i] - 'A' + 'a');
    }
    return url;
}

// One bad item rejects the whole delivery, unlike the startup links in install, where bad ones are
// skipped singly.
std::optional<std::vector<std::string>> read_urls(const Json& payload) {
    if (!payload.is_array()) return std::nullopt;
    std::vector<std::string> urls;
    for (const Json& item : payload) {
        if (!item.is_string()) return std::nullopt;
        auto url = parse_url(item.get_ref<const std::string&>());
        if (!url) return std::nullopt;
        urls.push_back(std::move(*url));
    }
    return urls;
}

Result<void> install(const framework::AppHandle& app) {
    // The inbox must be in place before the listener and the startup links, because enqueue
    // silently drops links when there is none.
    app->state().set_link_inbox(std::make_shared<InboxState>());
    // The application owns the listener, so the listener must not own the application.
    std::weak_ptr<framework::App> weak = app;
    app->on_deep_links([weak](const Json& payload) {
        auto urls = read_urls(payload);
        if (!urls) return;
        if (auto strong = weak.lock()) enqueue(*strong, *urls);
    });
    std::vector<std::string> startup = TRY(app->startup_links());
    std::vector<std::string> urls;
    for (const std::string& text : startup) {
        if (auto url = parse_url(text)) urls.push_back(std::move(*url));
    }
    if (!urls.empty()) enqueue(*app, urls);
    return studio_core::ok();
}

void enqueue(framework::App& app, const std::vector<std::string>& urls) {
    auto state = app.state().link_inbox();
    if (!state) return;
    std::size_t looked_at = std::min(urls.size(), MAX_PER_DELIVERY);
    bool appended = state->with([&](Inbox& inbox) {
        bool any = false;
        // offer stands first so that it runs for every link; with any in front, the loop would
        // stop offering after the first success.
        for (std::size_t i = 0; i < looked_at; ++i) any = inbox.offer(urls[i]) || any;
        return any;
    });
    if (!appended) return;
    app.emit(config::MAIN_LABEL, PENDING_EVENT, Json(nullptr));
    app.present(config::MAIN_LABEL);
}

Result<Json> conversation_link_pending(framework::App& app, std::string_view webview,
                                       const Json& input) {
    if (webview != config::MAIN_LABEL) return fail(std::string(REMOTE_REFUSED));
    PendingInput wanted = TRY(read_pending_input(input));
    auto state = app.state().link_inbox();
    if (!state) return fail(std::string(STATE_UNAVAILABLE));
    // Removing and listing happen in one with call, so the answer matches the queue as the
    // acknowledgement left it.
    std::vector<LinkRequest> waiting =
        state->with([&](Inbox& inbox) { return inbox.pending(wanted.acknowledged); });
    Json answer = Json::array();
    for (const LinkRequest& request : waiting) answer.push_back(request.to_json());
    return answer;
}

}  // namespace kiv_studio::deep_links
