// The table of agents that speak the Agent Client Protocol: one constant record per provider,
// in the fixed order in which providers are listed. Everything that differs between providers
// lives here. Read-only data compiled into the program; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace studio_core::acp_providers {

using Texts = std::span<const std::string_view>;

struct SignIn {
    enum class Kind {
        device_login,   // run the login command, open its link on an allowed host, wait for a code
        browser_login,  // the same, but the merchant opens the link and there is no code
        authenticate,   // the protocol's authenticate request with the first known method
        terminal,       // no in-app flow: the merchant runs the sign-in command in a terminal
    };
    Kind kind = Kind::terminal;
    Texts args;              // login kinds: arguments of the login process
    Texts hosts;             // login kinds: domains a sign-in link may point to
    bool needs_code = false; // device login: a link counts only with its device code
    Texts methods;           // authenticate: accepted authentication method ids
};

struct Spec {
    std::string_view id;       // compared exactly, case-sensitive
    std::string_view name;     // display name
    std::string_view vendor;   // short vendor key; the connection preference's provider
    std::string_view command;  // executable name of the provider's command-line tool
    Texts acp_args;            // arguments that start ACP mode (may be empty)
    SignIn sign_in;
    std::string_view sign_in_command;  // shown to the merchant; may be empty
    std::string_view docs_url;         // https documentation page; empty until configured
    std::optional<std::string_view> install_command;  // manual install line, when there is one
};

inline constexpr std::size_t COUNT = 17;

// The record whose id equals `id` exactly, or null.
const Spec* spec(std::string_view id);

// The seventeen provider ids in table order.
const std::array<std::string_view, COUNT>& ids();

}  // namespace studio_core::acp_providers
