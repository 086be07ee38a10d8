/*
 * Finds the executable for a tool id in the user's own folders. discover rejects unknown ids and
 * hands the rest to user_build, which tries each search folder in order and returns the first
 * acceptable file with its links resolved. standalone_path filters out locations inside
 * application bundles and certain named folders, and is applied both before and after links are
 * resolved.
 */
#include "studio-core/cli_tools/discovery.hpp"

#include "studio-core/acp_providers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace studio_core::cli_tools {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// An id with no special name and no provider entry is its own command name; that view borrows the
// caller's text.
std::string_view executable_name(std::string_view id) {
    if (id == "antigravity") return "agy";
    if (const acp_providers::Spec* provider = acp_providers::spec(id)) return provider->command;
    return id;
}

// A variable set to the empty text counts as unset.
const char* env(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Search folders, in order; a folder named twice is searched twice.
std::vector<fs::path> search_folders() {
    std::vector<fs::path> folders;
    if (const char* path = env("PATH")) {
        std::string_view rest = path;
        while (true) {
            std::size_t colon = rest.find(':');
            fs::path entry(std::string(rest.substr(0, colon)));
            // Relative and empty parts are dropped: "/usr/bin::bin" yields only "/usr/bin".
            if (entry.is_absolute()) folders.push_back(entry);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    folders.emplace_back("/opt/homebrew/bin");
    folders.emplace_back("/usr/local/bin");
    if (const char* home = env("HOME")) {
        fs::path base(home);
        folders.push_back(base / ".local" / "bin");
        std::error_code ec;
        // A missing folder sets ec, so the loop does not run and the search simply has fewer
        // folders.
        for (fs::directory_iterator it(base / ".nvm" / "versions" / "node", ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code kind;
            if (it->is_directory(kind)) folders.push_back(it->path() / "bin");
        }
    }
    if (const char* appdata = env("APPDATA")) folders.push_back(fs::path(appdata) / "npm");
    return folders;
}

// stat follows links, so the target's type and mode are tested; one execute bit of the three is
// enough.
bool executable_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace

Result<void> valid_tool(std::string_view id) {
    bool built_in =
        std::find(BUILT_IN_TOOLS.begin(), BUILT_IN_TOOLS.end(), id) != BUILT_IN_TOOLS.end();
    if (built_in || acp_providers::spec(id)) return ok();
    return fail(std::string(UNSUPPORTED_TOOL));
}

Result<std::optional<fs::path>> discover(std::string_view id) {
    // Checking first keeps two outcomes apart: an unsupported id is an error, while a supported
    // tool that is not installed gives an empty optional.
    TRY(valid_tool(id));
    // The application's own installations (its package-manager and pinned-catalogue copies,
    // and its Hermes runtime) come from the tool installer, which this build does not carry;
    // the merchant's own copy is then the one to use.
    return user_build(id);
}

std::optional<fs::path> user_build(std::string_view id) {
    std::string name(executable_name(id));
    for (const fs::path& folder : search_folders()) {
        fs::path candidate = folder / name;
        if (!standalone_path(candidate)) continue;
        std::error_code ec;
        fs::path canonical = fs::canonical(candidate, ec);
        // A link in "/usr/local/bin" may lead into an ".app" bundle, which only the resolved path
        // reveals. Such a candidate is skipped and the search goes on. A name that does not exist
        // already fails in canonical.
        if (ec || !standalone_path(canonical) || !executable_file(canonical)) continue;
        return canonical;
    }
    return std::nullopt;
}

// Components are compared in lower case, some by suffix, some whole and some by substring:
// "/Applications/x" is refused, "/myapplications/x" passes, and "/my-gpt-local-2/x" is refused.
// The file name itself is tested too.
bool standalone_path(const fs::path& path) {
    if (!path.is_absolute()) return false;
    for (const fs::path& part : path) {
        std::string component = ascii_lower(part.string());
        if (component.ends_with(".app") || component == ".reference" ||
            component == "applications" || component == "outputs" || component == "gpt-client" ||
            component.find("gpt-local") != std::string::npos ||
            component.find("gpt local") != std::string::npos) {
            return false;
        }
    }
    return true;
}

}  // namespace studio_core::cli_tools
