/*
 * Checks uploaded design files against their record and reports which ones can still be used.
 * status loads the record through metadata, turns each entry into a path with entry_path, reads
 * the file with read_regular and marks it present only if its size, hash and format all agree.
 * Studio::design_asset_context then condenses that view, keeping present assets and recognised
 * choices. Damage to the record fails the whole call, while a file that cannot be read or no
 * longer matches is only marked "changed".
 */
#include "studio-core/design_assets.hpp"

#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"

// Must be defined before pcre2.h is included, since it makes the generic pcre2_ names stand for
// the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace studio_core::design_assets {

namespace {

Error refuse(std::string_view text) { return fail(std::string(text)); }

constexpr std::string_view INTAKE_PREFIX = "assets/design-intake/";
constexpr std::string_view GUIDE_PREFIX = ".kiv-studio/brand-assets/";
constexpr std::array<std::string_view, 10> STORED_EXTENSIONS = {
    "ttf", "otf", "png", "jpg", "svg", "pdf", "woff", "jpeg", "webp", "woff2"};
constexpr std::uint32_t MAX_PNG_SIDE = 20000;
constexpr std::uint32_t MAX_FONT_TABLES = 256;

bool one_of(std::string_view text, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), text) != set.end();
}

// Does no bounds check: the caller must make sure that at + 4 bytes exist. The cast through
// unsigned char keeps bytes from 0x80 up from being sign-extended into the higher bits.
std::uint32_t be32(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return (u(0) << 24) | (u(1) << 16) | (u(2) << 8) | u(3);
}
std::uint32_t le32(std::string_view b, std::size_t at) {
    auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
    return u(0) | (u(1) << 8) | (u(2) << 16) | (u(3) << 24);
}
std::uint32_t be16(std::string_view b, std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
           static_cast<unsigned char>(b[at + 1]);
}

bool png(std::string_view b) {
    // 24 bytes cover the signature, the chunk length, the "IHDR" tag and the two sides read below.
    // Only this header is examined, not the image data.
    if (b.size() < 24 || b.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) ||
        b.substr(12, 4) != "IHDR") {
        return false;
    }
    std::uint32_t width = be32(b, 16), height = be32(b, 20);
    return width >= 1 && width <= MAX_PNG_SIDE && height >= 1 && height <= MAX_PNG_SIDE;
}

bool jpeg(std::string_view b) {
    return b.size() >= 33 && b.substr(0, 3) == "\xFF\xD8\xFF" && b.substr(b.size() - 2) == "\xFF\xD9";
}

// RIFF stores the file size less its first 8 bytes, so a 100-byte file must hold 92. The sum is
// done in 64 bits because a stored value near the 32-bit maximum would wrap.
bool webp(std::string_view b) {
    return b.size() >= 30 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP" &&
           static_cast<std::uint64_t>(le32(b, 4)) + 8 == b.size();
}

// The end marker may stand anywhere, so bytes after it are accepted.
bool pdf(std::string_view b) {
    return b.size() >= 17 && b.substr(0, 5) == "%PDF-" && b.find("%%EOF") != std::string_view::npos;
}

// The header takes 48 bytes and stores the total file length at offset 8, so a truncated or
// extended file fails. The table directory itself is not read, which is why the Tables check is
// not used here.
bool woff2(std::string_view b) {
    if (b.size() < 48 || b.substr(0, 4) != "wOF2" || be32(b, 8) != b.size()) return false;
    std::uint32_t tables = be16(b, 12), compressed = be32(b, 20);
    return tables >= 1 && tables <= MAX_FONT_TABLES && compressed != 0 && compressed <= b.size() - 48;
}

// The "head" and "cmap" tables must be present with their least sizes.
struct Tables {
    bool head = false;
    bool cmap = false;
    void see(std::string_view tag, std::uint32_t length) {
        if (tag == "head" && length >= 54) head = true;
        if (tag == "cmap" && length >= 4) cmap = true;
    }
};

bool woff(std::string_view b) {
    if (b.size() < 14 || b.substr(0, 4) != "wOFF" || be32(b, 8) != b.size()) return false;
    std::uint64_t n = be16(b, 12);
    // The directory has 20 bytes per table after a 44-byte header, so 10 tables need 244 bytes.
    // This test must precede the loop, which reads entries without further bounds checks.
    if (n < 1 || n > MAX_FONT_TABLES || b.size() < 44 + 20 * n) return false;
    Tables tables;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::size_t at = static_cast<std::size_t>(44 + 20 * i);
        std::uint64_t offset = be32(b, at + 4), compressed = be32(b, at + 8), original = be32(b, at + 12);
        // Table data must begin after the directory and end inside the file. The values are
        // 64-bit, so offset + compressed cannot wrap and slip under the size.
        if (offset < 44 + 20 * n || compressed < 1 || compressed > original || offset + compressed > b.size()) {
            return false;
        }
        // The uncompressed length is what counts against the least table sizes; the stored length
        // may be smaller.
        tables.see(b.substr(at, 4), static_cast<std::uint32_t>(original));
    }
    return tables.head && tables.cmap;
}

bool sfnt(std::string_view b) {
    if (b.size() < 6) return false;
    std::uint64_t n = be16(b, 4);
    // Here the header is 12 bytes and each directory entry 16, so 10 tables need 172 bytes. The
    // font signature is not tested here but in supported, which tells ttf from otf.
    if (n < 1 || n > MAX_FONT_TABLES || b.size() < 12 + 16 * n) return false;
    Tables tables;
    for (std::uint64_t i = 0; i < n; ++i) {
        std::size_t at = static_cast<std::size_t>(12 + 16 * i);
        std::uint64_t offset = be32(b, at + 8), length = be32(b, at + 12);
        if (offset < 12 + 16 * n || offset + length > b.size()) return false;
        tables.see(b.substr(at, 4), static_cast<std::uint32_t>(length));
    }
    return tables.head && tables.cmap;
}

bool valid_utf8(std::string_view b) {
    std::size_t i = 0;
    while (i < b.size()) {
        unsigned char c = static_cast<unsigned char>(b[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; cp = c & 0x07; }
        else return false;
        // i + extra is the index of the last continuation byte, so a sequence cut off by the end
        // of the text is refused before it is read.
        if (i + extra >= b.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char n = static_cast<unsigned char>(b[i + k]);
            if ((n & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (n & 0x3F);
        }
        static constexpr std::uint32_t LEAST[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values past the Unicode range. The bytes C0 AF,
        // for example, decode to 0x2F, which is below the least value 0x80 for two bytes.
        if (cp < LEAST[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// An attribute that names an event handler, in any letter case ("onload =").
bool event_handler(std::string_view text) {
    struct Compiled {
        pcre2_code* code = nullptr;
        pcre2_match_context* context = nullptr;
        Compiled() {
            int error = 0;
            PCRE2_SIZE offset = 0;
            // The word boundary keeps "icon=" from matching, while "data-onx=" does match because
            // the hyphen is a boundary.
            code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("(?i)\\bon[a-z]+\\s*="), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
            // The result is ignored on purpose of no effect on matching: without JIT code
            // pcre2_match uses the interpreter.
            if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
            context = pcre2_match_context_create(nullptr);
            if (context) pcre2_set_match_limit(context, 1000000);
        }
    };
    // Compiled once on first use and shared by later calls, each of which creates its own match
    // data. It is kept for the life of the process and never freed.
    static const Compiled pattern;
    // A pattern that cannot be used refuses the file rather than letting a script through.
    if (!pattern.code || !pattern.context) return true;
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(pattern.code, nullptr);
    if (!data) return true;
    int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                         data, pattern.context);
    pcre2_match_data_free(data);
    // Only a definite "no match" counts as clear; a match and an error, such as the match limit
    // being reached, both return true and refuse the file.
    return rc != PCRE2_ERROR_NOMATCH;
}

void remove_all(std::string& text, std::string_view needle) {
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at)) {
        text.erase(at, needle.size());
    }
}

bool svg(std::string_view bytes) {
    if (!valid_utf8(bytes)) return false;
    std::string text(bytes);
    // Lowers ASCII letters in the copy so that the plain searches below find "<SCRIPT" as well as
    // "<script".
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The two namespace names are needed by ordinary SVG files but contain "http:" and "//", so
    // they have to go before the banned list is searched.
    remove_all(text, "http://www.w3.org/2000/svg");
    remove_all(text, "http://www.w3.org/1999/xlink");
    if (text.find("<svg") == std::string::npos) return false;
    // These are plain substring searches over the whole text: "href" refuses even a link to an
    // element in the same file, and "src" refuses a visible word containing it.
    for (std::string_view banned : {"<script", "<!entity", "<!doctype", "<foreignobject", "javascript:",
                                    "data:", "http:", "https:", "href", "src", "//"}) {
        if (text.find(banned) != std::string::npos) return false;
    }
    return !event_handler(text);
}

// A name shown as stored when it is a short text without control characters.
Json shown_name(const Json* name) {
    if (!name || !name->is_string()) return "Asset";
    const auto& text = name->get_ref<const std::string&>();
    // The limit is in bytes, so a name in a script with two-byte letters reaches it after 90
    // letters.
    if (text.size() > 180) return "Asset";
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // U+0080 to U+009F are encoded as C2 followed by 80 to 9F; a no-break space, C2 A0, is
        // therefore still allowed.
        bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) return "Asset";
    }
    return text;
}

// Signed and unsigned numbers are handled apart so that a negative size is not converted into a
// huge unsigned one. A floating-point size never matches.
bool exact_size(const Json* stored, std::size_t size) {
    if (!stored || !stored->is_number_integer()) return false;
    if (stored->is_number_unsigned()) return stored->get<std::uint64_t>() == size;
    std::int64_t value = stored->get<std::int64_t>();
    return value >= 0 && static_cast<std::uint64_t>(value) == size;
}

}  // namespace

Result<std::string> role(std::string_view text) {
    if (std::find(ROLES.begin(), ROLES.end(), text) == ROLES.end()) return refuse(UNKNOWN_ROLE);
    return std::string(text);
}

// The role chooses the formats, then the extension chooses the content check. SVG is taken only as
// a logo and PDF only as a brand guide. Extensions are compared exactly, so "PNG" is refused.
bool supported(std::string_view bytes, std::string_view extension, std::string_view role) {
    if (role == "font") {
        if (extension == "woff2") return woff2(bytes);
        if (extension == "woff") return woff(bytes);
        if (extension == "ttf") {
            return bytes.size() >= 4 && (bytes.substr(0, 4) == std::string_view("\0\1\0\0", 4) ||
                                         bytes.substr(0, 4) == "true") && sfnt(bytes);
        }
        if (extension == "otf") return bytes.size() >= 4 && bytes.substr(0, 4) == "OTTO" && sfnt(bytes);
        return false;
    }
    if (!one_of(role, {"product-images", "logo", "brand-guide"})) return false;
    if (extension == "png") return png(bytes);
    if (extension == "jpg" || extension == "jpeg") return jpeg(bytes);
    if (extension == "webp") return webp(bytes);
    if (extension == "svg") return role == "logo" && svg(bytes);
    if (extension == "pdf") return role == "brand-guide" && pdf(bytes);
    return false;
}

Result<std::string> read_regular(const fs::path& path, std::size_t limit) {
    struct stat before {};
    // lstat describes a symbolic link itself rather than its target, so a link fails the
    // regular-file test below.
    if (::lstat(path.c_str(), &before) != 0) return files::err();
    if (static_cast<std::uint64_t>(before.st_size) > limit) {
        return refuse(limit == MAX_ASSET_BYTES ? TOO_LARGE : UNSUPPORTED);
    }
    // A link count other than 1 means that the same file is reachable under another name, so it is
    // refused along with empty files.
    if (!S_ISREG(before.st_mode) || before.st_size == 0 || before.st_nlink != 1) return refuse(UNSUPPORTED);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return files::err();
    // Closes the descriptor on every return below, including the error returns.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return files::err();
    // The path could have been replaced between lstat and open; device and inode show whether the
    // opened file is the one examined.
    if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino || opened.st_nlink != 1) {
        return refuse(UNSUPPORTED);
    }
    std::string bytes;
    // One byte beyond the limit leaves room to notice a file that grew after it was measured,
    // without reading on without bound.
    bytes.resize(limit + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        // A read interrupted by a signal is repeated and does not count as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return files::err();
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    struct stat after {};
    if (::fstat(fd, &after) != 0) return files::err();
    bool same_time = opened.st_mtim.tv_sec == after.st_mtim.tv_sec &&
                     opened.st_mtim.tv_nsec == after.st_mtim.tv_nsec;
    // The byte count, size and modification time must all agree, so a file written to during the
    // read is refused rather than returned as a mixture.
    if (got != static_cast<std::uint64_t>(before.st_size) || opened.st_size != after.st_size || !same_time) {
        return refuse(UNSUPPORTED);
    }
    return bytes;
}

Result<Json> metadata(const fs::path& project_dir) {
    struct stat st {};
    fs::path folder = project_dir / ".kiv-studio";
    if (::lstat(folder.c_str(), &st) != 0) return files::err();
    if (!S_ISDIR(st.st_mode)) return refuse(UNSAFE_METADATA_DIRECTORY);
    fs::path file = folder / "brand-assets.json";
    if (::lstat(file.c_str(), &st) != 0) {
        // Only a file that does not exist gives the empty record, which is built in memory and not
        // written. Other errors are returned, so an unreadable record is not mistaken for a
        // project without assets.
        if (errno != ENOENT) return files::err();
        Json empty = Json::object();
        empty["version"] = 1;
        empty["assets"] = Json::array();
        empty["choices"] = Json::object();
        return empty;
    }
    std::string bytes = TRY(read_regular(file, MAX_RECORD_BYTES));
    std::optional<Json> record = parse_json(bytes);
    if (!record) return refuse(METADATA_DAMAGED);
    const Json* version = member(*record, "version");
    const Json* assets = member(*record, "assets");
    const Json* choices = member(*record, "choices");
    if (!version || !version->is_number_integer() || *version != 1 || !assets || !assets->is_array() ||
        assets->size() > MAX_ENTRIES || !choices || !choices->is_object()) {
        return refuse(METADATA_DAMAGED);
    }
    return std::move(*record);
}

// Accepts a path only in the form prefix, digest, dot, extension, with the prefix set by the role.
// Since each part is matched exactly, the result cannot contain ".." or further folders.
std::optional<std::string> entry_path(const Json& entry) {
    const Json* path = member(entry, "path");
    const Json* sha = member(entry, "sha256");
    const Json* kind = member(entry, "role");
    if (!path || !sha || !kind || !path->is_string() || !sha->is_string() || !kind->is_string()) {
        return std::nullopt;
    }
    const auto& role_text = kind->get_ref<const std::string&>();
    if (std::find(ROLES.begin(), ROLES.end(), role_text) == ROLES.end()) return std::nullopt;
    const auto& digest = sha->get_ref<const std::string&>();
    if (digest.size() != 64 || !std::all_of(digest.begin(), digest.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
        return std::nullopt;
    }
    std::string_view text = path->get_ref<const std::string&>();
    std::string_view prefix = role_text == "brand-guide" ? GUIDE_PREFIX : INTAKE_PREFIX;
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view name = text.substr(prefix.size());
    // The least length of 66 is 64 digest characters, the dot and one character of extension; it
    // is tested before name[64] is read.
    if (name.substr(0, 64) != digest || name.size() < 66 || name[64] != '.') return std::nullopt;
    std::string_view extension = name.substr(65);
    if (std::find(STORED_EXTENSIONS.begin(), STORED_EXTENSIONS.end(), extension) == STORED_EXTENSIONS.end()) {
        return std::nullopt;
    }
    return std::string(text);
}

Result<Json> status(const fs::path& project_dir, std::string_view project_id) {
    Json record = TRY(metadata(project_dir));
    Json views = Json::array();
    for (const Json& entry : record["assets"]) {
        std::optional<std::string> path = entry_path(entry);
        // One malformed entry fails the whole call, unlike a missing or altered file, which only
        // changes the status of its own view.
        if (!path) return refuse(METADATA_DAMAGED);
        const std::string& role_text = entry["role"].get_ref<const std::string&>();
        bool guide = role_text == "brand-guide";
        fs::path file;
        // Guides lie under the project's own ".kiv-studio" folder, the other assets under "theme";
        // the guide folder is tested with lstat so that a link in its place is refused.
        if (guide) {
            struct stat st {};
            fs::path folder = project_dir / ".kiv-studio" / "brand-assets";
            if (::lstat(folder.c_str(), &st) != 0) return files::err();
            if (!S_ISDIR(st.st_mode)) return refuse(UNSAFE_GUIDE_DIRECTORY);
            file = project_dir / *path;
        } else {
            file = TRY(files::resolve(project_dir / "theme", *path));
        }
        Result<std::string> bytes = read_regular(file, MAX_ASSET_BYTES);
        std::string extension = path->substr(path->rfind('.') + 1);
        // The tests run from cheap to costly, and the file is hashed only when its size already
        // agrees. entry_path has checked that "sha256" is a string, which get_ref requires.
        bool present = bytes && exact_size(member(entry, "bytes"), bytes->size()) &&
                       files::hash(*bytes) == entry["sha256"].get_ref<const std::string&>() &&
                       supported(*bytes, extension, role_text);
        Json view = Json::object();
        view["role"] = entry["role"];
        view["sha256"] = entry["sha256"];
        view["name"] = shown_name(member(entry, "name"));
        const Json* size = member(entry, "bytes");
        view["bytes"] = size ? *size : Json(nullptr);
        const Json* source = member(entry, "source");
        // A missing or unknown source is reported as a merchant upload.
        view["source"] = source && *source == "gpt-generation" ? "gpt-generation" : "merchant-upload";
        view["status"] = present ? "present" : "changed";
        // A guide's view carries no path, only the mark that it is private and its content
        // unparsed.
        if (guide) {
            view["private"] = true;
            view["contentStatus"] = "uploaded-not-parsed";
        } else {
            view["path"] = *path;
        }
        views.push_back(std::move(view));
    }
    Json answer = Json::object();
    answer["projectId"] = std::string(project_id);
    answer["assets"] = std::move(views);
    answer["choices"] = record["choices"];
    return answer;
}

}  // namespace studio_core::design_assets

namespace studio_core {

Result<Json> Studio::design_asset_context(const Json& project) {
    fs::path folder = TRY(root(project));
    std::string id = TRY(field(project, "id"));
    Json view = TRY(design_assets::status(folder, id));
    Json evidence = Json::array();
    Json guides = Json::array();
    for (const Json& asset : view["assets"]) {
        // Changed assets are left out altogether, so the context names only files whose content
        // matched the record in this call.
        if (asset["status"] != "present") continue;
        if (asset["role"] == "brand-guide") {
            Json guide = Json::object();
            guide["name"] = asset["name"];
            guide["sha256"] = asset["sha256"];
            guide["bytes"] = asset["bytes"];
            guide["status"] = "uploaded-not-parsed";
            guides.push_back(std::move(guide));
            continue;
        }
        Json item = Json::object();
        // A generated image is passed on as a reference image, whatever role it was stored under.
        item["role"] = asset["source"] == "gpt-generation" ? Json("reference-images") : asset["role"];
        item["path"] = asset["path"];
        item["sha256"] = asset["sha256"];
        item["source"] = asset["source"];
        evidence.push_back(std::move(item));
    }
    Json decisions = Json::array();
    // Other choices are dropped without an error: {"font": "use-default", "x": "use-default"}
    // gives one decision, because "use-default" is accepted for the font alone.
    for (auto& [key, choice] : view["choices"].items()) {
        bool known = std::find(design_assets::ROLES.begin(), design_assets::ROLES.end(), key) !=
                     design_assets::ROLES.end();
        if (choice == "defer" && known) {
            Json decision = Json::object();
            decision["role"] = key;
            decision["choice"] = "defer";
            decisions.push_back(std::move(decision));
        } else if (key == "font" && choice == "use-default") {
            Json decision = Json::object();
            decision["role"] = "font";
            decision["choice"] = "use-default";
            decisions.push_back(std::move(decision));
        }
    }
    Json context = Json::object();
    context["version"] = 1;
    context["evidence"] = std::move(evidence);
    context["decisions"] = std::move(decisions);
    context["brandGuides"] = std::move(guides);
    return context;
}

}  // namespace studio_core
