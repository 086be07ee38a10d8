// Recording a checkpoint. Most files of a theme are unchanged from one checkpoint to the next,
// so recording keeps a read cache: for every file of a recent checkpoint, the identity of the
// file as it was read (device, inode, size, modification and change times) with the digest and
// blob id of the bytes read. A file whose identity is unchanged is entered from the cache
// without being read again, the way git's index spares unchanged files. The cache lives in
// memory for the life of the process and in ".kiv-studio/checkpoints/read-cache" for the next
// run (written at the first recording of a project in a run). It is only a hint: it counts only
// while the store still holds the commit it was made for (so every blob it names is there), an
// entry counts only when the file's change time was at least a second older than the read (a
// change within the same clock tick cannot hide behind an equal time stamp), and a damaged or
// missing cache simply means every file is read.
#include "studio-core/checkpoints.hpp"

#include "studio-core/files.hpp"
#include "studio-core/git_checkpoint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <cstring>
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
constexpr std::size_t MAX_LOOK_THREADS = 4;
constexpr std::size_t LOOKS_PER_THREAD = 256;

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

// The files of one checkpoint, sorted by path as the theme walk gives them.
struct Cache {
    std::string commit;
    std::vector<std::pair<std::string, Known>> entries;
};
using SharedCache = std::shared_ptr<const Cache>;

// The caches of this process, by project folder.
struct Remembered {
    std::mutex mutex;  // guards `caches`
    std::map<std::string, SharedCache> caches;
};

Remembered& remembered() {
    static Remembered shared;
    return shared;
}

std::string cache_key(const fs::path& project_dir) { return project_dir.lexically_normal().string(); }

fs::path cache_path(const fs::path& project_dir) {
    return project_dir / ".kiv-studio" / "checkpoints" / "read-cache";
}

std::int64_t realtime_now() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return nanos(t);
}

// ---- The cache file: a header naming its commit, one line per file, and a digest line. ----

std::string cache_text(const Cache& cache) {
    std::string text;
    text.reserve(cache.entries.size() * 200 + 100);
    text.append(CACHE_HEADER).append(cache.commit).push_back('\n');
    for (const auto& [rel, known] : cache.entries) {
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

// The cache file, or nothing when it is missing or damaged.
SharedCache load_cache_file(const fs::path& project_dir) {
    Result<std::string> text = read(cache_path(project_dir));
    if (!text) return nullptr;
    std::string_view all(*text);
    std::size_t end_line = all.rfind(CACHE_END);
    if (end_line == std::string_view::npos || (end_line > 0 && all[end_line - 1] != '\n')) return nullptr;
    std::string_view body = all.substr(0, end_line);
    if (all.substr(end_line + CACHE_END.size()) != hash(body) + "\n") return nullptr;
    std::size_t header_end = body.find('\n');
    if (header_end == std::string_view::npos || !body.starts_with(CACHE_HEADER) ||
        header_end != CACHE_HEADER.size() + 40) {
        return nullptr;
    }
    auto cache = std::make_shared<Cache>();
    cache->commit = std::string(body.substr(CACHE_HEADER.size(), 40));
    body.remove_prefix(header_end + 1);
    while (!body.empty()) {
        std::size_t line_end = body.find('\n');
        if (line_end == std::string_view::npos) return nullptr;
        std::string_view line = body.substr(0, line_end);
        body.remove_prefix(line_end + 1);
        std::int64_t numbers[6];
        Known known;
        for (std::int64_t& number : numbers) {
            if (!take_number(line, number)) return nullptr;
        }
        if (!take_word(line, 64, known.sha256) || !take_word(line, 40, known.blob) || line.empty()) {
            return nullptr;
        }
        known.identity = {static_cast<std::uint64_t>(numbers[0]), static_cast<std::uint64_t>(numbers[1]),
                          static_cast<std::uint64_t>(numbers[2]), numbers[3], numbers[4]};
        known.read_at = numbers[5];
        cache->entries.emplace_back(std::string(line), std::move(known));
    }
    return cache;
}

// The cache of this process for the project, else the one of an earlier run.
SharedCache load_cache(const fs::path& project_dir, bool& in_memory) {
    {
        std::lock_guard held(remembered().mutex);
        auto found = remembered().caches.find(cache_key(project_dir));
        in_memory = found != remembered().caches.end();
        if (in_memory) return found->second;
    }
    return load_cache_file(project_dir);
}

// The cache is only a hint for the next recording, so it is written in place and not flushed:
// a torn or lost cache fails its digest line and costs that recording reads, never data.
void write_hint(const fs::path& path, std::string_view text) {
    detail::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) (void)detail::write_all(fd.get(), text);
}

// ---- Reading one file ----------------------------------------------------------------------

// The theme folder, open for the looks at its files: a look relative to it does not walk the
// whole path again for each of thousands of files.
class Folder {
public:
    explicit Folder(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~Folder() {
        if (fd_ >= 0) ::close(fd_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    Result<struct stat> metadata(const std::string& rel) const {
        struct stat st {};
        if (fd_ < 0 || ::fstatat(fd_, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            return err();
        }
        return st;
    }

    // The looks at every listed file, taken by a few threads at once as the kernel answers
    // them independently (one look each is most of a recording's own time on a large theme).
    // A look that failed leaves its `found` slot false.
    void metadata_all(const std::vector<Entry>& listing, std::vector<struct stat>& looks,
                      std::vector<char>& found) const {
        looks.assign(listing.size(), {});
        found.assign(listing.size(), 0);
        std::size_t workers = listing.size() < LOOKS_PER_THREAD ? 1 : MAX_LOOK_THREADS;
        auto share = [&](std::size_t first) {
            for (std::size_t i = first; i < listing.size(); i += workers) {
                found[i] = fd_ >= 0 && ::fstatat(fd_, listing[i].rel.c_str(), &looks[i], AT_SYMLINK_NOFOLLOW) == 0 &&
                           S_ISREG(looks[i].st_mode);
            }
        };
        std::vector<std::thread> threads;
        try {
            for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(share, w);
        } catch (...) {
            for (std::size_t w = threads.size() + 1; w < workers; ++w) share(w);
        }
        share(0);
        for (std::thread& thread : threads) thread.join();
    }

private:
    int fd_;
};

struct Read {
    std::string bytes;
    Known known;
};

// Reads a file whose identity is the same before and after the read and whose length is the
// size seen: those bytes are the file's whole content at one moment.
Result<Read> read_steady(const fs::path& theme, const Folder& folder, const Entry& entry) {
    for (int attempt = 0; attempt < READ_ATTEMPTS; ++attempt) {
        std::int64_t read_at = realtime_now();
        struct stat before = TRY(folder.metadata(entry.rel));
        if (static_cast<std::uint64_t>(before.st_size) > MAX_CHECKPOINT_FILE_BYTES) {
            return fail(std::string(FILE_EXCEEDS_CHECKPOINT_LIMIT));
        }
        std::string bytes = TRY(read_under(theme, entry.rel));
        struct stat after = TRY(folder.metadata(entry.rel));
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
    bool in_memory = false;
    SharedCache cache = load_cache(project_dir, in_memory);
    if (cache && !recording.holds(cache->commit)) cache = nullptr;
    Folder folder(theme);

    Json manifest = Json::object();
    manifest.get_ref<Json::object_t&>().reserve(listing.size());
    auto seen = std::make_shared<Cache>();
    seen->entries.reserve(listing.size());
    std::size_t next_cached = 0;
    std::uint64_t total = 0;
    std::vector<struct stat> looks;
    std::vector<char> found;
    folder.metadata_all(listing, looks, found);
    for (std::size_t i = 0; i < listing.size(); ++i) {
        const Entry& entry = listing[i];
        if (!found[i]) return err();
        const struct stat& st = looks[i];
        if (static_cast<std::uint64_t>(st.st_size) > MAX_CHECKPOINT_FILE_BYTES) {
            return fail(std::string(FILE_EXCEEDS_CHECKPOINT_LIMIT));
        }
        Known known;
        // Both lists are sorted by path: the cached entry of a path is found by walking along.
        const Known* cached = nullptr;
        if (cache) {
            const auto& entries = cache->entries;
            while (next_cached < entries.size() && entries[next_cached].first < entry.rel) ++next_cached;
            if (next_cached < entries.size() && entries[next_cached].first == entry.rel) {
                cached = &entries[next_cached].second;
            }
        }
        if (cached && cached->reusable(Identity::of(st))) {
            known = *cached;
            TRY(recording.add_existing(entry.rel, known.blob));
        } else {
            Read read = TRY(read_steady(theme, folder, entry));
            known = std::move(read.known);
            known.sha256 = hash(read.bytes);
            known.blob = TRY(recording.add(entry.rel, read.bytes));
        }
        total += known.identity.size;
        if (total > MAX_CHECKPOINT_THEME_BYTES) return fail(std::string(THEME_EXCEEDS_CHECKPOINT_LIMIT));
        append_unique(manifest, entry.rel, known.sha256);
        seen->entries.emplace_back(entry.rel, std::move(known));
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

    seen->commit = commit;
    if (!in_memory) write_hint(cache_path(project_dir), cache_text(*seen));
    {
        std::lock_guard held(remembered().mutex);
        remembered().caches[cache_key(project_dir)] = std::move(seen);
    }
    return record;
}

void forget_read_cache(const fs::path& project_dir) {
    std::lock_guard held(remembered().mutex);
    remembered().caches.erase(cache_key(project_dir));
}

Result<Json> checkpoint_step(const fs::path& project_dir, std::string_view message,
                             const std::optional<std::string>& note, const Json& step) {
    Json extra = Json::object();
    extra["step"] = step;
    return checkpoint_with(project_dir, message, note, std::nullopt, extra);
}

}  // namespace studio_core::files
