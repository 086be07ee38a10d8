/*
 * Checks whether an address lies inside the interface's own origin, and turns a request for a
 * setup guide into a browser launch. The request's JSON is reduced to an enum value, which selects
 * a fixed address for the opener's only argument, so text from the request never reaches the
 * command line.
 */
#include "desktop-app/main_navigation.hpp"

#include "desktop-app/config.hpp"
#include "desktop-app/framework.hpp"
#include "studio-core/process.hpp"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace kiv_studio::main_navigation {

bool allowed(std::string_view uri) {
    std::string text(uri);
    GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return false;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    const char* user = g_uri_get_userinfo(parsed);
    // The strings belong to the parsed URI, so the verdict must be complete before the unref. GLib
    // gives -1 for an absent port, so an explicit port is refused whatever its number; empty user
    // information counts as none.
    bool ok = scheme && std::string_view(scheme) == config::SCHEME && host &&
              std::string_view(host) == config::HOST && (!user || !*user) &&
              g_uri_get_port(parsed) == -1;
    g_uri_unref(parsed);
    return ok;
}

std::string_view setup_page(SetupTool tool) {
    switch (tool) {
        case SetupTool::codex: return CODEX_SETUP_PAGE;
        case SetupTool::claude: return CLAUDE_SETUP_PAGE;
        case SetupTool::antigravity: return ANTIGRAVITY_SETUP_PAGE;
        case SetupTool::gemini: return GEMINI_SETUP_PAGE;
    }
    return CODEX_SETUP_PAGE;
}

studio_core::Result<SetupTool> read_tool_setup_input(std::string_view command,
                                                     const studio_core::Json& input) {
    auto refuse = [&](std::string detail) {
        return studio_core::fail(framework::invalid_args(command, "input", detail));
    };
    if (!input.is_object()) return refuse("invalid type: expected struct ToolSetupInput");
    // Unknown fields are refused before the missing-field check, so {"tools": "codex"} reports the
    // unknown field `tools`, not a missing `tool`.
    for (const auto& [key, value] : input.items()) {
        if (key != "tool") return refuse("unknown field `" + key + "`, expected `tool`");
    }
    const studio_core::Json* tool = studio_core::member(input, "tool");
    if (!tool) return refuse("missing field `tool`");
    if (!tool->is_string()) return refuse("invalid type: expected enum SetupTool");
    static constexpr std::pair<std::string_view, SetupTool> variants[] = {
        {"codex", SetupTool::codex},
        {"claude", SetupTool::claude},
        {"antigravity", SetupTool::antigravity},
        {"gemini", SetupTool::gemini},
    };
    const auto& name = tool->get_ref<const std::string&>();
    // Names must match whole and in case: "Codex" falls through to the unknown-variant error.
    for (auto [text, value] : variants) {
        if (name == text) return value;
    }
    return refuse("unknown variant `" + name +
                  "`, expected one of `codex`, `claude`, `antigravity`, `gemini`");
}

std::vector<std::string> desktop_env() {
    static constexpr const char* names[] = {
        "HOME", "USER", "LOGNAME", "PATH", "TMPDIR", "LANG", "LC_ALL",
        "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
        "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
        "XAUTHORITY", "BROWSER",
    };
    std::vector<std::string> env;
    for (const char* name : names) {
        // An unset variable is left out, while one set to empty is kept, as in "LANG=".
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

studio_core::Result<void> tool_setup_guide(std::string_view webview, SetupTool tool,
                                           const std::filesystem::path& opener) {
    // Refuse other web views before anything is spawned.
    if (webview != config::MAIN_LABEL) return studio_core::fail(std::string(SETUP_GUIDE_REFUSED));
    studio_core::process::Spawn spawn;
    spawn.program = opener;
    spawn.args = {std::string(setup_page(tool))};
    spawn.env = desktop_env();
    spawn.pipe_stdin = spawn.pipe_stdout = spawn.pipe_stderr = false;
    auto child = studio_core::process::Child::spawn(spawn);
    if (!child) return studio_core::fail(std::string(BROWSER_FAILED));
    try {
        // The thread takes over the child, so this call returns without waiting for the opener,
        // and an exited opener doesn't linger as a zombie. Success therefore means only that the
        // opener started; its exit status isn't reported here.
        std::thread([child = std::move(*child)] { child->reap(); }).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
    return studio_core::ok();
}

}  // namespace kiv_studio::main_navigation
