// Runs one studio command in a process of its own and, when asked, ends itself with SIGKILL
// right after a numbered step of a conversation switch: a crash at an exact point.
// Usage: conversation_switch_child <data folder> <command> <input JSON> <step, 0 for none>
#include "studio-core/conversations.hpp"
#include "studio-core/studio.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

int kill_after = 0;

void stop_here(int step) {
    if (step == kill_after) std::raise(SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <data folder> <command> <input JSON> <step>\n", argv[0]);
        return 2;
    }
    kill_after = std::atoi(argv[4]);
    studio_core::conversations::set_switch_step_hook(stop_here);
    auto studio = studio_core::Studio::create(argv[1]);
    if (!studio) return 3;
    auto input = studio_core::parse_json(argv[3]);
    if (!input) return 4;
    auto answer = studio->invoke(argv[2], *input);
    if (!answer) {
        std::fprintf(stderr, "%s\n", answer.error().c_str());
        return 1;
    }
    return 0;
}
