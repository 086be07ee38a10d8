// Cost of the file-safety helpers against the plain system calls they are built on, measured in
// one run: the atomic JSON write against open + write + fsync + rename, and the theme listing
// against a plain recursive walk of the same tree. The ratios are printed as counters.
#include "studio-core/files.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace files = studio_core::files;
namespace fs = std::filesystem;
using studio_core::Json;

namespace {

fs::path scratch() {
    static const fs::path path = [] {
        std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return fs::path(pattern);
    }();
    return path;
}

// About 4 KiB once stored in the pretty layout.
const Json& document() {
    static const Json doc = [] {
        Json value = Json::object();
        for (int i = 0; value.dump(2).size() < 4096 - 48; ++i) {
            value["setting_" + std::to_string(i)] = "value of the setting number " + std::to_string(i);
        }
        return value;
    }();
    return doc;
}

void write_all(int fd, const std::string& bytes) {
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
}

struct Variant {
    std::string name;
    std::function<void()> run;
};

// Runs every variant once per iteration, in an order that rotates, and keeps each one's total
// time. Device flush times drift a lot during a run; pairing makes every variant see the same
// drift, so the ratios hold where separate runs would not. `ratios` names pairs of variants
// (measured, baseline) whose ratio of total times becomes a counter.
void paired(benchmark::State& state, const std::vector<Variant>& variants,
            const std::vector<std::pair<std::size_t, std::size_t>>& ratios) {
    std::vector<double> total(variants.size(), 0.0);
    std::size_t round = 0;
    for (auto _ : state) {
        for (std::size_t k = 0; k < variants.size(); ++k) {
            std::size_t i = (round + k) % variants.size();
            auto start = std::chrono::steady_clock::now();
            variants[i].run();
            total[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        ++round;
    }
    auto iterations = static_cast<double>(state.iterations());
    for (std::size_t i = 0; i < variants.size(); ++i) {
        state.counters[variants[i].name + "_us"] = total[i] / iterations * 1e6;
    }
    for (auto [measured, baseline] : ratios) {
        state.counters[variants[measured].name + "/" + variants[baseline].name] =
            total[measured] / total[baseline];
    }
}

// open + write + fsync + rename of the same serialised document; `folder_sync` adds the flush
// of the folder after the rename that makes the rename itself durable.
void plain_write(const fs::path& folder, bool folder_sync) {
    fs::path temp = folder / "doc.json.tmp", target = folder / "doc.json";
    std::string bytes = studio_core::dump_pretty(document());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    write_all(fd, bytes);
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) std::abort();
    if (folder_sync) {
        int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::fsync(dir);
        ::close(dir);
    }
}

void BM_AtomicJsonWrite(benchmark::State& state) {
    fs::path atomic = scratch() / "atomic", plain = scratch() / "plain";
    fs::path synced = scratch() / "plain-synced";
    for (const fs::path& folder : {atomic, plain, synced}) fs::create_directories(folder);
    paired(state,
           {{"json_write", [&] { if (!files::json_write(atomic / "doc.json", document()).ok()) std::abort(); }},
            {"plain", [&] { plain_write(plain, false); }},
            {"plain_folder_sync", [&] { plain_write(synced, true); }}},
           {{0, 1}, {0, 2}, {2, 1}});
    state.counters["bytes"] = static_cast<double>(fs::file_size(atomic / "doc.json"));
}

// 100 folders of 100 files: a theme at the listing's limit.
const fs::path& theme() {
    static const fs::path root = [] {
        fs::path path = scratch() / "theme";
        for (int folder = 0; folder < 100; ++folder) {
            fs::path sub = path / ("folder-" + std::to_string(folder));
            fs::create_directories(sub);
            for (int file = 0; file < 100; ++file) {
                std::ofstream(sub / ("file-" + std::to_string(file) + ".jinja")) << "x";
            }
        }
        return path;
    }();
    return root;
}

// The baseline walks the same tree with std::filesystem: every regular file's relative path,
// sorted, without any check.
void BM_ThemeListing(benchmark::State& state) {
    const fs::path& root = theme();
    paired(state,
           {{"files", [&] {
                 auto listing = files::files(root);
                 if (!listing.ok() || listing->size() != 10000) std::abort();
                 benchmark::DoNotOptimize(listing);
             }},
            {"plain_walk", [&] {
                 std::vector<std::string> found;
                 std::size_t prefix = root.native().size() + 1;
                 for (const auto& entry : fs::recursive_directory_iterator(root)) {
                     if (entry.is_regular_file()) found.push_back(entry.path().native().substr(prefix));
                 }
                 std::sort(found.begin(), found.end());
                 if (found.size() != 10000) std::abort();
                 benchmark::DoNotOptimize(found);
             }}},
           {{0, 1}});
}

BENCHMARK(BM_AtomicJsonWrite)->Unit(benchmark::kMillisecond)->MinTime(10.0);
// Wall time: the listing checks files on several threads.
BENCHMARK(BM_ThemeListing)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    benchmark::Shutdown();
    return 0;
}
