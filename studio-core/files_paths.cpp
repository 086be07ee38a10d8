// Safe relative paths: the checks every outside path passes before it touches the disk, the
// theme listing built on them, and the use-time opens that keep a checked path beneath its root.
#include "studio-core/files.hpp"
#include "studio-core/files_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace studio_core::files {

namespace {

// ---- Components -------------------------------------------------------------------------

enum class Part { root, current, parent, normal };

// Splits a path the way the platform's path parser does: a leading "/" is a root, a leading
// "." step is kept as a current-folder step, later "." steps and empty segments make nothing,
// ".." is a parent step. `visit(Part, name)` returns false to stop.
template <class Visit>
void components(std::string_view path, Visit&& visit) {
    std::size_t at = 0;
    if (!path.empty() && path[0] == '/') {
        if (!visit(Part::root, path.substr(0, 1))) return;
    } else if (path == "." || path.starts_with("./")) {
        if (!visit(Part::current, path.substr(0, 1))) return;
        at = 1;
    }
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        std::string_view name = path.substr(at, end - at);
        at = end + 1;
        if (name.empty() || name == ".") continue;
        if (!visit(name == ".." ? Part::parent : Part::normal, name)) return;
    }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool equals_lowered(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        if (ascii_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

bool ends_with_lowered(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    std::string_view tail = text.substr(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        if (ascii_lower(tail[i]) != suffix[i]) return false;
    }
    return true;
}

// Control characters: C0, DEL and C1 (U+0080..U+009F, "\xC2\x80".."\xC2\x9F" in valid UTF-8).
bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7f) return true;
        if (byte == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f) return true;
        }
    }
    return false;
}

// Device names that some systems reserve in every folder, compared after ASCII upper-casing.
bool reserved_device(std::string_view stem) {
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    std::string upper(stem);
    std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
    if (std::find(plain.begin(), plain.end(), upper) != plain.end()) return true;
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    std::string_view number = std::string_view(upper).substr(3);
    if (number.size() == 1) return number[0] >= '1' && number[0] <= '9';
    // Superscript one, two and three.
    return number == "\u00B9" || number == "\u00B2" || number == "\u00B3";
}

Error refusal(std::string_view text) { return Error{std::string(text)}; }

// The rules on the text of a relative path, in order; the first failing rule decides.
Result<void> safe_text(std::string_view rel) {
    if (rel.empty() || rel.size() > MAX_REL_PATH_BYTES) return refusal(UNSAFE_PATH);
    if (rel.find_first_of("\\:") != std::string_view::npos) return refusal(UNSAFE_PATH);
    // Characters are judged on UTF-8 text; bytes that are not UTF-8 are no path of ours.
    if (!detail::utf8_valid(rel) || has_control(rel)) return refusal(UNSAFE_PATH);

    Result<void> verdict = ok();
    components(rel, [&](Part part, std::string_view name) {
        if (part != Part::normal) {
            verdict = refusal(PATH_TRAVERSAL);
            return false;
        }
        if (name.back() == '.' || name.back() == ' ') {
            verdict = refusal(RESERVED_NAME);
            return false;
        }
        if (reserved_device(name.substr(0, name.find('.')))) {
            verdict = refusal(RESERVED_NAME);
            return false;
        }
        return true;
    });
    return verdict;
}

// ---- Resolve ----------------------------------------------------------------------------

// The checks on the text alone, before the disk is looked at.
Result<void> check_text(std::string_view rel) {
    TRY(safe_text(rel));
    if (is_protected(rel)) return refusal(PROTECTED_FILE);
    return ok();
}

Result<fs::path> canonical_root(const fs::path& root) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    if (ec) return err(ec);
    return canonical;
}

// Inside the root component by component; the root itself counts as inside.
bool inside(const std::string& canonical, const std::string& root) {
    if (root == "/") return true;
    return canonical.starts_with(root) &&
           (canonical.size() == root.size() || canonical[root.size()] == '/');
}

// The disk checks of resolve against a root that is already canonical, as written: the
// deepest existing ancestor (links followed) must lie inside the root, then each step from the
// root down is looked at without following links.
Result<fs::path> resolve_beneath_in_full(const fs::path& root, std::string_view rel,
                                         fs::path candidate) {
    fs::path ancestor = candidate;
    struct stat st {};
    while (::stat(ancestor.c_str(), &st) != 0) {
        fs::path parent = ancestor.parent_path();
        if (parent.empty() || parent == ancestor) return refusal(INVALID_PATH);
        ancestor = std::move(parent);
    }
    std::error_code ec;
    fs::path real = fs::canonical(ancestor, ec);
    if (ec) return err(ec);
    if (!inside(real.native(), root.native())) return refusal(PATH_LEAVES_THEME);

    // A step that does not exist is passed over: the path may name a file still to be created.
    std::string step = root.native();
    Result<void> verdict = ok();
    components(rel, [&](Part, std::string_view name) {
        if (step.back() != '/') step.push_back('/');
        step.append(name);
        if (::lstat(step.c_str(), &st) != 0) return true;
        if (S_ISLNK(st.st_mode)) {
            verdict = refusal(NO_SYMLINKS);
            return false;
        }
        if (S_ISREG(st.st_mode) && st.st_nlink >= 2) {
            verdict = refusal(NO_HARD_LINKS);
            return false;
        }
        return true;
    });
    TRY(std::move(verdict));
    return candidate;
}

// The same checks with one look at each step in the common case. While no step from the root
// down is a link, the looks without following links are the looks with following them: the
// deepest existing ancestor is the last step found, its canonical form is the root joined with
// the steps so far, inside the root, and what is left is the hard-link rule (a regular file
// ends the steps, so nothing can follow it). A link, or a look that fails for a reason other
// than absence, takes the checks as written.
Result<fs::path> resolve_beneath(const fs::path& root, std::string_view rel) {
    fs::path candidate = root / rel;
    std::string step = root.native();
    enum class Seen { plain, hard_link, other } seen = Seen::plain;
    bool first = true;
    components(rel, [&](Part, std::string_view name) {
        if (step.back() != '/') step.push_back('/');
        step.append(name);
        struct stat st {};
        if (::lstat(step.c_str(), &st) != 0) {
            // Nothing below a missing step or a file exists either; a missing first step
            // leaves the root itself to be looked at.
            if (first || (errno != ENOENT && errno != ENOTDIR)) seen = Seen::other;
            return false;
        }
        first = false;
        if (S_ISLNK(st.st_mode)) {
            seen = Seen::other;
            return false;
        }
        if (S_ISREG(st.st_mode) && st.st_nlink >= 2) {
            seen = Seen::hard_link;
            return false;
        }
        return true;
    });
    switch (seen) {
    case Seen::plain: return candidate;
    case Seen::hard_link: return refusal(NO_HARD_LINKS);
    case Seen::other: break;
    }
    return resolve_beneath_in_full(root, rel, std::move(candidate));
}

struct Checked {
    fs::path root;  // canonical
    fs::path path;
};

// Every check of resolve; the use-time half needs the canonical root they ran against.
Result<Checked> check(const fs::path& root, std::string_view rel) {
    TRY(check_text(rel));
    fs::path canonical = TRY(canonical_root(root));
    fs::path path = TRY(resolve_beneath(canonical, rel));
    return Checked{std::move(canonical), std::move(path)};
}

// ---- Listing ----------------------------------------------------------------------------

// The checks of one listed file, looked at by its name inside its open folder. Every folder
// above it was opened beneath the one holding it without following a link, starting at the
// canonical root, so no step of the file's path is a link and the path cannot leave the root:
// of the disk checks of resolve only the hard-link rule is left. A look that fails, or finds
// something other than a regular file (the entry changed after the folder was read), takes
// those checks as written.
Result<void> check_listed(int folder, const char* name, const fs::path& root,
                          std::string_view rel) {
    TRY(safe_text(rel));  // not protected: the walk skipped those
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        if (st.st_nlink >= 2) return refusal(NO_HARD_LINKS);
        return ok();
    }
    TRY(resolve_beneath(root, rel));
    return ok();
}

// Files taken at a time by a thread that checks: one the system puts aside holds up little.
constexpr std::uint32_t CHECKS_PER_CLAIM = 8;
// Files the walk finds before it hands them over and wakes a helper; waking costs more than a
// few checks.
constexpr std::uint32_t FILES_PER_HANDOVER = 64;
// Files handed over and not yet claimed before one more helper thread starts: a small theme is
// checked on the calling thread alone, and no more helpers start than the walk keeps busy.
constexpr std::uint32_t FILES_BEFORE_HELPER = 128;
// Helper threads, for one listing and in all.
constexpr unsigned MAX_HELPERS = 7;
// Folders read to the end but kept open for checks still to come; beyond this the walk checks
// files itself before it reads on, so it never holds many descriptors.
constexpr std::size_t MAX_WAITING_FOLDERS = 64;

// Threads kept for the life of the process that run the tasks handed to them, started as tasks
// arrive and up to a limit; a listing pays neither for starting threads nor for ending them.
// Any thread.
class Helpers {
public:
    // Never destroyed: a thread may still wait for work while the process ends.
    static Helpers& shared() {
        static Helpers& helpers = *new Helpers;
        return helpers;
    }

    // Runs `task` on an idle thread, starting one if none is idle; false when no thread can
    // take it now. A task must not throw.
    bool run(std::function<void()> task) {
        // No more threads than processors, counting the one that asks.
        static const unsigned most =
            std::min(MAX_HELPERS, std::max(std::thread::hardware_concurrency(), 1u) - 1);
        std::lock_guard lock(mutex_);
        if (idle_ <= tasks_.size()) {
            if (threads_ >= most) return false;
            try {
                std::thread([this] { serve(); }).detach();
            } catch (const std::system_error&) {
                return false;
            }
            ++threads_;
            ++idle_;
        }
        tasks_.push_back(std::move(task));
        ready_.notify_one();
        return true;
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            ready_.wait(lock, [&] { return !tasks_.empty(); });
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            --idle_;
            lock.unlock();
            task();
            task = nullptr;  // lets go of what the task holds before the thread waits again
            lock.lock();
            ++idle_;
        }
    }

    std::mutex mutex_;  // guards everything below
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    unsigned threads_ = 0;
    std::size_t idle_ = 0;  // threads waiting for a task, or about to
};

// The walk reads the folders on the calling thread and leaves the checks of the files it finds
// to a few helper threads as well, so that a large theme costs little more than reading its
// folders. Entries are numbered in the order the walk yields them; failures found on other
// threads arrive out of that order and the lowest number decides, so the answer is the one a
// walk checking each file in turn gives, whatever the timing.
//
// Shared with the helpers, which each keep it alive while they help: the listing waits for its
// checks, never for a helper to be scheduled again just to let go of it.
class Listing : public std::enable_shared_from_this<Listing> {
public:
    explicit Listing(fs::path root) : root_(std::move(root)) {}

    Result<std::vector<Entry>> list() {
        int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return err();
        try {
            if (Folder* root = add_folder(fd, "")) walk(*root, "");
        } catch (const std::exception&) {
            stop(next_at_, err());
        }
        published_.store(files_ | WALK_DONE, std::memory_order_release);
        published_.notify_all();
        help_until([&] { return checked_.load(std::memory_order_acquire) == files_; });

        {
            std::lock_guard lock(mutex_);
            if (failed_at_ != NONE) return std::move(failure_);
        }
        std::vector<Entry> sorted;
        sorted.reserve(files_);
        if (!folders_.empty()) gather(folders_.front(), sorted);
        return sorted;
    }

private:
    static constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    // Set in `published_` once the walk has ended.
    static constexpr std::uint32_t WALK_DONE = std::uint32_t{1} << 31;

    struct Slot;
    struct Folder;

    // A file or folder inside a folder, under the name it sorts by among its siblings: a
    // folder's name with "/" appended. Everything below a folder shares that start, so the
    // listing's byte-wise order is each folder's children in order, folders expanded in place.
    struct Child {
        std::string_view key;
        Slot* file;
        Folder* folder;
    };

    struct Folder {
        Folder(DIR* stream, std::string key) : stream(stream), key(std::move(key)) {}
        DIR* stream;
        // Its files not checked yet, and one while the walk reads it; the thread that takes the
        // last one away closes the folder.
        std::atomic<std::size_t> holds{1};
        std::string key;              // walk only, as are the children
        std::vector<Child> children;  // sorted once the folder is read
    };

    struct Slot {
        Entry entry;          // the path is filled in by the check
        std::size_t at;       // the entry's number in walk order
        Folder* folder;
        std::size_t name_at;  // where the file's own name begins in its relative path
    };

    // The files in walk order, room for one listing's worth. A slot never moves once added, so
    // the walk adds while other threads check the ones before.
    class Slots {
    public:
        Slot& operator[](std::size_t i) { return chunks_[i / CHUNK][i % CHUNK]; }
        Slot& add(std::size_t i) {
            if (i % CHUNK == 0) chunks_[i / CHUNK] = std::make_unique<Slot[]>(CHUNK);
            return (*this)[i];
        }

    private:
        static constexpr std::size_t CHUNK = 512;
        std::array<std::unique_ptr<Slot[]>, (MAX_THEME_FILES + CHUNK) / CHUNK> chunks_;
    };

    // Depth first, links never followed. Protected entries are skipped before they are looked
    // at, so nothing below a skipped folder is ever opened. False once the answer is known.
    bool walk(Folder& folder, const std::string& prefix) {
        DIR* stream = folder.stream;
        struct Reading {
            Listing& listing;
            Folder& folder;
            ~Reading() { listing.done_reading(folder); }
        } reading{*this, folder};

        while (true) {
            errno = 0;
            dirent* entry = ::readdir(stream);
            if (!entry) return errno == 0 || stop(next_at_, err());
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            std::string rel;
            rel.reserve(prefix.size() + name.size());
            rel.append(prefix).append(name);
            if (is_protected(rel)) continue;
            std::size_t at = next_at_++;

            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat st {};
                if (::fstatat(::dirfd(stream), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    return stop(at, err());
                }
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK
                                                    : S_ISREG(st.st_mode) ? DT_REG
                                                                          : DT_UNKNOWN;
            }
            if (type == DT_LNK) return stop(at, refusal(REMOVE_SYMLINKS));
            if (type == DT_DIR) {
                int child = ::openat(::dirfd(stream), entry->d_name,
                                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (child < 0) return stop(at, err());
                if (detail::on_folder_opened) detail::on_folder_opened(rel);
                rel.push_back('/');
                Folder* sub = add_folder(child, rel.substr(prefix.size()));
                if (!sub) return false;
                folder.children.push_back(Child{sub->key, nullptr, sub});
                if (!walk(*sub, rel)) return false;
            } else if (type == DT_REG) {
                // On this platform "/" is the only separator, so a name holding a backslash or
                // bytes that are not UTF-8 reaches the checks as it is and is refused there.
                if (files_ == MAX_THEME_FILES) {
                    // The file's own checks come before the count.
                    Result<void> own = check_listed(::dirfd(stream), entry->d_name, root_, rel);
                    return stop(at, own.ok() ? refusal(TOO_MANY_FILES)
                                             : std::move(own).take_error());
                }
                Slot& slot = slots_.add(files_);
                slot = Slot{Entry{std::move(rel), {}}, at, &folder, prefix.size()};
                folder.children.push_back(
                    Child{std::string_view(slot.entry.rel).substr(slot.name_at), &slot, nullptr});
                folder.holds.fetch_add(1, std::memory_order_relaxed);
                ++files_;
                if (files_ - published_count_ == FILES_PER_HANDOVER) publish();
            }
        }
    }

    // Walk only, once every check is made: the entries in byte-wise order of their paths.
    static void gather(Folder& folder, std::vector<Entry>& sorted) {
        for (const Child& child : folder.children) {
            if (child.file) {
                sorted.push_back(std::move(child.file->entry));
            } else {
                gather(*child.folder, sorted);
            }
        }
    }

    // Any thread.
    bool stop(std::size_t at, Error error) {
        std::lock_guard lock(mutex_);
        if (at < failed_at_) {
            failed_at_ = at;
            failure_ = std::move(error);
        }
        return false;
    }

    // Walk only: hands the files found so far to the threads that check.
    void publish() {
        if (files_ == published_count_) return;
        published_count_ = files_;
        published_.store(files_, std::memory_order_release);
        published_.notify_one();
        if (helpers_ < MAX_HELPERS &&
            files_ - claimed_.load(std::memory_order_relaxed) >= FILES_BEFORE_HELPER) {
            start_helper();
        }
    }

    // Walk only: a folder of the walk, or the file-failure message.
    Folder* add_folder(int fd, std::string key) {
        DIR* stream = ::fdopendir(fd);
        if (!stream) {
            ::close(fd);
            stop(next_at_, err());
            return nullptr;
        }
        return &folders_.emplace_back(stream, std::move(key));
    }

    // Walk only, on every way out of a folder.
    void done_reading(Folder& folder) {
        std::sort(folder.children.begin(), folder.children.end(),
                  [](const Child& a, const Child& b) { return a.key < b.key; });
        publish();
        waiting_folders_.fetch_add(1, std::memory_order_relaxed);
        release(folder);
        help_until([&] {
            return waiting_folders_.load(std::memory_order_acquire) <= MAX_WAITING_FOLDERS;
        });
    }

    // Any thread.
    void release(Folder& folder) {
        if (folder.holds.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            ::closedir(folder.stream);
            waiting_folders_.fetch_sub(1, std::memory_order_release);
        }
    }

    // Any thread. The path is built here too, to keep the walk itself short.
    void make(Slot& slot) {
        Entry& entry = slot.entry;
        try {
            Result<void> verdict = check_listed(::dirfd(slot.folder->stream),
                                                entry.rel.c_str() + slot.name_at, root_, entry.rel);
            if (!verdict.ok()) {
                stop(slot.at, std::move(verdict).take_error());
                return;
            }
            std::string path;
            path.reserve(root_.native().size() + 1 + entry.rel.size());
            path.append(root_.native()).append("/").append(entry.rel);
            entry.path = std::move(path);
        } catch (const std::exception&) {
            stop(slot.at, err());
        }
    }

    // Any thread: claims a few of the files handed over and checks them. False when none was
    // left to claim.
    bool check_some() {
        std::uint32_t first = claimed_.load(std::memory_order_relaxed);
        std::uint32_t last;
        do {
            std::uint32_t ready = published_.load(std::memory_order_acquire) & ~WALK_DONE;
            if (first >= ready) return false;
            last = std::min(ready, first + CHECKS_PER_CLAIM);
        } while (!claimed_.compare_exchange_weak(first, last, std::memory_order_acq_rel,
                                                 std::memory_order_relaxed));
        for (std::uint32_t i = first; i < last; ++i) {
            Slot& slot = slots_[i];
            make(slot);
            release(*slot.folder);
        }
        checked_.fetch_add(last - first, std::memory_order_release);
        checked_.notify_one();  // only the walk waits for it
        return true;
    }

    // Walk only: checks files itself until `done` holds, waiting for the helpers' checks when
    // nothing is left to claim.
    template <class Done>
    void help_until(Done done) {
        while (!done()) {
            std::uint32_t seen = checked_.load(std::memory_order_acquire);
            if (check_some()) continue;
            if (done()) return;
            checked_.wait(seen, std::memory_order_acquire);
        }
    }

    void start_helper() {
        if (Helpers::shared().run([self = shared_from_this()] { self->help(); })) ++helpers_;
    }

    // A helper thread: checks files as they are handed over, until the walk has ended and
    // every file is claimed.
    void help() {
        while (true) {
            std::uint32_t seen = published_.load(std::memory_order_acquire);
            if (check_some()) continue;
            if (seen & WALK_DONE) return;
            published_.wait(seen, std::memory_order_acquire);
        }
    }

    const fs::path root_;  // canonical

    // Written by the walk only. Slots and folders are read by any thread once handed over.
    Slots slots_;
    std::deque<Folder> folders_;
    std::uint32_t files_ = 0;
    std::size_t next_at_ = 0;
    std::uint32_t published_count_ = 0;
    unsigned helpers_ = 0;

    // 32 bits wide: waits on them sleep on the counter itself, so a wake reaches one thread.
    std::atomic<std::uint32_t> published_{0};  // files handed over, with WALK_DONE at the end
    std::atomic<std::uint32_t> claimed_{0};
    std::atomic<std::uint32_t> checked_{0};
    std::atomic<std::size_t> waiting_folders_{0};

    std::mutex mutex_;  // guards the first failure
    std::size_t failed_at_ = NONE;
    Error failure_;
};

// ---- Use-time opens ---------------------------------------------------------------------

// Splits off the last segment of the raw text: the name the operation acts on.
std::pair<std::string_view, std::string_view> split_last(std::string_view rel) {
    std::size_t slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// Tells a link met on the way down from any other failure of the open.
Error failure_at(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return refusal(NO_SYMLINKS);
    }
    return err();
}

enum class Missing { fail, create };

// One component at a time, each opened relative to the folder before it without following
// a link; the checked path holds no ".." step, so the walk cannot climb above the root.
Result<detail::Fd> walk_folders(int root, std::string_view rel, Missing missing) {
    detail::Fd current(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return err();
    Result<void> verdict = ok();
    components(rel, [&](Part, std::string_view part) {
        std::string name(part);
        constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = ::openat(current.get(), name.c_str(), flags);
        if (next < 0 && errno == ENOENT && missing == Missing::create) {
            if (::mkdirat(current.get(), name.c_str(), 0777) == 0 || errno == EEXIST) {
                next = ::openat(current.get(), name.c_str(), flags);
            }
        }
        if (next < 0) {
            verdict = failure_at(current.get(), name);
            return false;
        }
        current = detail::Fd(next);
        return true;
    });
    TRY(std::move(verdict));
    return current;
}

// The folder part of a checked path, opened beneath the root with no link followed anywhere.
Result<detail::Fd> open_folder(int root, std::string_view rel, Missing missing) {
    if (detail::kernel_beneath.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        std::string path = rel.empty() ? std::string(".") : std::string(rel);
        long fd;
        do {
            fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
        } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
        if (fd >= 0) return detail::Fd(static_cast<int>(fd));
        if (errno == ELOOP) return refusal(NO_SYMLINKS);
        if (errno == EXDEV) return refusal(PATH_LEAVES_THEME);
        if (errno == ENOSYS) {
            detail::kernel_beneath.store(false, std::memory_order_relaxed);
        } else if (!(errno == ENOENT && missing == Missing::create)) {
            return err();
        }
    }
    return walk_folders(root, rel, missing);
}

struct Opened {
    detail::Fd folder;
    std::string name;
};

// The root, then the folder holding the last segment; the last segment itself is left to the
// operation, which acts on it relative to the folder without following it.
Result<Opened> open_parent(const fs::path& canonical_root, std::string_view rel, Missing missing) {
    auto [folder_part, name] = split_last(rel);
    if (name.empty() || name == ".") return refusal(INVALID_DESTINATION);
    detail::Fd root(::open(canonical_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root) return err();
    detail::Fd folder = TRY(open_folder(root.get(), folder_part, missing));
    return Opened{std::move(folder), std::string(name)};
}

// A link at the last segment is refused; anything else there is left to the operation.
Result<void> not_a_link(const Opened& at) {
    struct stat st {};
    if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
        return refusal(NO_SYMLINKS);
    }
    return ok();
}

}  // namespace

// ---- Public checks ----------------------------------------------------------------------

Result<std::string> rel_safe(std::string_view rel) {
    TRY(safe_text(rel));
    return std::string(rel);
}

bool is_protected(std::string_view rel) {
    if (equals_lowered(rel, "agents.md") || equals_lowered(rel, "claude.md") ||
        equals_lowered(rel, "gemini.md")) {
        return true;
    }
    bool found = false;
    components(rel, [&](Part, std::string_view name) {
        found = name.starts_with('.') || equals_lowered(name, "node_modules") ||
                ends_with_lowered(name, ".pem") || ends_with_lowered(name, ".key") ||
                ends_with_lowered(name, ".p12");
        return !found;
    });
    return found;
}

bool sensitive(std::string_view rel) {
    std::string path = lowered(rel);
    return path == "package.json" || path == "yarn.lock" || path.ends_with("lock.yaml") ||
           path.ends_with("lock.json") || path.starts_with("vite.config.") ||
           path.starts_with("tailwind.config.") || path.starts_with("postcss.config.") ||
           path.starts_with("scripts/") || path.ends_with(".sh") || path.ends_with(".cmd") ||
           path.ends_with(".ps1");
}

Result<fs::path> resolve(const fs::path& root, std::string_view rel) {
    return TRY(check(root, rel)).path;
}

Result<std::vector<Entry>> files(const fs::path& root) {
    return std::make_shared<Listing>(TRY(canonical_root(root)))->list();
}

// ---- Use-time access --------------------------------------------------------------------

namespace detail {

std::atomic<bool> kernel_beneath{true};
std::function<void(const std::string& rel)> on_folder_opened;

Result<std::string> read_beneath(const fs::path& canonical_root, std::string_view rel) {
    Opened at = TRY(open_parent(canonical_root, rel, Missing::fail));
    // Non-blocking so that a special file swapped in cannot hold the caller; a regular file
    // reads the same either way.
    Fd file(::openat(at.folder.get(), at.name.c_str(),
                     O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) return errno == ELOOP ? refusal(NO_SYMLINKS) : err();
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return err();
    if (st.st_nlink >= 2) return refusal(NO_HARD_LINKS);
    return read_all(file.get());
}

Result<void> write_beneath(const fs::path& canonical_root, std::string_view rel,
                           std::string_view bytes) {
    Opened at = TRY(open_parent(canonical_root, rel, Missing::create));
    TRY(not_a_link(at));
    return write_in(at.folder.get(), at.name, bytes);
}

Result<void> remove_beneath(const fs::path& canonical_root, std::string_view rel) {
    Opened at = TRY(open_parent(canonical_root, rel, Missing::fail));
    TRY(not_a_link(at));
    if (::unlinkat(at.folder.get(), at.name.c_str(), 0) != 0) return err();
    ::fsync(at.folder.get());
    return ok();
}

}  // namespace detail

Result<std::string> read_under(const fs::path& root, std::string_view rel) {
    return detail::read_beneath(TRY(check(root, rel)).root, rel);
}

Result<void> write_under(const fs::path& root, std::string_view rel, std::string_view bytes) {
    return detail::write_beneath(TRY(check(root, rel)).root, rel, bytes);
}

Result<void> remove_under(const fs::path& root, std::string_view rel) {
    return detail::remove_beneath(TRY(check(root, rel)).root, rel);
}

}  // namespace studio_core::files
