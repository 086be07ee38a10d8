// Looks at processes the tests started indirectly (grandchildren), which the test cannot reap.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace fakes {

// True once the process no longer runs (gone, or a zombie waiting for its new parent); gives
// up after `patience`, since SIGKILL is delivered asynchronously.
inline bool ended(pid_t pid, std::chrono::seconds patience = std::chrono::seconds(20)) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < until) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text)) return true;
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace fakes
