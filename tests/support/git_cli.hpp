// Reads a checkpoint store back through the git command, as a merchant's own tools would.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace test_support {

// Standard output of `git --git-dir=<store> <args>`, run with an empty environment apart from
// PATH so that no configuration of the machine is involved.
inline std::string git_output(const std::filesystem::path& store, const std::string& args) {
    std::string command = "env -i PATH=/usr/bin:/bin git --git-dir='" + store.string() + "' " +
                          args + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

}  // namespace test_support
