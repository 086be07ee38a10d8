/*
 * Prepares the theme's picture folder and adds files to it without overwriting. intake_dir settles
 * the outer folder before the inner one and returns the path, which can serve create_exclusive as
 * the folder for its temporary file.
 */
#include "studio-core/design_assets_intake.hpp"

#include "studio-core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace studio_core::design_assets {

namespace {

Result<void> real_folder(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // mkdir makes a single level, so "theme" itself must already exist. EEXIST is accepted
        // because another process may create the folder between the two calls; the second lstat
        // then judges what is really there.
        if (errno != ENOENT || (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)) return files::err();
        if (::lstat(path.c_str(), &st) != 0) return files::err();
    }
    if (!S_ISDIR(st.st_mode)) return files::err();
    return ok();
}

}  // namespace

Result<fs::path> intake_dir(const fs::path& project_dir) {
    fs::path assets = project_dir / "theme" / "assets";
    TRY(real_folder(assets));
    fs::path intake = assets / "design-intake";
    TRY(real_folder(intake));
    return intake;
}

Result<void> create_exclusive(const fs::path& folder, const fs::path& target, std::string_view bytes) {
    fs::path temporary = folder / (".import-" + files::id() + ".tmp");
    bool written = false;
    {
        files::detail::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd) return files::err();
        written = files::detail::write_all(fd.get(), bytes) && ::fsync(fd.get()) == 0;
    }
    // A hard link never replaces an existing file, unlike a rename.
    int linked = written ? ::link(temporary.c_str(), target.c_str()) : -1;
    // Kept before unlink, which may change errno, so that an existing target can still be told
    // from other link failures.
    int error = errno;
    ::unlink(temporary.c_str());
    if (!written) return files::err();
    if (linked != 0) return error == EEXIST ? fail(std::string(NOT_REPLACING)) : files::err();
    return ok();
}

}  // namespace studio_core::design_assets
