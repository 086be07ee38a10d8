// A scripted local engine for tests, run by /bin/sh in place of the Node runtime: each run
// saves its request line as request-<n> in its folder and answers with the file reply-<n>, or
// with the file reply when there is no reply for that run.
#pragma once

#include "studio-core/json.hpp"
#include "support/test_support.hpp"

#include <filesystem>
#include <string>

namespace test_support {

struct ScriptedEngine {
    std::filesystem::path dir;

    explicit ScriptedEngine(const std::filesystem::path& folder) : dir(folder) {
        std::string d = "'" + dir.string() + "/";
        write_file(dir / "engine.sh",
                   "n=$(cat " + d + "count' 2>/dev/null || echo 0)\n"
                   "n=$((n+1))\n"
                   "echo $n > " + d + "count'\n"
                   "cat > " + d + "request-'$n\n"
                   "if [ -f " + d + "hook' ]; then sh " + d + "hook'; fi\n"
                   "if [ -f " + d + "reply-'$n ]; then cat " + d + "reply-'$n; else cat " + d + "reply'; fi\n");
    }
    std::filesystem::path node() const { return "/bin/sh"; }
    std::filesystem::path script() const { return dir / "engine.sh"; }

    // The answer of run `run` (1 for the first), or of every run without its own answer.
    void reply(const std::string& text, int run = 0) {
        write_file(dir / (run ? "reply-" + std::to_string(run) : "reply"), text);
    }
    // A shell script run before every answer (for a change made while the engine works).
    void hook(const std::string& shell) { write_file(dir / "hook", shell); }
    int runs() const {
        std::string count = read_file(dir / "count");
        return count.empty() ? 0 : std::stoi(count);
    }
    studio_core::Json request(int run) const {
        return studio_core::Json::parse(read_file(dir / ("request-" + std::to_string(run))));
    }
};

}  // namespace test_support
