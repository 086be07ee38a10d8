// Recording a checkpoint. Most files of a theme are unchanged from one checkpoint to the next,
// so the recording keeps a read cache beside the manifests (".kiv-studio/checkpoints/
// read-cache"): for every file of the latest checkpoint, the identity of the file as it was
// read (device, inode, size, modification and change times) with the digest and blob id of
// the bytes read. A file whose identity is unchanged is entered from the cache without being
// read again, the way git's index spares unchanged files. The cache is only a hint: it counts
// only while HEAD is still the commit it was written for (so every blob it names is in the
// store), an entry counts only when the file's change time was at least a second older than
// the read (a change within the same clock tick cannot hide behind an equal time stamp), and
// a damaged or missing cache simply means every file is read.
#include "studio-core/checkpoints.hpp"

#include "studio-core/files.hpp"
#include "studio-core/git_checkpoint.hpp"

#include <sys/stat.h>
#include <time.h>

#include <charconv>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace studio_core::files {

namespace {

constexpr std::string_view CACHE_HEADER = "velmora-read-cache 1 ";
constexpr std::string_view CACHE_END = "end ";
constexpr std::int64_t NANOS = 1000000000;
// How much older than its read a file's change time must be before the read is reused.
constexpr std::int64_t TRUST_AFTER_NANOS = NANOS;
// Reads of a file that keeps changing under us before the recording gives up.
constexpr int READ_ATTEMPTS = 3;

std::int64_t nanos(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * NANOS + t.tv_nsec;
}

struct Identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    std::int64_t ctime = 0;

    static Identity of(const struct stat& st) {
        return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                static_cast<std::uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
    }
    bool operator==(const Identity&) const = default;
};

struct Known {
    Identity identity;
    std::int64_t read_at = 0;
    std::string sha256;
    std::string blob;

    bool reusable(const Identity& now) const {
        return identity == now && read_at - identity.ctime >= TRUST_AFTER_NANOS;
    }
};

using Cache = std::unordered_map<std::string, Known>;

fs::path cache_path(const fs::path& project_dir) {
    return project_dir / ".kiv-studio" / "checkpoints" / "read-cache";
}

std::int64_t realtime_now() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanos(t);
}

// ---- The cache file: a header naming its commit, one line per file, and a digest line. ----

std::string cache_text(std::string_view commit, const std::vector<std::pair<std::string, Known>>& entries) {
    std::string text;
    text.reserve(entries.size() * 200 + 100);
    text.append(CACHE_HEADER).append(commit).push_back('\n');
    for (const auto& [rel, known] : entries) {
        const Identity& id = known.identity;
        for (std::int64_t number :
             {static_cast<std::int64_t>(id.dev), static_cast<std::int64_t>(id.ino),
              static_cast<std::int64_t>(id.size), id.mtime, id.ctime, known.read_at}) {
            text.append(std::to_string(number)).push_back(' ');
        }
        text.append(known.sha256).push_back(' ');
        text.append(known.blob).push_back(' ');
        text.append(rel).push_back('\n');
    }
    std::string digest = hash(text);
    text.append(CACHE_END).append(digest).push_back('\n');
    return text;
}

bool take_number(std::string_view& line, std::int64_t& out) {
    auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), out);
    if (error != std::errc() || end == line.data() + line.size() || *end != ' ') return false;
    line.remove_prefix(static_cast<std::size_t>(end - line.data()) + 1);
    return true;
}

bool take_word(std::string_view& line, std::size_t length, std::string& out) {
    if (line.size() <= length || line[length] != ' ') return false;
    out.assign(line.substr(0, length));
    line.remove_prefix(length + 1);
    return true;
}

// The cache written for `head`, or an empty one when it is missing, damaged or stale.
Cache load_cache(const fs::path& project_dir, std::string_view head) {
    Cache cache;
    if (head.empty()) return cache;
    Result<std::string> text = read(cache_path(project_dir));
    if (!text) return cache;
    std::string_view all(*text);
    std::size_t end_line = all.rfind(CACHE_END);
    if (end_line == std::string_view::npos || (end_line > 0 && all[end_line - 1] != '\n')) return cache;
    std::string_view body = all.substr(0, end_line);
    std::string_view trailer = all.substr(end_line + CACHE_END.size());
    if (trailer != hash(body) + "\n") return cache;
    std::size_t header_end = body.find('\n');
    if (header_end == std::string_view::npos ||
        body.substr(0, header_end) != std::string(CACHE_HEADER) + std::string(head)) {
        return cache;
    }
    body.remove_prefix(header_end + 1);
    while (!body.empty()) {
        std::size_t line_end = body.find('\n');
        if (line_end == std::string_view::npos) return {};
        std::string_view line = body.substr(0, line_end);
        body.remove_prefix(line_end + 1);
        std::int64_t numbers[6];
        Known known;
        for (std::int64_t& number : numbers) {
            if (!take_number(line, number)) return {};
        }
        if (!take_word(line, 64, known.sha256) || !take_word(line, 40, known.blob) || line.empty()) {
            return {};
        }
        known.identity = {static_cast<std::uint64_t>(numbers[0]), static_cast<std::uint64_t>(numbers[1]),
                          static_cast<std::uint64_t>(numbers[2]), numbers[3], numbers[4]};
        known.read_at = numbers[5];
        cache.emplace(std::string(line), std::move(known));
    }
    return cache;
}

// ---- Reading one file ----------------------------------------------------------------------

Result<struct stat> metadata(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return err();
    return st;
}

struct Read {
    std::string bytes;
    Known known;
};

// Reads a file whose identity is the same before and after the read and whose length is the
// size seen: those bytes are the file's whole content at one moment.
Result<Read> read_steady(const fs::path& theme, const Entry& entry) {
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        std::int64_t read_at = realtime_now();
        struct stat before = TRY(metadata(entry.path));
        if (static_cast<std::uint64_t>(before.st_size) > MAX_CHECKPOINT_FILE_BYTES) {
            return fail(std::string(FILE_EXCEEDS_CHECKPOINT_LIMIT));
        }
        std::string bytes = TRY(read_under(theme, entry.rel));
        struct stat after = TRY(metadata(entry.path));
        Identity identity = Identity::of(before);
        if (identity == Identity::of(after) && bytes.size() == identity.size) {
            return Read{std::move(bytes), Known{identity, read_at, {}, {}}};
        }
    }
    return err();
}

// The manifest object, built without the per-key duplicate search of an ordered object: the
// walk already gives each path once, in byte order.
void append_unique(Json& object, std::string key, Json value) {
    auto& items = object.get_ref<Json::object_t&>();
    static_cast<std::vector<Json::object_t::value_type>&>(items).emplace_back(std::move(key),
                                                                              std::move(value));
}

}  // namespace

fs::path checkpoint_manifest_path(const fs::path& project_dir, std::string_view id) {
    return project_dir / ".kiv-studio" / "checkpoints" / "manifests" / (std::string(id) + ".json");
}

Result<Json> checkpoint_with(const fs::path& project_dir, std::string_view message,
                             const std::optional<std::string>& note,
                             const std::optional<std::string>& undo_to, const Json& extra) {
    fs::path theme = project_dir / "theme";
    std::vector<Entry> listing = TRY(files(theme));
    git_checkpoint::Recording recording = TRY(git_checkpoint::Recording::begin(project_dir));
    Cache cache = load_cache(project_dir, recording.parent());

    Json manifest = Json::object();
    manifest.get_ref<Json::object_t&>().reserve(listing.size());
    std::vector<std::pair<std::string, Known>> seen;
    seen.reserve(listing.size());
    std::uint64_t total = 0;
    for (const Entry& entry : listing) {
        struct stat st = TRY(metadata(entry.path));
        if (static_cast<std::uint64_t>(st.st_size) > MAX_CHECKPOINT_FILE_BYTES) {
            return fail(std::string(FILE_EXCEEDS_CHECKPOINT_LIMIT));
        }
        Known known;
        auto cached = cache.find(entry.rel);
        if (cached != cache.end() && cached->second.reusable(Identity::of(st))) {
            known = cached->second;
            TRY(recording.add_existing(entry.rel, known.blob));
        } else {
            Read read = TRY(read_steady(theme, entry));
            known = std::move(read.known);
            known.sha256 = hash(read.bytes);
            known.blob = TRY(recording.add(entry.rel, read.bytes));
        }
        total += known.identity.size;
        if (total > MAX_CHECKPOINT_THEME_BYTES) return fail(std::string(THEME_EXCEEDS_CHECKPOINT_LIMIT));
        append_unique(manifest, entry.rel, known.sha256);
        seen.emplace_back(entry.rel, std::move(known));
    }

    std::string id_text = id();
    std::string commit = TRY(recording.commit(id_text, message));

    Json record = Json::object();
    record["id"] = id_text;
    record["createdAt"] = now();
    record["message"] = std::string(message);
    record["files"] = listing.size();
    record["manifest"] = std::move(manifest);
    record["commitId"] = commit;
    record["backend"] = std::string(CHECKPOINT_BACKEND);
    if (note) {
        std::string_view text(*note);
        constexpr std::string_view blank = " \t\n\r\f\v";
        std::size_t first = text.find_first_not_of(blank);
        if (first != std::string_view::npos) {
            std::size_t last = text.find_last_not_of(blank);
            record["note"] = std::string(text.substr(first, last - first + 1));
        }
    }
    if (undo_to) record["undoTo"] = *undo_to;
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items()) record[key] = value;
    }
    TRY(json_write(checkpoint_manifest_path(project_dir, id_text), record));

    // Only a hint for the next recording: a failed write costs that recording reads, not data.
    (void)write(cache_path(project_dir), cache_text(commit, seen));
    return record;
}

Result<Json> checkpoint_step(const fs::path& project_dir, std::string_view message,
                             const std::optional<std::string>& note, const Json& step) {
    Json extra = Json::object();
    extra["step"] = step;
    return checkpoint_with(project_dir, message, note, std::nullopt, extra);
}

}  // namespace studio_core::files
