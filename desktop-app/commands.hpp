// The interface command table and its dispatch step: 127 names, each either forwarded to
// Studio::invoke under the activity barrier, served asynchronously by the application layer,
// or answered synchronously inside dispatch. Stateless; dispatch may run on any thread (the
// bridge calls it on the main thread, where the synchronous handlers must run).
#pragma once

#include "desktop-app/framework.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv_studio::commands {

using framework::Json;
using framework::Result;

enum class Kind { forwarded, application_async, application_sync };

inline constexpr std::string_view WEBVIEW_REFUSED = "This webview cannot access the local workspace";
inline constexpr std::string_view ZOOM_REMOTE = "Remote pages cannot change the interface size";
inline constexpr std::string_view ZOOM_RANGE =
    "The interface size must be between 50 and 200 percent";

inline constexpr std::size_t SHORTEST_NAME = 9;
inline constexpr std::size_t LONGEST_NAME = 25;

// "Command <name> not found": the framework's answer for a name outside the table.
std::string not_found(std::string_view name);

// The kind of a table name; nothing for any other name (matched exactly, byte for byte).
std::optional<Kind> kind_of(std::string_view name);
// Every name of the table, forwarded commands first in their table order.
std::vector<std::string_view> names();

// Takes the call over when its name is in the table (the call is then answered, now or later,
// by its handler) and returns true; otherwise leaves the call untouched and returns false.
bool dispatch(framework::App& app, framework::Call& call);

// The core call of a forwarded command; replaceable in tests.
using Invoke = std::function<Result<Json>(studio_core::Studio&, std::string_view name, Json input)>;

// The forwarding template: web-view check, then the blocking body on the pool.
void forward(framework::App& app, std::string_view name, framework::Call& call,
             Invoke invoke = nullptr);
// The blocking body: the barrier's shared guard held only around the core call, released
// on every way out. A template over the barrier so that tests can stand in any refusal.
template <class Barrier>
[[nodiscard]] Result<Json> forward_body(Barrier& barrier, studio_core::Studio& studio,
                                        std::string_view name, Json input, const Invoke& invoke) {
    auto guard = barrier.enter();
    if (!guard) return std::move(guard).take_error();
    if (invoke) return invoke(studio, name, std::move(input));
    return studio.invoke(name, std::move(input));
}

// The synchronous body of "interface_zoom".
[[nodiscard]] Result<Json> interface_zoom(framework::App& app, std::string_view webview,
                                          const Json& input);

}  // namespace kiv_studio::commands
