#include "studio-core/quality_scrub.hpp"

#include "studio-core/files.hpp"
#include "studio-core/quality_patterns.hpp"
#include "studio-core/quality_text.hpp"

#include <algorithm>
#include <array>
#include <map>

namespace studio_core::quality_reports {

namespace {

// A file-system path after its delimiter (group 1). A segment is anything but white space,
// quotes, separators and the punctuation that delimits a path inside a sentence; a path is
// either several segments or one segment after a root separator.
std::string path_pattern() {
    const std::string segment = R"([^\s"'<>|*?()\[\]{},;\\/]+)";
    return R"((^|[\s"'=(\[{,:<]))" R"(((?:[A-Za-z]:|~|\.{1,2})?[/\\]?)" + segment +
           R"((?:[/\\])" + segment + R"()+[/\\]?|(?:[A-Za-z]:|~)?[/\\])" + segment + ")";
}

const Pattern& email_pattern() {
    static const Pattern EMAIL(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)");
    return EMAIL;
}

bool has_letter_and_digit(std::string_view run) {
    bool letter = false, digit = false;
    for (char c : run) {
        letter = letter || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        digit = digit || (c >= '0' && c <= '9');
    }
    return letter && digit;
}

// A replacement that ran out of its match limit must not let the text through unscrubbed.
std::string or_redacted(std::optional<std::string> replaced) {
    return replaced ? std::move(*replaced) : std::string(REDACTED_MARK);
}

std::string trim_ascii_space(std::string_view text) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// ---- Event parts ------------------------------------------------------------------------

bool is_hex_address(const Json& value) {
    if (value.is_number_unsigned()) return true;
    if (!value.is_string()) return false;
    static const Pattern ADDRESS("^0x[0-9a-fA-F]{1,16}$");
    return matches(ADDRESS, value.get_ref<const std::string&>());
}

// Frame members and what becomes of them; a member not listed is dropped.
Json scrub_frame(const Json& frame) {
    Json out = Json::object();
    if (!frame.is_object()) return out;
    for (const auto& [key, value] : frame.items()) {
        if (key == "function" || key == "symbol" || key == "module") {
            if (value.is_string()) out[key] = scrub_location(value.get_ref<const std::string&>());
        } else if (key == "package" || key == "filename" || key == "abs_path") {
            if (!value.is_string()) continue;
            if (auto name = file_name_only(value.get_ref<const std::string&>())) out[key] = *name;
        } else if (key == "pre_context" || key == "post_context") {
            out[key] = Json::array();
        } else if (key == "vars") {
            out[key] = Json::object();
        } else if (key == "lineno" || key == "colno") {
            if (value.is_number_integer()) out[key] = value;
        } else if (key == "in_app") {
            if (value.is_boolean()) out[key] = value;
        } else if (key == "image_addr" || key == "instruction_addr" || key == "symbol_addr") {
            if (is_hex_address(value)) out[key] = value;
        } else if (key == "addr_mode") {
            static const Pattern MODE("^(?:abs|rel:[0-9]{1,4})$");
            if (value.is_string() && matches(MODE, value.get_ref<const std::string&>())) {
                out[key] = value;
            }
        }
    }
    return out;
}

// A stack trace that is not an object becomes an empty one.
Json scrubbed_frames(const Json& stacktrace) {
    Json copy = stacktrace;
    scrub_frames(copy);
    return copy;
}

Json scrub_mechanism(const Json& mechanism) {
    Json out = Json::object();
    for (const auto& [key, value] : mechanism.items()) {
        if (key == "type") {
            // Checked by the interface's own reports, yet still a caller's text.
            if (value.is_string()) out[key] = scrub_location(value.get_ref<const std::string&>());
        } else if (key == "description") {
            if (value.is_string()) out[key] = scrub_message(value.get_ref<const std::string&>());
        } else if (key == "data") {
            out[key] = Json::object();
        } else if (key == "handled" || key == "synthetic" || key == "meta") {
            out[key] = value;
        }
    }
    return out;
}

Json scrub_exception(const Json& exception) {
    Json out = Json::object();
    if (!exception.is_object()) return out;
    for (const auto& [key, value] : exception.items()) {
        if (key == "type") {
            if (value.is_string()) {
                out[key] = bounded(scrub_location(value.get_ref<const std::string&>()),
                                   EXCEPTION_TYPE_LIMIT);
            }
        } else if (key == "value") {
            if (value.is_string()) out[key] = scrub_message(value.get_ref<const std::string&>());
        } else if (key == "module") {
            if (value.is_string()) out[key] = scrub_location(value.get_ref<const std::string&>());
        } else if (key == "stacktrace" || key == "raw_stacktrace") {
            out[key] = scrubbed_frames(value);
        } else if (key == "mechanism") {
            if (value.is_object()) out[key] = scrub_mechanism(value);
        } else if (key == "thread_id") {
            if (value.is_number() || value.is_string()) out[key] = value;
        }
    }
    return out;
}

Json scrub_thread(const Json& thread) {
    Json out = Json::object();
    if (!thread.is_object()) return out;
    for (const auto& [key, value] : thread.items()) {
        if (key == "name") {
            if (value.is_string()) out[key] = scrub_location(value.get_ref<const std::string&>());
        } else if (key == "stacktrace" || key == "raw_stacktrace") {
            out[key] = scrubbed_frames(value);
        } else if (key == "id" || key == "crashed" || key == "current") {
            out[key] = value;
        }
    }
    return out;
}

// A list of `{"values": [...]}` with each entry rewritten by `each`.
template <class Each>
std::optional<Json> scrub_values(const Json& list, Each each) {
    const Json* values = member(list, "values");
    if (!values || !values->is_array()) return std::nullopt;
    Json out = Json::array();
    for (const Json& entry : *values) out.push_back(each(entry));
    return Json{{"values", std::move(out)}};
}

Json scrub_image(const Json& image) {
    Json out = Json::object();
    if (!image.is_object()) return out;
    const Json* type = member(image, "type");
    bool proguard = type && *type == "proguard";
    static constexpr std::array<std::string_view, 11> KEPT = {
        "type",         "arch",     "code_id",    "debug_id",    "debug_checksum", "uuid",
        "image_addr",   "image_size", "image_vmaddr", "cpu_type", "cpu_subtype"};
    for (const auto& [key, value] : image.items()) {
        if (std::find(KEPT.begin(), KEPT.end(), key) != KEPT.end()) {
            out[key] = value;
        } else if (proguard) {
            continue;  // a mapping file id only; names of its own it has none
        } else if (key == "name" || key == "code_file") {
            std::optional<std::string> name;
            if (value.is_string()) name = file_name_only(value.get_ref<const std::string&>());
            out[key] = name ? *name : std::string(FILE_MARK);
        } else if (key == "debug_file") {
            if (!value.is_string()) continue;
            if (auto name = file_name_only(value.get_ref<const std::string&>())) out[key] = *name;
        }
    }
    return out;
}

Json scrub_debug_meta(const Json& meta) {
    Json out = Json::object();
    if (!meta.is_object()) return out;
    for (const auto& [key, value] : meta.items()) {
        if (key == "sdk_info") {
            out[key] = value;
        } else if (key == "images" && value.is_array()) {
            Json images = Json::array();
            for (const Json& image : value) images.push_back(scrub_image(image));
            out[key] = std::move(images);
        }
    }
    return out;
}

// Context kinds with a fixed layout; a "quality" context of one of these kinds is not the
// free-form map the reports write and is dropped.
bool typed_context(const Json& context) {
    static constexpr std::array<std::string_view, 14> KINDS = {
        "device", "os",      "runtime", "app",     "browser", "trace",          "gpu",
        "otel",   "response", "profile", "replay", "culture", "cloud_resource", "state"};
    const Json* type = member(context, "type");
    if (!type || !type->is_string()) return false;
    return std::find(KINDS.begin(), KINDS.end(), type->get_ref<const std::string&>()) !=
           KINDS.end();
}

bool quality_key(std::string_view key) {
    if (key.size() > QUALITY_KEY_LIMIT) return false;
    for (char c : key) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return false;
    }
    return !files::has_secret(key);
}

std::optional<Json> scrub_quality(const Json& contexts) {
    const Json* quality = member(contexts, "quality");
    if (!quality || !quality->is_object() || typed_context(*quality)) return std::nullopt;
    std::map<std::string, Json> kept;
    for (const auto& [key, value] : quality->items()) {
        if (!quality_key(key)) continue;
        if (value.is_boolean() || value.is_number()) {
            kept[key] = value;
        } else if (value.is_string()) {
            kept[key] = scrub_location(value.get_ref<const std::string&>());
        } else if (value.is_array()) {
            Json list = Json::array();
            for (const Json& entry : value) {
                if (list.size() == QUALITY_LIST_LIMIT) break;
                if (entry.is_string()) {
                    list.push_back(scrub_location(entry.get_ref<const std::string&>()));
                }
            }
            kept[key] = std::move(list);
        }
    }
    Json out = Json::object();
    for (auto& [key, value] : kept) out[key] = std::move(value);
    return out;
}

Json scrub_tags(const Json* tags, const BuildInfo& build) {
    static const Pattern TAG("^[a-z][a-z0-9-]{0,31}$");
    Json out = Json::object();
    for (std::string_view name : {"component", "operation"}) {
        const Json* value = tags ? member(*tags, name) : nullptr;
        if (!value || !value->is_string()) continue;
        const auto& text = value->get_ref<const std::string&>();
        if (matches(TAG, text) && !files::has_secret(text)) out[std::string(name)] = text;
    }
    out["app_version"] = build.version;
    out["channel"] = label(build.channel);
    out["platform"] = PLATFORM_TAG;
    out["arch"] = build_arch();
    return out;
}

Json scrub_whole(const Json& event, const BuildInfo& build) {
    Json out = Json::object();
    static const Json EMPTY = Json::object();
    for (const auto& [key, value] : (event.is_object() ? event : EMPTY).items()) {
        if (key == "event_id" || key == "level" || key == "platform" || key == "timestamp" ||
            key == "sdk") {
            out[key] = value;
        } else if (key == "breadcrumbs") {
            out[key] = Json{{"values", Json::array()}};
        } else if (key == "extra" || key == "modules") {
            out[key] = Json::object();
        } else if (key == "culprit") {
            if (value.is_string()) out[key] = scrub_location(value.get_ref<const std::string&>());
        } else if (key == "message") {
            if (value.is_string()) out[key] = scrub_message(value.get_ref<const std::string&>());
        } else if (key == "logentry") {
            const Json* message = member(value, "message");
            Json entry = Json::object();
            entry["message"] = message && message->is_string()
                                   ? scrub_message(message->get_ref<const std::string&>())
                                   : std::string();
            entry["params"] = Json::array();
            out[key] = std::move(entry);
        } else if (key == "fingerprint") {
            if (!value.is_array()) continue;
            Json parts = Json::array();
            for (const Json& part : value) {
                if (part.is_string()) parts.push_back(scrub_location(part.get_ref<const std::string&>()));
            }
            out[key] = std::move(parts);
        } else if (key == "exception") {
            if (auto list = scrub_values(value, scrub_exception)) out[key] = std::move(*list);
        } else if (key == "threads") {
            if (auto list = scrub_values(value, scrub_thread)) out[key] = std::move(*list);
        } else if (key == "stacktrace") {
            out[key] = scrubbed_frames(value);
        } else if (key == "debug_meta") {
            out[key] = scrub_debug_meta(value);
        } else if (key == "contexts") {
            Json contexts = Json::object();
            if (auto quality = scrub_quality(value)) contexts["quality"] = std::move(*quality);
            out[key] = std::move(contexts);
        }
        // Everything else (user, request, server name, transaction, logger, template and any
        // member this client does not know) leaves the event.
    }
    out["tags"] = scrub_tags(member(event, "tags"), build);
    out["release"] = build.version;
    out["dist"] = build.target;
    out["environment"] = label(build.channel);
    return out;
}

}  // namespace

std::string bounded(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit * 4));
    std::size_t at = 0;
    for (std::size_t count = 0; count < limit && at < text.size(); ++count) {
        char32_t cp = decode_utf8(text, at);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) cp = U' ';
        append_utf8(out, cp);
    }
    return out;
}

std::optional<std::string> file_name_only(std::string_view path) {
    if (std::size_t cut = path.find_first_of("?#"); cut != std::string_view::npos) {
        path = path.substr(0, cut);
    }
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    if (std::size_t last = path.find_last_of("/\\"); last != std::string_view::npos) {
        path = path.substr(last + 1);
    }
    std::string_view name = trim_space(path);
    if (name.empty()) return std::nullopt;
    bool printable = name.size() <= FILE_NAME_LIMIT &&
                     std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    // A file named after a person's address or holding a credential names them.
    if (!printable || email_pattern().matches(name) || files::has_secret(name)) {
        return std::string(FILE_MARK);
    }
    return std::string(name);
}

std::string scrub_location(std::string_view input) {
    static const Pattern URL(
        R"(\b[A-Za-z][A-Za-z0-9+.\-]{1,15}://[^\s"'<>]*|\b[Ww][Ww][Ww]\.[^\s"'<>]+)");
    static const Pattern PATH(path_pattern());
    static const Pattern OTHER(R"([^\x00-\x7F]+)");

    std::string text = bounded(input, LOCATION_LIMIT);
    text = or_redacted(URL.replace(text, URL_MARK));
    text = or_redacted(email_pattern().replace(text, EMAIL_MARK));
    text = or_redacted(PATH.replace(text, [](const Match& match, std::string& out) {
        out.append(match.group(1).value_or(""));
        std::optional<std::string> name = file_name_only(match.group(2).value_or(""));
        if (name && name->find('.') != std::string::npos && name->size() <= 80) {
            out.append(*name);
        } else {
            out.append(PATH_MARK);
        }
    }));
    text = or_redacted(OTHER.replace(text, TEXT_MARK));
    if (files::has_secret(text)) return std::string(REDACTED_MARK);
    return text;
}

std::string scrub_message(std::string_view input) {
    static const Pattern KEY(
        R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|\z))");
    static const Pattern TOKEN(
        R"(\b(?:eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{4,})"
        R"(|gh[pousr]_[A-Za-z0-9]{20,})"
        R"(|github_pat_[A-Za-z0-9_]{20,})"
        R"(|AKIA[A-Z0-9]{16})"
        R"(|AIza[A-Za-z0-9_-]{26,})"
        R"(|(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,})"
        R"(|xox[aboprs]-[A-Za-z0-9-]{10,})"
        R"(|sk-[A-Za-z0-9_-]{16,}))");
    static const Pattern BEARER(R"((?i)\b(bearer|basic)\s+[A-Za-z0-9._~+/=-]{6,})");
    static const Pattern ASSIGN(
        R"((?i)\b(api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token)"
        R"(|client[_-]?secret|secret|password|passwd|pwd|token|authorization|cookie)"
        R"(|set-cookie|session[_-]?id|x-manager-token|signature))"
        R"((\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\s,;&]+))");
    static const Pattern UUID(
        R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)");
    static const Pattern LONG(R"([A-Za-z0-9_+/=-]{24,})");
    static const Pattern HOST(
        R"((?i)\b(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+)"
        R"((?:com|net|org|io|dev|app|store|sa|shop|co|me|ai|info|biz|cloud|site|online)\b)");
    static const Pattern NUMBER(R"(\+?\b\d{5,}\b)");
    static const Pattern QUOTED(R"re("([^"]*)")re");
    static const Pattern PLAIN(R"(^[A-Za-z0-9_.:\-\[\]]{0,64}$)");
    static const Pattern TEXTS(R"(\[text\](?:[\s.,:;!?()\-/]*\[text\])+)");

    std::string text = bounded(input, MESSAGE_LIMIT);
    text = or_redacted(KEY.replace(text, SECRET_MARK));
    text = or_redacted(TOKEN.replace(text, SECRET_MARK));
    text = or_redacted(BEARER.replace(text, "$1 [redacted]"));
    text = or_redacted(ASSIGN.replace(text, "$1$2[redacted]"));
    text = scrub_location(text);
    text = or_redacted(UUID.replace(text, ID_MARK));
    text = or_redacted(LONG.replace(text, [](const Match& match, std::string& out) {
        std::string_view run = match.text();
        if (has_letter_and_digit(run)) {
            out.append(TOKEN_MARK);
        } else {
            out.append(run);
        }
    }));
    text = or_redacted(HOST.replace(text, HOST_MARK));
    text = or_redacted(NUMBER.replace(text, NUMBER_MARK));
    text = or_redacted(QUOTED.replace(text, [](const Match& match, std::string& out) {
        if (matches(PLAIN, match.group(1).value_or(""))) {
            out.append(match.text());
        } else {
            out.push_back('"');
            out.append(TEXT_MARK);
            out.push_back('"');
        }
    }));
    text = or_redacted(TEXTS.replace(text, TEXT_MARK));
    text = bounded(trim_ascii_space(text), MESSAGE_RESULT_LIMIT);
    if (files::has_secret(text)) return std::string(REDACTED_MARK);
    return text;
}

void scrub_frames(Json& stacktrace) {
    Json out = Json::object();
    if (stacktrace.is_object()) {
        for (const auto& [key, value] : stacktrace.items()) {
            if (key == "registers") {
                out[key] = Json::object();
            } else if (key == "frames_omitted") {
                out[key] = value;
            } else if (key == "frames" && value.is_array()) {
                Json frames = Json::array();
                for (const Json& frame : value) frames.push_back(scrub_frame(frame));
                out[key] = std::move(frames);
            }
        }
    }
    stacktrace = std::move(out);
}

Json scrub_event(Json event, const BuildInfo& build) {
    try {
        return scrub_whole(event, build);
    } catch (...) {
        // Unreachable with the checks above; should it ever happen, only the build identity
        // leaves, never the unscrubbed event.
        Json out = Json::object();
        out["tags"] = scrub_tags(nullptr, build);
        out["release"] = build.version;
        out["dist"] = build.target;
        out["environment"] = label(build.channel);
        return out;
    }
}

}  // namespace studio_core::quality_reports
