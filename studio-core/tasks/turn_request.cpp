/*
 * Searches a task's messages from the newest backwards for a user request and shortens its first
 * line with visible text to a title. Missing or wrongly typed parts give no title rather than an
 * error.
 */
#include "studio-core/tasks/turn_request.hpp"

namespace studio_core::tasks {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view line) {
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    return line;
}

}  // namespace

std::optional<std::string> turn_request(const Json& task) {
    const Json* messages = member(task, "messages");
    if (!messages || !messages->is_array()) return std::nullopt;
    const Json* latest = nullptr;
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        const Json* role = member(*it, "role");
        const Json* kind = member(*it, "kind");
        if (!role || *role != "user") continue;
        // A kind that is missing or not a string counts as an ordinary message.
        if (kind && kind->is_string() && *kind != "message") continue;
        latest = &*it;
        break;
    }
    if (!latest) return std::nullopt;
    // Only the newest match is tried: if its content is not a string or is blank throughout, older
    // requests are not used instead.
    const Json* content = member(*latest, "content");
    if (!content || !content->is_string()) return std::nullopt;
    std::string_view text = content->get_ref<const std::string&>();
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) continue;
        std::size_t chars = 0;
        for (std::size_t i = 0; i < line.size(); ++i) {
            // Continuation bytes of UTF-8 start with the bits 10, so skipping them counts code
            // points and not bytes.
            if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
            // The cut comes when an 81st character begins. `i` is then its first byte, so no
            // character is split, and a line of exactly 80 comes back whole.
            if (chars++ == TURN_REQUEST_CHARS) return std::string(line.substr(0, i)) + "…";
        }
        return std::string(line);
    }
    return std::nullopt;
}

}  // namespace studio_core::tasks
