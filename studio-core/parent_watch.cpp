/*
 * Ends a helper once the process it depends on is gone, and kills whole process trees. Descendants
 * are found by reading the parent links in /proc once and walking them down from a root. start()
 * polls once a second on a detached thread, while kill_tree() acts at once for its caller. Both
 * ways of killing collect the descendants before sending the first signal.
 */
#include "studio-core/parent_watch.hpp"

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace studio_core::parent_watch {

namespace {

// Parent links of every process in /proc; empty when /proc cannot be read.
std::multimap<pid_t, pid_t> children_by_parent() {
    std::multimap<pid_t, pid_t> links;
    DIR* dir = ::opendir("/proc");
    if (!dir) return links;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Skips entries whose name is not wholly a number, such as "self" or "meminfo".
        if (!end || *end != '\0' || pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text;
        std::getline(stat, text);
        // The command name may hold spaces and parentheses: the fields start after the last ')'.
        auto close = text.rfind(')');
        if (close == std::string::npos || close + 4 > text.size()) continue;
        // After ')' come a space, the state letter and a space, so the parent id starts 4 further
        // on. In "42 (a b) S 7" the ')' is at 7 and the parent id at 11.
        long parent = std::strtol(text.c_str() + close + 4, nullptr, 10);
        links.emplace(static_cast<pid_t>(parent), static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return links;
}

std::vector<pid_t> descendants_of(pid_t root) {
    auto links = children_by_parent();
    std::vector<pid_t> found;
    std::vector<pid_t> queue{root};
    while (!queue.empty()) {
        pid_t parent = queue.back();
        queue.pop_back();
        auto [begin, end] = links.equal_range(parent);
        for (auto it = begin; it != end; ++it) {
            found.push_back(it->second);
            queue.push_back(it->second);
        }
    }
    return found;
}

void kill_descendants(pid_t root) {
    for (pid_t pid : descendants_of(root)) {
        pid_t group = ::getpgid(pid);
        // Signalling our own group would end this process before the loop is done. A negative
        // `group` means the process has already gone.
        if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
        ::kill(pid, SIGKILL);
    }
}

// Answers 0, meaning no application to watch, when the variable is absent, empty or not a positive
// decimal number.
pid_t app_pid_from_env() {
    const char* text = std::getenv("KIV_STUDIO_APP_PID");
    if (!text || !*text) return 0;
    char* end = nullptr;
    long pid = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

// Signal 0 only tests for existence. A process we may not signal gives EPERM and still counts as
// alive.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

void kill_tree(pid_t pid) {
    // For kill(), 0 means the caller's own group and -1 means every process it may signal, so
    // neither may get through.
    if (pid <= 0) return;
    // Collect the descendants first: once the leader dies they are handed to another parent.
    std::vector<pid_t> below = descendants_of(pid);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    for (pid_t child : below) {
        pid_t group = ::getpgid(child);
        if (group > 0 && group != ::getpgrp()) ::kill(-group, SIGKILL);
        ::kill(child, SIGKILL);
    }
}

void start(bool started_by_agent) {
    pid_t app = app_pid_from_env();
    if (started_by_agent && app == 0) return;
    // Read before the thread starts: an orphan is handed to another parent, so a later change of
    // getppid() shows that this one has died.
    pid_t parent = ::getppid();
    std::thread([started_by_agent, app, parent] {
        pthread_setname_np(pthread_self(), "parent-watch");
        while (true) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            bool parent_gone = !started_by_agent && ::getppid() != parent;
            bool app_gone = app != 0 && process_gone(app);
            if (parent_gone || app_gone) {
                // Only a helper watching its parent takes its descendants along. _Exit then skips
                // destructors and exit handlers, which other threads might still be racing with.
                if (!started_by_agent) kill_descendants(::getpid());
                std::_Exit(1);
            }
        }
    }).detach();
}

}  // namespace studio_core::parent_watch
