#include "studio-core/design_tools/serve.hpp"

#include "studio-core/json.hpp"

#include <iostream>
#include <string>

namespace studio_core::design_tools {

// Until the tools exist, every request is answered "method not found" so that an agent that
// starts the server gets a clean protocol answer rather than silence.
std::int32_t serve() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::optional<Json> message = parse_json(line);
        if (!message || !message->is_object() || !message->contains("id")) continue;
        Json reply = Json::object();
        reply["jsonrpc"] = "2.0";
        reply["id"] = (*message)["id"];
        Json error = Json::object();
        error["code"] = -32601;
        error["message"] = "Method not found";
        reply["error"] = error;
        std::cout << dump_compact(reply) << '\n' << std::flush;
    }
    return 0;
}

}  // namespace studio_core::design_tools
