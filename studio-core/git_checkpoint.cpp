#include "studio-core/git_checkpoint.hpp"

#include "studio-core/files.hpp"

#include <git2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
using Index = Owned<git_index, git_index_free>;
using Commit = Owned<git_commit, git_commit_free>;
using Tree = Owned<git_tree, git_tree_free>;
using TreeEntry = Owned<git_tree_entry, git_tree_entry_free>;
using Blob = Owned<git_blob, git_blob_free>;
using Reference = Owned<git_reference, git_reference_free>;
using Signature = Owned<git_signature, git_signature_free>;

// The library is set up once per process: no system, XDG or user configuration is read, so
// nothing outside the project can change how the store behaves, and objects and references
// are flushed to the device before they count as written.
void library() {
    static const bool ready = [] {
        git_libgit2_init();
        for (int level : {GIT_CONFIG_LEVEL_SYSTEM, GIT_CONFIG_LEVEL_XDG, GIT_CONFIG_LEVEL_GLOBAL,
                          GIT_CONFIG_LEVEL_PROGRAMDATA}) {
            git_libgit2_opts(GIT_OPT_SET_SEARCH_PATH, level, "");
        }
        git_libgit2_opts(GIT_OPT_ENABLE_FSYNC_GITDIR, 1);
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
        return Repo(created);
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
    Index index;
    std::string parent_hex;
    git_oid parent{};
    std::string branch;  // the reference HEAD names, or "HEAD" when it names none
};

Recording::Recording(std::unique_ptr<State> state) : state_(std::move(state)) {}
Recording::Recording(Recording&&) noexcept = default;
Recording& Recording::operator=(Recording&&) noexcept = default;
Recording::~Recording() = default;

const std::string& Recording::parent() const { return state_->parent_hex; }

Result<Recording> Recording::begin(const fs::path& project_dir) {
    Repo store = TRY(repo(project_dir));
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, store.get()) != 0) return files::err();
    Odb owned_odb(odb);
    git_index* index = nullptr;
    if (git_index_new(&index) != 0) return files::err();
    Index owned_index(index);

    auto state = std::make_unique<State>(State{std::move(store), std::move(owned_odb),
                                               std::move(owned_index), {}, {}, "HEAD"});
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
    git_oid blob{};
    // Writing an object the store already holds only refreshes it.
    if (git_odb_write(&blob, state_->odb.get(), bytes.data(), bytes.size(), GIT_OBJECT_BLOB) != 0) {
        return files::err();
    }
    git_index_entry entry{};
    entry.mode = GIT_FILEMODE_BLOB;
    entry.id = blob;
    entry.path = rel.c_str();
    entry.file_size = static_cast<std::uint32_t>(bytes.size());
    if (git_index_add(state_->index.get(), &entry) != 0) return files::err();
    return hex(blob);
}

Result<void> Recording::add_existing(const std::string& rel, std::string_view blob_hex) {
    git_index_entry entry{};
    if (!hex_text(blob_hex, GIT_OID_HEXSZ) ||
        git_oid_fromstrn(&entry.id, blob_hex.data(), blob_hex.size()) != 0) {
        return files::err();
    }
    entry.mode = GIT_FILEMODE_BLOB;
    entry.path = rel.c_str();
    if (git_index_add(state_->index.get(), &entry) != 0) return files::err();
    return ok();
}

Result<std::string> Recording::commit(std::string_view checkpoint_id, std::string_view message) {
    git_repository* store = state_->repo.get();
    git_oid tree_id{};
    if (git_index_write_tree_to(&tree_id, state_->index.get(), store) != 0) return files::err();
    git_tree* tree = nullptr;
    if (git_tree_lookup(&tree, store, &tree_id) != 0) return files::err();
    Tree owned_tree(tree);

    Commit parent;
    if (!state_->parent_hex.empty()) {
        git_commit* found = nullptr;
        if (git_commit_lookup(&found, store, &state_->parent) != 0) return files::err();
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

    // HEAD moves only from the parent this recording started from, or, in a new store, only
    // when the branch does not exist yet.
    git_reference* moved = nullptr;
    int status = parent ? git_reference_create_matching(&moved, store, state_->branch.c_str(),
                                                        &commit_id, 1, &state_->parent,
                                                        "checkpoint")
                        : git_reference_create(&moved, store, state_->branch.c_str(), &commit_id,
                                               0, "checkpoint");
    if (status != 0) return files::err();
    git_reference_free(moved);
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
