/*
 * Stores and loads files through POSIX descriptors and produces the text forms of identifiers,
 * times and digests. A write goes from json_write through write, which makes the parent folder and
 * opens it, to write_in, which fills a temporary file there and renames it onto the target. Reads
 * of either kind end in read_all. The temporary name comes from id, and format_time appends its
 * fraction and zone to the text of utc_seconds.
 */
#include "studio-core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

namespace studio_core::files {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// A signal can interrupt the flush, so EINTR tries again; another error gives false, which keeps
// write_in from renaming unflushed data.
bool sync_fd(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

namespace detail {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // The kernel may take only part of the bytes: if 4 of 10 are written, the next call starts
        // at the fifth with 6 left.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this check, self-assignment would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> write_in(int folder, const std::string& name, std::string_view bytes) {
    std::string temp = ".studio-" + id() + ".tmp";
    Fd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0666));
    if (!fd) return err();

    // The umask may leave the new file readable by others (022 gives 0644), so the mode is
    // narrowed before any content goes in. The flush precedes the rename so that the target name
    // never refers to data not yet flushed.
    bool done = ::fchmod(fd.get(), 0600) == 0 && write_all(fd.get(), bytes) &&
                sync_fd(fd.get()) && ::renameat(folder, temp.c_str(), folder, name.c_str()) == 0;
    if (!done) {
        ::unlinkat(folder, temp.c_str(), 0);
        return err();
    }
    // The folder is not flushed after the rename: the target is then either the old file or
    // the new one, whole, and each write pays for one device flush only.
    return ok();
}

Result<std::string> read_all(int fd) {
    std::string bytes;
    struct stat st {};
    // The size only saves reallocations; the loop below runs to end of file, so a file that grows
    // meanwhile is still read on.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        bytes.reserve(static_cast<std::size_t>(st.st_size));
    }
    std::array<char, 65536> chunk{};
    while (true) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return err();
        }
        if (n == 0) break;
        bytes.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return bytes;
}

}  // namespace detail

Result<void> write(const fs::path& target, std::string_view bytes) {
    fs::path parent = target.parent_path();
    // Refuses a bare name such as "a.json", which has no parent, and "dir/", which has no
    // filename.
    if (target.empty() || parent.empty() || target == target.root_path() ||
        !target.has_filename()) {
        return fail(std::string(INVALID_DESTINATION));
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err(ec);

    detail::Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return err();
    return detail::write_in(folder.get(), target.filename().string(), bytes);
}

Result<void> json_write(const fs::path& target, const Json& value) {
    return write(target, dump_pretty(value));
}

Result<std::string> read(const fs::path& path) {
    detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return err();
    return detail::read_all(fd.get());
}

Result<Json> json_read(const fs::path& path, Json fallback) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fallback;
    // Once stat succeeds, a failed read or malformed JSON is an error, so damaged data is not
    // mistaken for absent data.
    std::string bytes = TRY(read(path));
    std::optional<Json> parsed = parse_json(bytes);
    if (!parsed) return fail(std::string(INVALID_STORED_DATA));
    return std::move(*parsed);
}

std::string id() {
    std::array<unsigned char, 16> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        // The OS random source failing is not recoverable for identifiers.
        std::abort();
    }
    // The high four bits become version 4 (0xab turns into 0x4b); the next line sets the top two
    // bits to the variant 10 (0xff turns into 0xbf).
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0f) | 0x40);
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3f) | 0x80);
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(HEX[raw[i] >> 4]);
        text.push_back(HEX[raw[i] & 0x0f]);
    }
    return text;
}

std::string utc_seconds(std::chrono::system_clock::time_point when) {
    // Floor also rounds times before 1970 down: half a second before the epoch belongs to
    // 23:59:59, not 00:00:00.
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::string format_time(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto since = when.time_since_epoch();
    // Subtracting the same floor keeps the fraction non-negative: -0.5 s gives 500000000.
    long long nanos = duration_cast<nanoseconds>(since - floor<seconds>(since)).count();
    std::string text = utc_seconds(when);
    if (nanos != 0) {
        char fraction[32];
        // The shortest exact form wins: 120000000 gives ".120", 120500000 gives ".120500" and 500
        // gives ".000000500".
        if (nanos % 1000000 == 0) {
            std::snprintf(fraction, sizeof fraction, ".%03lld", nanos / 1000000);
        } else if (nanos % 1000 == 0) {
            std::snprintf(fraction, sizeof fraction, ".%06lld", nanos / 1000);
        } else {
            std::snprintf(fraction, sizeof fraction, ".%09lld", nanos);
        }
        text += fraction;
    }
    text += "+00:00";
    return text;
}

std::string now() { return format_time(std::chrono::system_clock::now()); }

std::string hash(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half goes first and zeros are kept, so 0x0a becomes "0a" and 32 bytes give 64
        // digits.
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 0x0f]);
    }
    return text;
}

}  // namespace studio_core::files
