// The fake crash-report ingest (quality_ingest.cpp beside this file) run as a child of a test.
#pragma once

#include "studio-core/process.hpp"
#include "support/test_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quality_test {

// Starts the ingest when built and ends it when destroyed. If the child cannot be started, port()
// stays 0.
class Ingest {
public:
    explicit Ingest(int status = 200) {
        studio_core::process::Spawn spawn;
        spawn.program = test_support::binary_dir() / "tests" / "quality_ingest";
        spawn.args = {folder_.path().string(), std::to_string(status)};
        spawn.pipe_stderr = false;
        auto child = studio_core::process::Child::spawn(spawn);
        if (!child) return;
        child_ = *child;
        stdin_ = child_->take_stdin();
        int out = child_->take_stdout();
        std::string line;
        // Waits for the port line, which the child prints once it is bound. If the child ends
        // early, the read returns 0, the line is empty and the port becomes 0.
        char c = 0;
        while (::read(out, &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out);
        port_ = std::atoi(line.c_str());
    }

    ~Ingest() {
        // The child stops when its input closes, so this must come before the wait; otherwise the
        // ten seconds would run out and the child be killed.
        if (stdin_ >= 0) ::close(stdin_);
        if (child_) {
            if (!child_->wait_exit(std::chrono::seconds(10))) child_->kill_tree();
            child_->reap();
        }
    }

    int port() const { return port_; }
    // The ingest accepts any digits as the project and only looks for the presence of a key, so
    // both values are arbitrary.
    std::string dsn() const { return "http://0123456789abcdef@127.0.0.1:" + std::to_string(port_) + "/42"; }

    // The stored requests ("auth <header>\n<envelope>"), in arrival order.
    std::vector<std::string> requests() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
            // Bodies are written as .tmp and then renamed, so this filter skips a request still
            // being stored.
            if (entry.path().extension() == ".envelope") names.push_back(entry.path().stem().string());
        }
        // Compares numbers, because as text "10" would come before "2".
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            return std::stoi(a) < std::stoi(b);
        });
        std::vector<std::string> out;
        for (const auto& name : names) out.push_back(test_support::read_file(folder_ / (name + ".envelope")));
        return out;
    }

private:
    // Outlives the child: the destructor's body ends the process before the members are destroyed.
    test_support::TempDir folder_;
    std::shared_ptr<studio_core::process::Child> child_;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace quality_test
