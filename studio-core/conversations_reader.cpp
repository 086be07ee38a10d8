// The guarded JSON reader of the conversation store: used where the store is read without the
// locks of a conversation command, so it trusts nothing about the file it is given.
#include "studio-core/conversations.hpp"

#include "studio-core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace studio_core::conversations {

std::optional<std::string> read_capped(int fd, std::size_t cap) {
    std::string bytes;
    char chunk[65536];
    while (bytes.size() < cap) {
        ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, cap - bytes.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return bytes;
}

Result<Json> preview_json(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return files::err();
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > MAX_PREVIEW_BYTES) {
        return fail(std::string(PREVIEW_UNSAFE_OR_LARGE));
    }

    // The path may have been swapped since the look: open without following a link and without
    // blocking on a FIFO, then judge the file actually opened.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return files::err();
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        ::close(fd);
        return files::err();
    }
    if (!S_ISREG(opened.st_mode) || static_cast<std::uint64_t>(opened.st_size) > MAX_PREVIEW_BYTES) {
        ::close(fd);
        return fail(std::string(PREVIEW_UNSAFE));
    }
    if (opened.st_nlink != 1) {
        ::close(fd);
        return fail(std::string(PREVIEW_LINKED));
    }

    // One byte beyond the limit tells a file that grew since the check.
    std::optional<std::string> bytes = read_capped(fd, MAX_PREVIEW_BYTES + 1);
    ::close(fd);
    if (!bytes) return files::err();
    if (bytes->size() > MAX_PREVIEW_BYTES) return fail(std::string(HISTORY_TOO_LARGE));

    std::optional<Json> parsed = parse_json(*bytes);
    if (!parsed) return fail(std::string(HISTORY_INVALID));
    return std::move(*parsed);
}

}  // namespace studio_core::conversations
