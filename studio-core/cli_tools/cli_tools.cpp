/*
 * Answers both helper modes with one fixed failure message and exit code 1, and checks the form of
 * effort ids.
 */
#include "studio-core/cli_tools/cli_tools.hpp"

#include "studio-core/json.hpp"

#include <iostream>
#include <iterator>
#include <string>

namespace studio_core::cli_tools {

namespace {
constexpr std::string_view NO_AGENT_DRIVER =
    "لا يتوفر مشغل الوكيل في هذه النسخة بعد. / No agent driver is available in this build yet.";
}

std::int32_t worker() {
    // Reads to end of input before answering, so the sender can finish writing its request.
    std::string request((std::istreambuf_iterator<char>(std::cin)), {});
    Json line = Json::object();
    line["type"] = "result";
    line["ok"] = false;
    line["error"] = std::string(NO_AGENT_DRIVER);
    std::cout << dump_compact(line) << '\n' << std::flush;
    return 1;
}

std::int32_t codex_host() {
    // Plain text on standard error here, whereas worker reports the same message as a JSON line on
    // standard output.
    std::cerr << NO_AGENT_DRIVER << '\n';
    return 1;
}

void shutdown() {}

bool effort_id(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace studio_core::cli_tools
