// A stand-in for the Node runtime running the engine script, for reviews of proposed edits.
// Started as "node [flags] script"; the script file is a JSON object:
//   "log"      a file to which each request line is appended
//   "replies"  the replies, one per run in order; the last one repeats (counted in "log")
//   "exit"     exit status after replying (default 0); with "silent" true nothing is written
//   "write"    {absolute path: text} written before replying, as a merchant editing meanwhile
#include "studio-core/json.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

using studio_core::Json;

int main(int argc, char** argv) {
    if (argc < 2) return 90;
    std::ifstream script_file(argv[argc - 1]);
    std::stringstream script_text;
    script_text << script_file.rdbuf();
    Json script = Json::parse(script_text.str(), nullptr, false);
    if (!script.is_object()) return 91;

    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::size_t runs = 0;
    if (script.contains("log")) {
        std::string path = script["log"].get<std::string>();
        std::ifstream earlier(path);
        std::string line;
        while (std::getline(earlier, line)) ++runs;
        std::ofstream(path, std::ios::app) << input.substr(0, input.find('\n')) << "\n";
    }
    if (script.contains("write")) {
        for (auto& [path, text] : script["write"].items()) std::ofstream(path, std::ios::trunc) << text.get<std::string>();
    }
    if (!script.value("silent", false) && script.contains("replies") && !script["replies"].empty()) {
        const Json& replies = script["replies"];
        std::cout << studio_core::dump_compact(replies[std::min(runs, replies.size() - 1)]);
    }
    return script.value("exit", 0);
}
