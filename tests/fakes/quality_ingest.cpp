// Fake crash-report ingest on 127.0.0.1: accepts envelopes at "/api/<project>/envelope/",
// stores each body as "<folder>/<n>.envelope" and answers with the status given (200 by
// default; 429 adds "Retry-After: 60"). Prints its port on the first line of standard output
// and stops when standard input closes.
//
//   quality_ingest <folder> [status]
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::filesystem::path folder = argv[1];
    int status = argc > 2 ? std::atoi(argv[2]) : 200;
    std::atomic<int> count{0};

    httplib::Server server;
    server.Post(R"(/api/(\d+)/envelope/)", [&](const httplib::Request& request,
                                               httplib::Response& response) {
        std::string auth = request.get_header_value("X-Sentry-Auth");
        if (auth.find("sentry_key=") == std::string::npos ||
            request.get_header_value("Content-Type") != "application/x-sentry-envelope") {
            response.status = 400;
            return;
        }
        int n = ++count;
        std::filesystem::path temp = folder / (std::to_string(n) + ".tmp");
        {
            std::ofstream out(temp, std::ios::binary);
            out << "auth " << auth << "\n" << request.body;
        }
        std::filesystem::rename(temp, folder / (std::to_string(n) + ".envelope"));
        response.status = status;
        // One request per connection: a client that keeps its connection would hold the
        // server's shutdown for the keep-alive time.
        response.set_header("Connection", "close");
        if (status == 429) response.set_header("Retry-After", "60");
        response.set_content("{}", "application/json");
    });

    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    std::printf("%d\n", port);
    std::fflush(stdout);
    std::thread serving([&] { server.listen_after_bind(); });
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server.stop();
    serving.join();
    return 0;
}
