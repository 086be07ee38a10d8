// A stand-in for the Node runtime running the engine script. It is started as "node [flags]
// script"; the script file is a JSON object that says how to behave:
//   "pidFile"     a file to receive the fake's own process id, written first
//   "read"        read standard input to its end first (default true)
//   "echo"        reply {"request": the request line parsed, "argv": [...], "env": [...]}
//   "stdout"      text written to standard output as is
//   "replyBytes"  write a JSON string of exactly that many bytes
//   "stderr"      text written to standard error
//   "grandchild"  a file to receive the id of a sleeping grandchild started in its own group
//   "sleepMs"     sleep before exiting
//   "exit"        exit status (default 0)
#include "studio-core/json.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

extern char** environ;

using studio_core::Json;

namespace {

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 90;
    std::ifstream script_file(argv[argc - 1]);
    std::stringstream script_text;
    script_text << script_file.rdbuf();
    Json script = Json::parse(script_text.str(), nullptr, false);
    if (!script.is_object()) return 91;

    if (script.contains("pidFile")) std::ofstream(script["pidFile"].get<std::string>()) << ::getpid();
    std::string input;
    if (script.value("read", true)) {
        input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    if (script.contains("grandchild")) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            std::this_thread::sleep_for(std::chrono::seconds(600));
            ::_exit(0);
        }
        std::ofstream(script["grandchild"].get<std::string>()) << pid;
    }
    if (script.contains("stderr")) write_all(2, script["stderr"].get<std::string>());
    if (script.value("echo", false)) {
        Json reply = Json::object();
        std::string first_line = input.substr(0, input.find('\n'));
        reply["request"] = Json::parse(first_line, nullptr, false);
        reply["lineFeedEnds"] = !input.empty() && input.back() == '\n';
        reply["argv"] = Json::array();
        for (int i = 1; i < argc; ++i) reply["argv"].push_back(argv[i]);
        reply["env"] = Json::array();
        for (char** e = environ; *e; ++e) reply["env"].push_back(*e);
        write_all(1, studio_core::dump_compact(reply));
    }
    if (script.contains("stdout")) write_all(1, script["stdout"].get<std::string>());
    if (script.contains("replyBytes")) {
        std::size_t bytes = script["replyBytes"].get<std::size_t>();
        write_all(1, "\"" + std::string(bytes - 2, 'a') + "\"");
    }
    if (script.contains("sleepMs")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(script["sleepMs"].get<int>()));
    }
    return script.value("exit", 0);
}
