// File-safety helpers: every stored file of the studio is written and read through these.
// A stored file is replaced whole or not at all; JSON has one layout; identifiers, time stamps
// and digests have one text form; low-level failures become one merchant-facing message.
// All helpers are stateless and safe to call from any thread at once.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace studio_core::files {

namespace fs = std::filesystem;

// The one message every low-level failure reaches the merchant as.
inline constexpr std::string_view FILE_FAILURE =
    "تعذّر الوصول إلى الملفات. تحقق من المساحة والصلاحيات. / File operation failed; check storage and permissions.";
inline constexpr std::string_view INVALID_DESTINATION = "Invalid destination";
inline constexpr std::string_view INVALID_STORED_DATA =
    "Stored project data is invalid; restore from a checkpoint.";

// Maps any low-level error to the file-failure message; the error itself is discarded.
template <class AnyError>
Error err(AnyError&&) { return Error{std::string(FILE_FAILURE)}; }
inline Error err() { return Error{std::string(FILE_FAILURE)}; }

// Atomic write: ".studio-<uuid>.tmp" beside the target, created exclusively, mode 0600,
// flushed to the device, renamed onto the target (a link at the target is replaced, not
// followed). On failure the target is exactly as before and no temporary file remains.
[[nodiscard]] Result<void> write(const fs::path& target, std::string_view bytes);
[[nodiscard]] Result<void> json_write(const fs::path& target, const Json& value);

// Reads one JSON document; a path whose metadata cannot be read gives `fallback`.
[[nodiscard]] Result<Json> json_read(const fs::path& path, Json fallback);

// Reads a whole file into memory.
[[nodiscard]] Result<std::string> read(const fs::path& path);

std::string id();   // random UUID version 4, lower-case hyphenated
std::string now();  // RFC 3339 UTC with "+00:00" and 0/3/6/9 fraction digits
std::string format_time(std::chrono::system_clock::time_point when);
// "YYYY-MM-DDTHH:MM:SS" of the UTC second holding `when`, without fraction or zone.
std::string utc_seconds(std::chrono::system_clock::time_point when);
std::string hash(std::string_view bytes);  // SHA-256, 64 lower-case hex digits

// ---- Safe relative paths ----------------------------------------------------------------

inline constexpr std::string_view UNSAFE_PATH = "Unsafe path refused";
inline constexpr std::string_view PATH_TRAVERSAL = "Path traversal refused";
inline constexpr std::string_view RESERVED_NAME = "Reserved filename refused";
inline constexpr std::string_view PROTECTED_FILE = "هذا الملف محمي. / This file is protected.";
inline constexpr std::string_view INVALID_PATH = "Invalid path";
inline constexpr std::string_view PATH_LEAVES_THEME = "Path leaves theme/";
inline constexpr std::string_view NO_SYMLINKS = "Symbolic links are not allowed";
inline constexpr std::string_view NO_HARD_LINKS = "Hard-linked files are not allowed";
inline constexpr std::string_view REMOVE_SYMLINKS = "Remove symbolic links before continuing";
inline constexpr std::string_view TOO_MANY_FILES = "Theme exceeds 10,000 files";

inline constexpr std::size_t MAX_REL_PATH_BYTES = 1024;
inline constexpr std::size_t MAX_THEME_FILES = 10000;

// The path unchanged when it is a harmless relative path, else the refusal.
[[nodiscard]] Result<std::string> rel_safe(std::string_view rel);

// Never written by an agent or an archive: hidden names, dependency folders, keys, agent
// instruction files at the top level.
bool is_protected(std::string_view rel);

// Build and tooling files: changes to them need the merchant's explicit decision.
bool sensitive(std::string_view rel);

// The absolute path under the root's canonical form, refusing anything that could reach out.
[[nodiscard]] Result<fs::path> resolve(const fs::path& root, std::string_view rel);

struct Entry {
    std::string rel;  // separators "/"
    fs::path path;    // resolved absolute path
};

// Every theme file under the root, sorted byte-wise by relative path.
[[nodiscard]] Result<std::vector<Entry>> files(const fs::path& root);

// Use-time access to a checked relative path: opened beneath the root without following any
// link (a link swapped in after a check cannot lead outside the root).
[[nodiscard]] Result<std::string> read_under(const fs::path& root, std::string_view rel);
[[nodiscard]] Result<void> write_under(const fs::path& root, std::string_view rel,
                                       std::string_view bytes);
[[nodiscard]] Result<void> remove_under(const fs::path& root, std::string_view rel);

// ---- Secret detection -------------------------------------------------------------------

inline constexpr std::string_view SECRET_REFUSAL =
    "قد يحتوي الملف سرًا. أزل المفتاح قبل المتابعة. / Possible secret detected; remove it before continuing.";

// "قد يحتوي الملف <name> سرًا. أزل المفتاح قبل المتابعة. / <name> may contain a secret; ..."
inline constexpr std::string_view SECRET_IN_BEFORE = "قد يحتوي الملف ";
inline constexpr std::string_view SECRET_IN_MIDDLE = " سرًا. أزل المفتاح قبل المتابعة. / ";
inline constexpr std::string_view SECRET_IN_AFTER = " may contain a secret; remove it before continuing.";

// A detection pattern that does not build is a defect of the program: it stops with this.
inline constexpr std::string_view PATTERN_MUST_COMPILE = "Authored security pattern must compile";

// True when the text looks as if it holds a credential (shape only). Bytes that are not UTF-8
// are replaced first, so they never hide what stands around them. Any thread.
bool has_secret(std::string_view text);
[[nodiscard]] Result<void> no_secret(std::string_view bytes);
[[nodiscard]] Result<void> no_secret_in(std::string_view name, std::string_view bytes);

// Replaces every invalid UTF-8 sequence with U+FFFD (one for each maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// ---- Shared by the files sources and their tests; not for other callers ------------------

namespace detail {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The atomic write of `name` inside an open folder: the temporary file is created there, and
// the rename happens there, so no path is looked up again on the way.
[[nodiscard]] Result<void> write_in(int folder, const std::string& name, std::string_view bytes);

// Writes every byte to an open file, retrying interrupted writes.
bool write_all(int fd, std::string_view bytes);

// Reads an open file to its end.
[[nodiscard]] Result<std::string> read_all(int fd);

bool utf8_valid(std::string_view bytes);

// Cleared once the kernel answers that it has no openat2; from then on every open beneath a
// root walks the path one component at a time with O_NOFOLLOW. Tests clear it to run that walk.
extern std::atomic<bool> kernel_beneath;

// The use-time half of read_under / write_under / remove_under: `canonical_root` is already
// canonical and `rel` already passed resolve. Nothing is followed on the way down from the root.
[[nodiscard]] Result<std::string> read_beneath(const fs::path& canonical_root, std::string_view rel);
[[nodiscard]] Result<void> write_beneath(const fs::path& canonical_root, std::string_view rel,
                                         std::string_view bytes);
[[nodiscard]] Result<void> remove_beneath(const fs::path& canonical_root, std::string_view rel);

}  // namespace detail

}  // namespace studio_core::files
