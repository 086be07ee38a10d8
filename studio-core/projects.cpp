// The project command router: the default route for every command name that no other route
// takes. Called with the router's project lock held. Names of operations that are not part of
// this build are answered with NOT_AVAILABLE.
#include "studio-core/projects.hpp"

#include "studio-core/checkpoints.hpp"
#include "studio-core/studio.hpp"

#include <unordered_map>

namespace studio_core {

namespace {

using Command = Result<Json> (*)(Studio&, const Json& input);

// Goes from the request to the project record, then to its folder, then to the approvals; the
// first step that fails ends the command with its error.
Result<Json> approval_list(Studio& studio, const Json& input) {
    Json record = TRY(studio.project(input));
    fs::path folder = TRY(studio.root(record));
    std::vector<Json> list = TRY(studio.approvals(folder));
    return Json(list);
}

Result<Json> approval_mode(Studio& studio, const Json& input) {
    Json record = TRY(studio.project(input));
    // A null pointer stands for a request without "mode". The contains test must come first, as
    // indexing a const Json needs an existing key.
    const Json* requested = input.contains("mode") ? &input["mode"] : nullptr;
    return studio.project_approval_mode(record, requested);
}

Result<Json> snapshot_create(Studio& studio, const Json& input) {
    Json record = TRY(studio.project(input));
    std::string id = TRY(field(record, "id"));
    // Must come before the checkpoint, so that an error here ends the command with none made.
    TRY(studio.ensure_idle(id));
    fs::path folder = TRY(studio.root(record));
    Json checkpoint = TRY(files::checkpoint_with(folder, projects::MANUAL_CHECKPOINT, std::nullopt, std::nullopt));
    Json summary = Json::object();
    for (const char* key : {"id", "createdAt", "message", "files"}) {
        // The answer has the same four keys each time; one that the checkpoint lacks becomes null.
        summary[key] = checkpoint.contains(key) ? checkpoint[key] : Json(nullptr);
    }
    return summary;
}

// Built once, on the first call. The string_view keys point to literals, which last as long as the
// program, and the handlers are plain function pointers, so a lambda added here cannot capture
// anything.
const std::unordered_map<std::string_view, Command>& commands() {
    static const std::unordered_map<std::string_view, Command> table = {
        {"edit_propose", [](Studio& studio, const Json& input) { return studio.propose(input); }},
        {"approval_resolve", [](Studio& studio, const Json& input) { return studio.resolve_approval(input); }},
        {"approval_list", approval_list},
        {"approval_mode", approval_mode},
        {"snapshot_create", snapshot_create},
    };
    return table;
}

}  // namespace

Result<Json> Studio::project_command(std::string_view name, Json input) {
    auto command = commands().find(name);
    if (command == commands().end()) return fail(std::string(projects::NOT_AVAILABLE));
    return command->second(*this, input);
}

}  // namespace studio_core
