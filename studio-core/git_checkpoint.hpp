// The checkpoint object store: a private bare git repository per project
// (".kiv-studio/snapshots.git") that holds the bytes of every checkpoint, one commit per
// checkpoint on a single chain from HEAD. It is opened without consulting the process's git
// environment or configuration files, and stays readable by the git command.
// Safe from any thread: each call opens its own handle. No lock of ours guards the store; HEAD
// moves only from the parent a recording started from, so of two recordings racing on one
// project the later one fails instead of dropping the earlier one's commit.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct git_repository;

namespace studio_core::git_checkpoint {

namespace fs = std::filesystem;

inline constexpr std::string_view STORE_IS_LINK = "Snapshot repository cannot be a symlink";
inline constexpr std::string_view INVALID_COMMIT = "Invalid snapshot commit";
inline constexpr std::string_view FILE_MISSING = "Snapshot file is missing";
inline constexpr std::string_view NOT_REGULAR = "Snapshot entry is not a regular file";
inline constexpr std::string_view FILE_TOO_LARGE = "Snapshot file exceeds size limit";
inline constexpr std::string_view INVALID_DIGEST = "Invalid checkpoint digest";
inline constexpr std::string_view CONTENT_DAMAGED = "Checkpoint content is damaged";

inline constexpr std::string_view AUTHOR_NAME = "Velmora";
inline constexpr std::string_view AUTHOR_EMAIL = "checkpoints@velmora.invalid";
// The branch HEAD names in a new store; only HEAD is ever used.
inline constexpr std::string_view INITIAL_BRANCH = "checkpoints";
inline constexpr std::string_view MESSAGE_TRAILER = "Studio checkpoint: ";
inline constexpr std::size_t MAX_FILE_BYTES = 16 * 1024 * 1024;

// The store's folder inside a project folder.
fs::path store_path(const fs::path& project_dir);

// An open store.
class Repo {
public:
    Repo() = default;
    Repo(Repo&&) noexcept;
    Repo& operator=(Repo&&) noexcept;
    ~Repo();
    git_repository* get() const { return repo_; }

private:
    friend Result<Repo> repo(const fs::path& project_dir);
    explicit Repo(git_repository* repo) : repo_(repo) {}
    git_repository* repo_ = nullptr;
};

// Opens the store, creating it when absent.
[[nodiscard]] Result<Repo> repo(const fs::path& project_dir);

// One recording: files are entered one by one as the caller reads them (each blob is written
// from exactly the bytes given), then one commit moves HEAD. Nothing is referenced until
// `commit` succeeds; blobs written by an abandoned recording are unreferenced and harmless.
// One thread at a time per Recording.
class Recording {
public:
    [[nodiscard]] static Result<Recording> begin(const fs::path& project_dir);
    Recording(Recording&&) noexcept;
    Recording& operator=(Recording&&) noexcept;
    ~Recording();

    // The commit HEAD pointed to when the recording began, as hex; empty for a new store.
    const std::string& parent() const;
    // Whether the store holds the commit (and with it every object the commit refers to).
    bool holds(std::string_view commit_hex) const;

    // Stores the bytes (unless the store holds them already) at `rel`; gives the blob id.
    [[nodiscard]] Result<std::string> add(const std::string& rel, std::string_view bytes);
    // Enters a blob that the parent commit's tree is known to hold.
    [[nodiscard]] Result<void> add_existing(const std::string& rel, std::string_view blob_hex);
    // Writes the tree and the commit and moves HEAD from the parent; gives the commit id.
    [[nodiscard]] Result<std::string> commit(std::string_view checkpoint_id, std::string_view message);

private:
    struct State;
    explicit Recording(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The bytes of one theme file at a commit.
[[nodiscard]] Result<std::string> read_file(const fs::path& project_dir, std::string_view commit_hex,
                                            std::string_view rel);

// The bytes of one file of a checkpoint, proven against the digest its manifest recorded:
// from the commit the manifest names, or from the read-only content store of checkpoints
// that predate the object store.
[[nodiscard]] Result<std::string> checkpoint_file(const fs::path& project_dir, const Json& manifest,
                                                  std::string_view rel, std::string_view digest);

}  // namespace studio_core::git_checkpoint
