// The page side of the command bridge, free of GTK: the per-launch token, the injected script,
// reading one message from the page, and the reply envelope. Stateless; safe from any thread.
#pragma once

#include "desktop-app/framework.hpp"

#include <string>
#include <string_view>

namespace kiv_studio::bridge {

using framework::Json;
using framework::Result;

// window.webkit.messageHandlers.<HANDLER>
inline constexpr std::string_view HANDLER = "kiv";
inline constexpr std::string_view SCRIPT_ASSET = "bridge.js";
inline constexpr std::string_view TOKEN_PLACEHOLDER = "__KIV_BRIDGE_TOKEN__";
inline constexpr std::string_view CALLER_REFUSED = "This page cannot call Studio commands";

// Runs in the page with the arguments `event` and `payload` (the payload as JSON text), so
// that nothing from outside is ever pasted into script text.
inline constexpr std::string_view DELIVER_BODY =
    "if (window.__KIV__) window.__KIV__.deliver(event, JSON.parse(payload));";

// 32 random lower-case hexadecimal digits, new for each launch.
std::string new_token();

// The script that gives the top frame window.__KIV__; the token is written as a JSON string.
std::string script(std::string_view token);

struct Message {
    std::string name;
    framework::Payload payload;
};

// One message as the injected script posts it: {"token", "name", "payload"} or
// {"token", "name", "bytes" (base64)}. Anything else, or a wrong token, is refused.
[[nodiscard]] Result<Message> parse(std::string_view text, std::string_view token);

// {"ok": true, "value": ...} or {"ok": false, "error": "..."} as JSON text.
std::string envelope(const Result<Json>& answer);

}  // namespace kiv_studio::bridge
