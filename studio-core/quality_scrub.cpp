#include "studio-core/quality_scrub.hpp"

#include "studio-core/ascii.hpp"
#include "studio-core/files.hpp"
#include "studio-core/needles.hpp"
#include "studio-core/quality_patterns.hpp"
#include "studio-core/conversations_text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>

namespace studio_core::quality_reports {

namespace {

// A replacement that ran out of its match limit must not let the text through unscrubbed.
std::string or_redacted(std::optional<std::string> replaced) {
    return replaced ? std::move(*replaced) : std::string(REDACTED_MARK);
}

bool has(std::string_view text, std::string_view needle) {
    return text.find(needle) != std::string_view::npos;
}

bool has_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    return std::any_of(needles.begin(), needles.end(), [text](std::string_view n) { return has(text, n); });
}

bool has_non_ascii(std::string_view text) { return ascii_end(text) != text.size(); }

bool has_digit_run(std::string_view text, std::size_t length) {
    std::size_t run = 0;
    for (char c : text) {
        run = c >= '0' && c <= '9' ? run + 1 : 0;
        if (run >= length) return true;
    }
    return false;
}

// ---- Reading a text byte by byte ---------------------------------------------------------
// The rules are Unicode rules, and the Unicode reading of a pattern is several times slower
// than the byte reading. The two readings differ only at non-ASCII white space, at the two
// characters that Unicode case folding maps onto ASCII letters (LONG S, KELVIN SIGN), and at a
// word boundary next to a non-ASCII word character. A text without the first two is read
// byte by byte, with each leading word boundary written as "no ASCII word character before"
// and the non-ASCII case checked on the match itself. The result is the same either way.

bool reads_as_bytes(std::string_view text) {
    // Non-ASCII white space, LONG S and KELVIN SIGN; the text is valid UTF-8, so each
    // character is looked at once.
    auto unicode_only = [](char32_t c) {
        return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
               c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0x17F || c == 0x212A;
    };
    for (std::size_t at = ascii_end(text); at < text.size(); at = ascii_end(text, at)) {
        if (unicode_only(conversations::text::next(text, at))) return false;
    }
    return true;
}

// True when the character before the match is a non-ASCII word character: then a pattern
// that begins with a word boundary has none there.
bool after_unicode_word(const Match& match) {
    static const Pattern WORD(R"(^\w)");
    std::string_view subject = match.subject();
    std::size_t at = match.start();
    if (at == 0 || static_cast<unsigned char>(subject[at - 1]) < 0x80) return false;
    std::size_t lead = at - 1;
    while (lead > 0 && (static_cast<unsigned char>(subject[lead]) & 0xC0) == 0x80) --lead;
    return WORD.matches(subject.substr(lead, at - lead), Utf::trusted);
}

// One rule in its two readings: `unicode` as the rule is written, `bytes` with every leading
// "\b" written as "(?<![A-Za-z0-9_])".
class Rule {
public:
    // `ending`: Ending::beginning for a rule that also replaces over beginnings of texts.
    Rule(std::string_view unicode, std::string_view bytes, bool leading_boundary, Ending ending = Ending::whole)
        : unicode_(unicode, "owned scrub pattern", Subject::unicode, ending),
          bytes_(bytes, "owned scrub pattern", Subject::ascii, ending),
          leading_boundary_(leading_boundary) {}

    // `text` is valid UTF-8; `as_bytes` is `reads_as_bytes` of it.
    template <class Replacement>
    std::optional<std::string> replace(const std::string& text, bool as_bytes, Replacement replacement,
                                       Ending ending = Ending::whole) const {
        if (!as_bytes) return unicode_.replace(text, replacement, Utf::trusted, {}, ending);
        if (!leading_boundary_ || !has_non_ascii(text)) {
            return bytes_.replace(text, replacement, Utf::verify, {}, ending);
        }
        return bytes_.replace(text, replacement, Utf::trusted,
                              [](const Match& match) { return !after_unicode_word(match); }, ending);
    }

    // Only for printable ASCII text.
    bool matches_ascii(std::string_view text) const { return bytes_.matches(text); }

private:
    Pattern unicode_;
    Pattern bytes_;
    bool leading_boundary_;
};

// ---- The rules ---------------------------------------------------------------------------

const Pattern& email_pattern() {
    static const Pattern EMAIL(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+)",
                               "owned scrub pattern", Subject::ascii);
    return EMAIL;
}

// A private-key block; no Unicode class in it, so it is read byte by byte.
const Pattern& key_pattern() {
    static const Pattern KEY(
        R"(-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|\z))",
        "owned scrub pattern", Subject::ascii, Ending::beginning);
    return KEY;
}

// Pieces of the rules that appear in both readings.
constexpr std::string_view ASCII_BOUNDARY = R"((?<![A-Za-z0-9_]))";
constexpr std::string_view TOKEN_SHAPES =
    R"((?:eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{4,})"
    R"(|gh[pousr]_[A-Za-z0-9]{20,})"
    R"(|github_pat_[A-Za-z0-9_]{20,})"
    R"(|AKIA[A-Z0-9]{16})"
    R"(|AIza[A-Za-z0-9_-]{26,})"
    R"(|(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,})"
    R"(|xox[aboprs]-[A-Za-z0-9-]{10,})"
    R"(|sk-[A-Za-z0-9_-]{16,}))";
constexpr std::string_view SCHEME = R"((bearer|basic)\s+[A-Za-z0-9._~+/=-]{6,})";
constexpr std::string_view ASSIGN_KEYS =
    R"((api[_-]?key|access[_-]?token|refresh[_-]?token|id[_-]?token|client[_-]?secret)"
    R"(|secret|password|passwd|pwd|token|authorization|cookie|set-cookie|session[_-]?id)"
    R"(|x-manager-token|signature))"
    R"((\s*[:=]\s*)(?:"[^"]*"|'[^']*'|[^\s,;&]+))";
constexpr std::string_view SCHEME_LINK = R"([A-Za-z][A-Za-z0-9+.\-]{1,15}://[^\s"'<>]*)";
constexpr std::string_view WWW_LINK = R"([Ww][Ww][Ww]\.[^\s"'<>]+)";

std::string joined(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) out += part;
    return out;
}

const Rule& token_rule() {
    static const Rule TOKEN(joined({R"(\b)", TOKEN_SHAPES}), joined({ASCII_BOUNDARY, TOKEN_SHAPES}), true,
                             Ending::beginning);
    return TOKEN;
}

const Rule& bearer_rule() {
    static const Rule BEARER(joined({R"((?i)\b)", SCHEME}), joined({"(?i)", ASCII_BOUNDARY, SCHEME}), true,
                              Ending::beginning);
    return BEARER;
}

const Rule& assign_rule() {
    static const Rule ASSIGN(joined({R"((?i)\b)", ASSIGN_KEYS}),
                             joined({"(?i)", ASCII_BOUNDARY, ASSIGN_KEYS}), true, Ending::beginning);
    return ASSIGN;
}

const Rule& url_rule() {
    static const Rule URL(joined({R"(\b)", SCHEME_LINK, R"(|\b)", WWW_LINK}),
                          joined({ASCII_BOUNDARY, SCHEME_LINK, "|", ASCII_BOUNDARY, WWW_LINK}), true);
    return URL;
}

// A file-system path after its delimiter (group 1). A segment is anything but white space,
// quotes, separators and the punctuation that delimits a path inside a sentence; a path is
// either several segments or one segment after a root separator.
const Rule& path_rule() {
    static const std::string pattern = [] {
        constexpr std::string_view SEGMENT = R"([^\s"'<>|*?()\[\]{},;\\/]+)";
        return joined({R"((^|[\s"'=(\[{,:<]))", R"(((?:[A-Za-z]:|~|\.{1,2})?[/\\]?)", SEGMENT,
                       R"((?:[/\\])", SEGMENT, R"()+[/\\]?|(?:[A-Za-z]:|~)?[/\\])", SEGMENT, ")"});
    }();
    static const Rule PATH(pattern, pattern, false);
    return PATH;
}

constexpr std::array<std::string_view, 8> TOKEN_STARTS = {"eyJ", "gh",  "AKIA", "AIza",
                                                          "sk_", "rk_", "xox",  "sk-"};
constexpr std::array<std::string_view, 2> SCHEME_STARTS = {"bearer", "basic"};
constexpr std::array<std::string_view, 15> ASSIGN_STARTS = {
    "api",   "access",        "refresh", "id",         "client",  "secret",          "passw",
    "pwd",   "token",         "authorization",         "cookie",  "set-cookie",      "session",
    "x-manager-token",        "signature"};
constexpr std::array<std::string_view, 1> WWW_START = {"www."};

// Preconditions: each is implied by every match of its rule, so a text that fails one is
// left as it is without running the pattern.
bool may_hold_key(std::string_view text) { return has(text, "-----BEGIN "); }
bool may_hold_token(std::string_view text) {
    static const Needles starts(TOKEN_STARTS, false);
    return starts.any(text);
}
bool may_hold_scheme(std::string_view text) {
    static const Needles starts(SCHEME_STARTS, true);
    return starts.any(text);
}
bool may_hold_assignment(std::string_view text) {
    static const Needles starts(ASSIGN_STARTS, true);
    return has_any(text, {":", "="}) && starts.any(text);
}
bool may_hold_link(std::string_view text) {
    static const Needles starts(WWW_START, true);
    return has(text, "://") || starts.any(text);
}

// Private-key blocks, token shapes, authorization schemes and key-value credentials. The text
// is valid UTF-8 (the output of `bounded`); a text that does not read as bytes skips the
// preconditions of the case-insensitive rules, which assume ASCII case. For the whole text the
// result is always a text; for a beginning, nothing when a rule could not decide there.
std::optional<std::string> scrub_credentials(std::string text, bool as_bytes, Ending ending) {
    bool decided = true;
    auto take = [&](std::optional<std::string> replaced) {
        if (replaced) {
            text = std::move(*replaced);
        } else if (ending == Ending::beginning) {
            decided = false;
        } else {
            text = REDACTED_MARK;  // a replacement that ran out of its match limit
        }
    };
    if (may_hold_key(text)) take(key_pattern().replace(text, SECRET_MARK, Utf::verify, {}, ending));
    if (decided && may_hold_token(text)) take(token_rule().replace(text, as_bytes, SECRET_MARK, ending));
    if (decided && (!as_bytes || may_hold_scheme(text))) {
        take(bearer_rule().replace(text, as_bytes, "$1 [redacted]", ending));
    }
    if (decided && (!as_bytes || may_hold_assignment(text))) {
        take(assign_rule().replace(text, as_bytes, "$1$2[redacted]", ending));
    }
    if (!decided) return std::nullopt;
    return text;
}

// A name that holds a credential or a person's address identifies someone by itself. The
// name is printable ASCII.
bool holds_credential(std::string_view name) {
    return files::has_secret(name) || (has(name, "@") && email_pattern().matches(name)) ||
           (may_hold_key(name) && key_pattern().matches(name)) ||
           (may_hold_token(name) && token_rule().matches_ascii(name)) ||
           (may_hold_scheme(name) && bearer_rule().matches_ascii(name)) ||
           (may_hold_assignment(name) && assign_rule().matches_ascii(name));
}

bool has_letter_and_digit(std::string_view run) {
    bool letter = false, digit = false;
    for (char c : run) {
        letter = letter || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        digit = digit || (c >= '0' && c <= '9');
    }
    return letter && digit;
}

std::string trim_ascii_space(std::string_view text) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// ---- Event parts ------------------------------------------------------------------------
// Each part is rewritten in place: members are kept (possibly rewritten) or dropped, in their
// order; a member this client does not know is dropped.

// Keeps the members for which `keep` (given the key and the value to rewrite) answers true.
// A value that is not an object becomes an empty one.
template <class Keep>
void filter_members(Json& object, Keep keep) {
    if (!object.is_object()) {
        object = Json::object();
        return;
    }
    for (auto it = object.begin(); it != object.end();) {
        // Keys are compared as views: a view compares its length first, a string compared
        // with a literal measures the literal and compares bytes every time.
        if (keep(std::string_view(it.key()), it.value())) {
            ++it;
        } else {
            it = object.erase(it);
        }
    }
}

bool is_hex_address(const Json& value) {
    if (value.is_number_unsigned()) return true;
    if (!value.is_string()) return false;
    static const Pattern ADDRESS("^0x[0-9a-fA-F]{1,16}$", "owned scrub pattern", Subject::ascii);
    return matches(ADDRESS, value.get_ref<const std::string&>());
}

// A text member through `rule`; anything but a text is dropped.
template <class Rule>
bool rewrite_text(Json& value, Rule rule) {
    if (!value.is_string()) return false;
    // Into the member's own string: assigning a new JSON string would allocate another.
    auto& text = value.get_ref<std::string&>();
    text = rule(text);
    return true;
}

// A path member becomes its file name; dropped when there is none.
bool rewrite_path(Json& value) {
    if (!value.is_string()) return false;
    auto& text = value.get_ref<std::string&>();
    std::optional<std::string> name = file_name_only(text);
    if (!name) return false;
    text = std::move(*name);
    return true;
}

std::string location(const std::string& text) { return scrub_location(text); }
std::string message(const std::string& text) { return scrub_message(text); }

void scrub_frame(Json& frame) {
    filter_members(frame, [](std::string_view key, Json& value) {
        if (key == "function" || key == "symbol" || key == "module") return rewrite_text(value, location);
        if (key == "package" || key == "filename" || key == "abs_path") return rewrite_path(value);
        if (key == "pre_context" || key == "post_context") {
            value = Json::array();
            return true;
        }
        if (key == "vars") {
            value = Json::object();
            return true;
        }
        if (key == "lineno" || key == "colno") return value.is_number_integer();
        if (key == "in_app") return value.is_boolean();
        if (key == "image_addr" || key == "instruction_addr" || key == "symbol_addr") {
            return is_hex_address(value);
        }
        if (key == "addr_mode") {
            static const Pattern MODE("^(?:abs|rel:[0-9]{1,4})$", "owned scrub pattern", Subject::ascii);
            return value.is_string() && matches(MODE, value.get_ref<const std::string&>());
        }
        return false;  // context_line and whatever else a frame may carry
    });
}

void scrub_mechanism(Json& mechanism) {
    filter_members(mechanism, [](std::string_view key, Json& value) {
        // The type is checked by the interface's own reports, yet still a caller's text.
        if (key == "type") return rewrite_text(value, location);
        if (key == "description") return rewrite_text(value, message);
        if (key == "data") {
            value = Json::object();
            return true;
        }
        return key == "handled" || key == "synthetic" || key == "meta";  // help_link goes
    });
}

void scrub_exception(Json& exception) {
    filter_members(exception, [](std::string_view key, Json& value) {
        if (key == "type") {
            return rewrite_text(value, [](const std::string& text) {
                return bounded(scrub_location(text), EXCEPTION_TYPE_LIMIT);
            });
        }
        if (key == "value") return rewrite_text(value, message);
        if (key == "module") return rewrite_text(value, location);
        if (key == "stacktrace" || key == "raw_stacktrace") {
            scrub_frames(value);
            return true;
        }
        if (key == "mechanism") {
            if (!value.is_object()) return false;
            scrub_mechanism(value);
            return true;
        }
        if (key == "thread_id") return value.is_number() || value.is_string();
        return false;
    });
}

void scrub_thread(Json& thread) {
    filter_members(thread, [](std::string_view key, Json& value) {
        if (key == "name") return rewrite_text(value, location);
        if (key == "stacktrace" || key == "raw_stacktrace") {
            scrub_frames(value);
            return true;
        }
        return key == "id" || key == "crashed" || key == "current";
    });
}

// A list `{"values": [...]}` with each entry rewritten by `each`; false for any other shape.
template <class Each>
bool scrub_values(Json& list, Each each) {
    if (!list.is_object()) return false;
    auto values = list.find("values");
    if (values == list.end() || !values->is_array()) return false;
    filter_members(list, [each](std::string_view key, Json& value) {
        if (key != "values") return false;
        for (Json& entry : value) each(entry);
        return true;
    });
    return true;
}

void scrub_image(Json& image) {
    static constexpr std::array<std::string_view, 11> KEPT = {
        "type",         "arch",     "code_id",    "debug_id",    "debug_checksum", "uuid",
        "image_addr",   "image_size", "image_vmaddr", "cpu_type", "cpu_subtype"};
    const Json* type = member(image, "type");
    bool proguard = type && *type == "proguard";
    filter_members(image, [proguard](std::string_view key, Json& value) {
        if (std::find(KEPT.begin(), KEPT.end(), key) != KEPT.end()) return true;
        if (proguard) return false;  // a mapping file's id only; no names of its own
        if (key == "name" || key == "code_file") {
            std::optional<std::string> name;
            if (value.is_string()) name = file_name_only(value.get_ref<const std::string&>());
            value = name ? std::move(*name) : std::string(FILE_MARK);
            return true;
        }
        if (key == "debug_file") return rewrite_path(value);
        return false;
    });
}

void scrub_debug_meta(Json& meta) {
    filter_members(meta, [](std::string_view key, Json& value) {
        if (key == "sdk_info") return true;
        if (key != "images" || !value.is_array()) return false;
        for (Json& image : value) scrub_image(image);
        return true;
    });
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
    static const Pattern TAG("^[a-z][a-z0-9-]{0,31}$", "owned scrub pattern", Subject::ascii);
    Json out = object_with_room(6);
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

Json scrub_whole(Json& event, const BuildInfo& build) {
    Json tags;
    filter_members(event, [&tags](std::string_view key, Json& value) {
        if (key == "event_id" || key == "level" || key == "platform" || key == "timestamp" ||
            key == "sdk") {
            return true;
        }
        if (key == "breadcrumbs") {
            value = Json{{"values", Json::array()}};
            return true;
        }
        if (key == "extra" || key == "modules") {
            value = Json::object();
            return true;
        }
        if (key == "culprit") return rewrite_text(value, location);
        if (key == "message") return rewrite_text(value, message);
        if (key == "logentry") {
            const Json* text = member(value, "message");
            Json entry = Json::object();
            entry["message"] = text && text->is_string() ? scrub_message(text->get_ref<const std::string&>())
                                                         : std::string();
            entry["params"] = Json::array();
            value = std::move(entry);
            return true;
        }
        if (key == "fingerprint") {
            if (!value.is_array()) return false;
            Json parts = Json::array();
            for (const Json& part : value) {
                if (part.is_string()) parts.push_back(scrub_location(part.get_ref<const std::string&>()));
            }
            value = std::move(parts);
            return true;
        }
        if (key == "exception") return scrub_values(value, scrub_exception);
        if (key == "threads") return scrub_values(value, scrub_thread);
        if (key == "stacktrace") {
            scrub_frames(value);
            return true;
        }
        if (key == "debug_meta") {
            scrub_debug_meta(value);
            return true;
        }
        if (key == "contexts") {
            Json contexts = Json::object();
            if (auto quality = scrub_quality(value)) contexts["quality"] = std::move(*quality);
            value = std::move(contexts);
            return true;
        }
        if (key == "tags") tags = std::move(value);
        // The build's tags and identity are set below; user, request, server name,
        // transaction, logger, template and any member this client does not know go.
        return false;
    });
    // The kept members move into an object with room for the four below: growing the event
    // in place would copy every member (object members cannot be moved, see object_with_room).
    Json out = object_with_room(event.size() + 4);
    auto& members = out.get_ref<Json::object_t&>();
    for (auto& [key, value] : event.get_ref<Json::object_t&>()) members.emplace_back(key, std::move(value));
    out["tags"] = scrub_tags(&tags, build);
    out["release"] = build.version;
    out["dist"] = build.target;
    out["environment"] = label(build.channel);
    return out;
}

// The text clipped as `bounded` does, and whether characters were left out.
struct Clipped {
    std::string text;
    bool cut = false;
};

Clipped clip(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit * 4));
    std::size_t at = 0;
    std::size_t count = 0;
    while (count < limit && at < text.size()) {
        // Printable ASCII is copied a run at a time: one byte is one character.
        std::size_t end = std::min(text.size(), at + (limit - count));
        std::size_t run = printable_end(text.substr(0, end), at);
        if (run > at) {
            out.append(text, at, run - at);
            count += run - at;
            at = run;
            continue;
        }
        auto byte = static_cast<unsigned char>(text[at]);
        ++count;
        if (byte < 0x80) {
            out.push_back(' ');  // a control character
            ++at;
            continue;
        }
        std::size_t start = at;
        char32_t cp = conversations::text::next(text, at);
        if (conversations::text::is_control(cp)) {
            out.push_back(' ');
        } else if (cp == 0xFFFD && at - start == 1) {
            out.append("\uFFFD");  // an invalid sequence
        } else {
            out.append(text, start, at - start);
        }
    }
    return {std::move(out), at < text.size()};
}

}  // namespace

std::string bounded(std::string_view text, std::size_t limit) { return clip(text, limit).text; }

std::optional<std::string> file_name_only(std::string_view path) {
    // Byte loops: find_first_of and find_last_of search their set once for every character.
    auto separator = [](char c) { return c == '/' || c == '\\'; };
    path = path.substr(0, static_cast<std::size_t>(
                              std::find_if(path.begin(), path.end(), [](char c) { return c == '?' || c == '#'; }) -
                              path.begin()));
    while (!path.empty() && separator(path.back())) path.remove_suffix(1);
    for (std::size_t at = path.size(); at > 0; --at) {
        if (separator(path[at - 1])) {
            path.remove_prefix(at);
            break;
        }
    }
    std::string_view name = conversations::text::trim(path);
    if (name.empty()) return std::nullopt;
    bool printable = name.size() <= FILE_NAME_LIMIT &&
                     std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
    if (!printable || holds_credential(name)) {
        return std::string(FILE_MARK);
    }
    return std::string(name);
}

namespace {

// The location rules after the credential rules, on a clipped text whose credentials are gone.
std::string scrub_places(std::string text, bool as_bytes) {
    // Over valid UTF-8 a run of non-ASCII characters is a run of bytes above 0x7F.
    static const Pattern OTHER(R"([^\x00-\x7F]+)", "owned scrub pattern", Subject::ascii);
    // Addresses before links: a link rule that took an address's "www." domain would leave
    // its local part behind.
    if (has(text, "@")) text = or_redacted(email_pattern().replace(text, EMAIL_MARK));
    if (may_hold_link(text)) text = or_redacted(url_rule().replace(text, as_bytes, URL_MARK));
    if (has_any(text, {"/", "\\"})) {
        text = or_redacted(path_rule().replace(text, as_bytes, [](const Match& match, std::string& out) {
            out.append(match.group(1).value_or(""));
            std::optional<std::string> name = file_name_only(match.group(2).value_or(""));
            if (name && name->find('.') != std::string::npos && name->size() <= 80) {
                out.append(*name);
            } else {
                out.append(PATH_MARK);
            }
        }));
    }
    if (has_non_ascii(text)) text = or_redacted(OTHER.replace(text, TEXT_MARK));
    if (files::has_secret(text)) return std::string(REDACTED_MARK);
    return text;
}

// A message's text after its credential rules, clipped for the location rules; see
// detail::scrub_message.
struct MessageHead {
    std::string text;
    bool as_bytes = true;
};

MessageHead message_head(std::string_view input, std::size_t beginning_chars) {
    Clipped beginning = clip(input, std::min(beginning_chars, MESSAGE_LIMIT));
    // Cut after a space: a beginning that stops inside a word stops inside a possible match.
    std::size_t space = beginning.text.rfind(' ');
    if (beginning_chars < MESSAGE_LIMIT && beginning.cut && space != std::string::npos) {
        std::string head_text = beginning.text.substr(0, space + 1);
        bool as_bytes = reads_as_bytes(head_text);
        std::optional<std::string> head = scrub_credentials(std::move(head_text), as_bytes, Ending::beginning);
        // The result begins the whole text's result; it stands when it is long enough.
        if (head && conversations::text::chars(*head) >= LOCATION_LIMIT) {
            return {bounded(*head, LOCATION_LIMIT), as_bytes};
        }
    }
    bool whole = !beginning.cut || beginning_chars >= MESSAGE_LIMIT;
    std::string text = whole ? std::move(beginning.text) : bounded(input, MESSAGE_LIMIT);
    bool as_bytes = reads_as_bytes(text);
    return {bounded(*scrub_credentials(std::move(text), as_bytes, Ending::whole), LOCATION_LIMIT), as_bytes};
}

}  // namespace

std::string scrub_location(std::string_view input) {
    std::string text = bounded(input, LOCATION_LIMIT);
    bool as_bytes = reads_as_bytes(text);
    // Credentials go first here too: a location text has no business holding one.
    return scrub_places(*scrub_credentials(std::move(text), as_bytes, Ending::whole), as_bytes);
}

std::string scrub_message(std::string_view input) {
    return detail::scrub_message(input, detail::MESSAGE_BEGINNING);
}

std::string detail::scrub_message(std::string_view input, std::size_t beginning) {
    // These run after the location rules, on text that holds only ASCII.
    constexpr auto ASCII = Subject::ascii;
    static const Pattern UUID(
        R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)", "owned scrub pattern", ASCII);
    static const Pattern LONG(R"([A-Za-z0-9_+/=-]{24,})", "owned scrub pattern", ASCII);
    static const Pattern HOST(
        R"((?i)\b(?:[a-z0-9](?:[a-z0-9-]*[a-z0-9])?\.)+)"
        R"((?:com|net|org|io|dev|app|store|sa|shop|co|me|ai|info|biz|cloud|site|online)\b)",
        "owned scrub pattern", ASCII);
    static const Pattern NUMBER(R"(\+?\b\d{5,}\b)", "owned scrub pattern", ASCII);
    static const Pattern QUOTED(R"re("([^"]*)")re", "owned scrub pattern", ASCII);
    static const Pattern PLAIN(R"(^[A-Za-z0-9_.:\-\[\]]{0,64}$)", "owned scrub pattern", ASCII);
    static const Pattern TEXTS(R"(\[text\](?:[\s.,:;!?()\-/]*\[text\])+)", "owned scrub pattern", ASCII);

    // The location rules, on the clipped text. Its credentials went with the longer text's:
    // clipping makes no new ones, and the rules find nothing twice.
    MessageHead head = message_head(input, beginning);
    std::string text = scrub_places(std::move(head.text), head.as_bytes);
    if (text.size() >= 36 && has(text, "-")) text = or_redacted(UUID.replace(text, ID_MARK));
    if (text.size() >= 24) {
        text = or_redacted(LONG.replace(text, [](const Match& match, std::string& out) {
            std::string_view run = match.text();
            out.append(has_letter_and_digit(run) ? TOKEN_MARK : run);
        }));
    }
    if (has(text, ".")) text = or_redacted(HOST.replace(text, HOST_MARK));
    if (has_digit_run(text, 5)) text = or_redacted(NUMBER.replace(text, NUMBER_MARK));
    if (has(text, "\"")) {
        text = or_redacted(QUOTED.replace(text, [](const Match& match, std::string& out) {
            if (matches(PLAIN, match.group(1).value_or(""))) {
                out.append(match.text());
            } else {
                out.push_back('"');
                out.append(TEXT_MARK);
                out.push_back('"');
            }
        }));
    }
    if (std::size_t first = text.find(TEXT_MARK);
        first != std::string::npos && text.find(TEXT_MARK, first + 1) != std::string::npos) {
        text = or_redacted(TEXTS.replace(text, TEXT_MARK));
    }
    text = bounded(trim_ascii_space(text), MESSAGE_RESULT_LIMIT);
    if (files::has_secret(text)) return std::string(REDACTED_MARK);
    return text;
}

void scrub_frames(Json& stacktrace) {
    // The number and order of frames stay; a frame that is not an object becomes an empty one.
    filter_members(stacktrace, [](std::string_view key, Json& value) {
        if (key == "registers") {
            value = Json::object();
            return true;
        }
        if (key == "frames_omitted") return true;
        if (key != "frames" || !value.is_array()) return false;
        for (Json& frame : value) scrub_frame(frame);
        return true;
    });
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
