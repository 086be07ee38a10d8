// Small builders for tests: a temporary folder that removes itself, and whole-file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view rel) const { return path_ / rel; }

private:
    fs::path path_;
};

// Sets an environment variable (or unsets it, given null) for one scope; tests in the same
// process after it see the value from before.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Writes a file, creating its folders.
void write_file(const fs::path& path, std::string_view bytes);
std::string read_file(const fs::path& path);
// Octal permission bits of a path (without following a link at the path).
unsigned mode_of(const fs::path& path);

// Paths of the build and source trees.
fs::path source_dir();
fs::path binary_dir();

}  // namespace test_support
