#include "studio-core/git_checkpoint.hpp"

#include "studio-core/files.hpp"

#include <git2.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace studio_core::git_checkpoint {

namespace {

template <class T, void (*Free)(T*)>
struct Freer {
    void operator()(T* object) const { Free(object); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

using Odb = Owned<git_odb, git_odb_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Signature = Owned<git_signature, git_signature_free>;

// The library is set up once per process: no system, XDG or user configuration is read, so
// nothing outside the project can change how the store behaves. The library's own existence
// checks of every tree entry are off: each entry is a blob this recording wrote or one the
// parent commit holds, and the checks would read every object's header on every recording.
// Flushing is ours (Recording::commit), so that only what a recording wrote is flushed.
void library() {
    static const bool ready = [] {
        git_libgit2_init();
        for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                          GIT_CONFIG_LEVEL_PROGRAMDATA}) {
            git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
        }
        git_libgit2_opts(GIT_OPT_ENABLE_STRICT_OBJECT_CREATION, 0);
        return true;
    }();
    (void)ready;
}

std::string hex(const git_oid& oid) {
    char text[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(text, sizeof text, &oid);
    return text;
}

bool hex_text(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

Error refuse(std::string_view text) { return fail(std::string(text)); }

// More objects than this in one recording (a first checkpoint of a whole theme) are flushed
// with one flush of the file system instead of one by one.
constexpr std::size_t FLUSH_EACH_LIMIT = 64;

bool flush(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

// Flushes every path at once: the file system commits flushes that wait together in one go,
// so a recording waits about as long for ten objects as for one.
bool flush_together(const std::vector<fs::path>& paths) {
    std::vector<char> flushed(paths.size(), 0);
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 1; i < paths.size(); ++i) {
            threads.emplace_back([&, i] { flushed[i] = flush(paths[i]); });
        }
    } catch (...) {
        // No thread to spare: the rest is flushed here, one by one.
        for (std::size_t i = threads.size() + 1; i < paths.size(); ++i) flushed[i] = flush(paths[i]);
    }
    if (!paths.empty()) flushed[0] = flush(paths[0]);
    for (std::thread& thread : threads) thread.join();
    return std::all_of(flushed.begin(), flushed.end(), [](char done) { return done != 0; });
}

// Makes a new store durable as a whole: every entry of it, then the folders that received it.
Result<void> flush_new_store(const fs::path& path) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!flush(it->path())) return files::err();
    }
    if (ec || !flush(path) || !flush(path.parent_path()) || !flush(path.parent_path().parent_path())) {
        return files::err();
    }
    return ok();
}


}  // namespace

fs::path store_path(const fs::path& project_dir) {
    return project_dir / ".kiv-studio" / "snapshots.git";
}

Repo::Repo(Repo&& other) noexcept : repo_(std::exchange(other.repo_, nullptr)) {}
Repo& Repo::operator=(Repo&& other) noexcept {
    if (this != &other) {
        if (repo_) git_repository_free(repo_);
        repo_ = std::exchange(other.repo_, nullptr);
    }
    return *this;
}
Repo::~Repo() {
    if (repo_) git_repository_free(repo_);
}

Result<Repo> repo(const fs::path& project_dir) {
    library();
    fs::path path = store_path(project_dir);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
        options.flags = GIT_REPOSITORY_INIT_BARE | GIT_REPOSITORY_INIT_MKPATH;
        std::string branch(INITIAL_BRANCH);
        options.initial_head = branch.c_str();
        git_repository* created = nullptr;
        if (git_repository_init_ext(&created, path.c_str(), &options) != 0) return files::err();
        Repo made(created);
        TRY(flush_new_store(path));
        return made;
    }
    if (::lstat(path.c_str(), &st) != 0) return files::err();
    if (S_ISLNK(st.st_mode)) return refuse(STORE_IS_LINK);
    git_repository* opened = nullptr;
    if (git_repository_open_ext(&opened, path.c_str(),
                                GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE,
                                nullptr) != 0) {
        return files::err();
    }
    return Repo(opened);
}

// ---- Recording ----------------------------------------------------------------------------

struct Recording::State {
    Repo repo;
    Odb odb;
    fs::path store;
    std::string parent_hex;
    git_oid parent{};
    std::string branch;  // the reference HEAD names, or "HEAD" when it names none
    std::vector<std::pair<std::string, git_oid>> entries;
    std::vector<git_oid> written;  // objects this recording added to the store

    // Writes an object unless the store holds it already; gives its id.
    Result<git_oid> put(std::string_view bytes, git_object_t type) {
        git_oid id{};
        if (git_odb_hash(&id, bytes.data(), bytes.size(), type) != 0) return files::err();
        if (git_odb_exists(odb.get(), &id)) return id;
        if (git_odb_write(&id, odb.get(), bytes.data(), bytes.size(), type) != 0) return files::err();
        written.push_back(id);
        return id;
    }

    // The tree of entries [begin, end), all below `prefix` (which ends with "/" or is empty).
    // Entries are sorted by path, so a folder's entries are contiguous, and byte order of whole
    // paths is git's order of names within each tree (a folder sorts as its name and "/").
    Result<git_oid> tree(std::size_t begin, std::size_t end, std::size_t prefix) {
        std::string bytes;
        for (std::size_t i = begin; i < end;) {
            std::string_view rest = std::string_view(entries[i].first).substr(prefix);
            std::size_t slash = rest.find('/');
            if (slash == std::string_view::npos) {
                bytes.append("100644 ").append(rest).push_back('\0');
                bytes.append(reinterpret_cast<const char*>(entries[i].second.id), GIT_OID_RAWSZ);
                ++i;
                continue;
            }
            std::string folder(std::string_view(entries[i].first).substr(0, prefix + slash + 1));
            std::size_t j = i;
            while (j < end && entries[j].first.compare(0, folder.size(), folder) == 0) ++j;
            git_oid sub = TRY(tree(i, j, folder.size()));
            bytes.append("40000 ").append(rest.substr(0, slash)).push_back('\0');
            bytes.append(reinterpret_cast<const char*>(sub.id), GIT_OID_RAWSZ);
            i = j;
        }
        return put(bytes, GIT_OBJECT_TREE);
    }

    // Flushes what this recording wrote before anything refers to it.
    Result<void> flush_written() const {
        if (written.empty()) return ok();
        if (written.size() > FLUSH_EACH_LIMIT) {
            int fd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) return files::err();
            bool flushed = ::syncfs(fd) == 0;
            ::close(fd);
            return flushed ? ok() : files::err();
        }
        std::vector<fs::path> paths{store / "objects"};
        for (const git_oid& id : written) {
            std::string text = hex(id);
            fs::path folder = store / "objects" / text.substr(0, 2);
            paths.push_back(folder / text.substr(2));
            if (std::find(paths.begin(), paths.end(), folder) == paths.end()) paths.push_back(folder);
        }
        return flush_together(paths) ? ok() : files::err();
    }
};

Recording::Recording(std::unique_ptr<State> state) : state_(std::move(state)) {}
Recording::Recording(Recording&&) noexcept = default;
Recording& Recording::operator=(Recording&&) noexcept = default;
Recording::~Recording() = default;

const std::string& Recording::parent() const { return state_->parent_hex; }

bool Recording::holds(std::string_view commit_hex) const {
    git_oid id{};
    return hex_text(commit_hex, GIT_OID_HEXSZ) && git_oid_fromstrn(&id, commit_hex.data(), commit_hex.size()) == 0 &&
           git_odb_exists(state_->odb.get(), &id) == 1;
}

Result<Recording> Recording::begin(const fs::path& project_dir) {
    Repo store = TRY(repo(project_dir));
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, store.get()) != 0) return files::err();
    Odb owned_odb(odb);

    auto state = std::make_unique<State>();
    state->repo = std::move(store);
    state->odb = std::move(owned_odb);
    state->store = store_path(project_dir);
    state->branch = "HEAD";
    git_reference* head = nullptr;
    if (git_reference_lookup(&head, state->repo.get(), "HEAD") != 0) return files::err();
    Reference owned_head(head);
    if (git_reference_type(head) == GIT_REFERENCE_SYMBOLIC) {
        state->branch = git_reference_symbolic_target(head);
    }
    int found = git_reference_name_to_id(&state->parent, state->repo.get(), "HEAD");
    if (found == 0) {
        state->parent_hex = hex(state->parent);
    } else if (found != GIT_ENOTFOUND) {
        return files::err();
    }
    return Recording(std::move(state));
}

Result<std::string> Recording::add(const std::string& rel, std::string_view bytes) {
    git_oid blob = TRY(state_->put(bytes, GIT_OBJECT_BLOB));
    state_->entries.emplace_back(rel, blob);
    return hex(blob);
}

Result<void> Recording::add_existing(const std::string& rel, std::string_view blob_hex) {
    git_oid blob{};
    if (!hex_text(blob_hex, GIT_OID_HEXSZ) || git_oid_fromstrn(&blob, blob_hex.data(), blob_hex.size()) != 0) {
        return files::err();
    }
    state_->entries.emplace_back(rel, blob);
    return ok();
}

Result<std::string> Recording::commit(std::string_view checkpoint_id, std::string_view message) {
    State& s = *state_;
    git_repository* store = s.repo.get();
    std::sort(s.entries.begin(), s.entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    git_oid tree_id = TRY(s.tree(0, s.entries.size(), 0));
    git_tree* tree = nullptr;
    if (git_tree_lookup(&tree, store, &tree_id) != 0) return files::err();
    Tree owned_tree(tree);

    Commit parent;
    if (!s.parent_hex.empty()) {
        git_commit* found = nullptr;
        if (git_commit_lookup(&found, store, &s.parent) != 0) return files::err();
        parent.reset(found);
    }

    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    git_signature* signature = nullptr;
    std::string name(AUTHOR_NAME);
    std::string email(AUTHOR_EMAIL);
    if (git_signature_new(&signature, name.c_str(), email.c_str(), seconds, 0) != 0) {
        return files::err();
    }
    Signature owned_signature(signature);

    std::string text = std::string(message) + "\n\n" + std::string(MESSAGE_TRAILER) +
                       std::string(checkpoint_id);
    const git_commit* parents[1] = {parent.get()};
    git_oid commit_id{};
    if (git_commit_create(&commit_id, store, nullptr, signature, signature, nullptr, text.c_str(),
                          tree, parent ? 1 : 0, parents) != 0) {
        return files::err();
    }
    s.written.push_back(commit_id);
    TRY(s.flush_written());

    // HEAD moves only from the parent this recording started from, or, in a new store, only
    // when the branch does not exist yet.
    git_reference* moved = nullptr;
    int status = parent ? git_reference_create_matching(&moved, store, s.branch.c_str(), &commit_id, 1,
                                                        &s.parent, "checkpoint")
                        : git_reference_create(&moved, store, s.branch.c_str(), &commit_id, 0, "checkpoint");
    if (status != 0) return files::err();
    git_reference_free(moved);
    // HEAD is not flushed: it only orders the chain. A checkpoint is reached through the commit
    // id in its manifest, and the commit's objects are on the device before the manifest is
    // written; a HEAD lost in a crash only makes the next commit's parent an earlier one.
    return hex(commit_id);
}

// ---- Reading -------------------------------------------------------------------------------

Result<std::string> read_file(const fs::path& project_dir, std::string_view commit_hex,
                              std::string_view rel) {
    if (!hex_text(commit_hex, GIT_OID_HEXSZ)) return refuse(INVALID_COMMIT);
    TRY(files::rel_safe(rel));
    Repo store = TRY(repo(project_dir));
    git_oid id{};
    if (git_oid_fromstrn(&id, commit_hex.data(), commit_hex.size()) != 0) return files::err();
    git_commit* commit = nullptr;
    if (git_commit_lookup(&commit, store.get(), &id) != 0) return files::err();
    Commit owned_commit(commit);
    git_tree* tree = nullptr;
    if (git_commit_tree(&tree, commit) != 0) return files::err();
    Tree owned_tree(tree);

    git_tree_entry* entry = nullptr;
    std::string path(rel);
    int found = git_tree_entry_bypath(&entry, tree, path.c_str());
    if (found == GIT_ENOTFOUND) return refuse(FILE_MISSING);
    if (found != 0) return files::err();
    TreeEntry owned_entry(entry);
    if (git_tree_entry_filemode(entry) != GIT_FILEMODE_BLOB) return refuse(NOT_REGULAR);

    git_blob* blob = nullptr;
    if (git_blob_lookup(&blob, store.get(), git_tree_entry_id(entry)) != 0) return files::err();
    Blob owned_blob(blob);
    auto size = static_cast<std::uint64_t>(git_blob_rawsize(blob));
    if (size > MAX_FILE_BYTES) return refuse(FILE_TOO_LARGE);
    const auto* bytes = static_cast<const char*>(git_blob_rawcontent(blob));
    return std::string(bytes, static_cast<std::size_t>(size));
}

Result<std::string> checkpoint_file(const fs::path& project_dir, const Json& manifest,
                                    std::string_view rel, std::string_view digest) {
    if (!hex_text(digest, 64)) return refuse(INVALID_DIGEST);
    std::string bytes;
    const Json* commit = member(manifest, "commitId");
    if (commit && commit->is_string()) {
        bytes = TRY(read_file(project_dir, commit->get_ref<const std::string&>(), rel));
    } else {
        bytes = TRY(files::read(project_dir / ".kiv-studio" / "checkpoints" / "objects" /
                                std::string(digest)));
    }
    if (files::hash(bytes) != digest) return refuse(CONTENT_DAMAGED);
    return bytes;
}

}  // namespace studio_core::git_checkpoint
