/*
 * Builds the JSON status of a tool from its id and the outcome of discover. metadata runs the
 * search and hands the path to tool_base, which fills the common fields and the not-installed
 * case; metadata then adds the detail text for a found tool.
 */
#include "studio-core/cli_tools/metadata.hpp"

#include "studio-core/acp_providers.hpp"
#include "studio-core/cli_tools/discovery.hpp"
#include "studio-core/files.hpp"

namespace studio_core::cli_tools {

namespace {

// Whether the application's installer can install the tool here. The installer is not part of
// this build, so no tool is offered for installation.
bool installable(std::string_view) { return false; }

}  // namespace

std::string_view display_name(std::string_view id) {
    if (id == "codex") return "Codex CLI";
    if (id == "claude") return "Claude Code";
    if (id == "gemini") return "Gemini CLI";
    if (id == "antigravity") return "Antigravity CLI";
    // The fixed names above win over a provider entry with the same id.
    if (const acp_providers::Spec* provider = acp_providers::spec(id)) return provider->name;
    return {};
}

Json tool_base(std::string_view id, const std::optional<std::filesystem::path>& path) {
    Json base = Json::object();
    base["id"] = std::string(id);
    base["name"] = std::string(display_name(id));
    base["installed"] = path.has_value();
    base["installable"] = !path && installable(id);
    base["authenticated"] = false;
    base["authState"] = "unknown";
    base["mode"] = Json::array();
    if (const acp_providers::Spec* provider = acp_providers::spec(id)) {
        base["docsUrl"] = std::string(provider->docs_url);
        base["signInCommand"] = std::string(provider->sign_in_command);
        base["acp"] = true;
    }
    if (path) {
        base["path"] = files::utf8_lossy(path->string());
    } else {
        // Replaces the "unknown" set above: a found tool keeps "unknown" because its sign-in has
        // not been checked at this point.
        base["authState"] = "signed-out";
        base["detail"] = std::string(NOT_INSTALLED);
    }
    return base;
}

Json metadata(std::string_view id) {
    Result<std::optional<std::filesystem::path>> found = discover(id);
    // A refused id and a search without a match both become nullopt, so the caller gets a
    // not-installed object instead of an error.
    std::optional<std::filesystem::path> path = found ? *found : std::nullopt;
    Json item = tool_base(id, path);
    if (path) {
        std::string_view detail = id == "codex"         ? FOUND_CODEX
                                  : id == "antigravity" ? FOUND_ANTIGRAVITY
                                                        : FOUND_OTHER;
        item["detail"] = std::string(detail);
    }
    return item;
}

}  // namespace studio_core::cli_tools
