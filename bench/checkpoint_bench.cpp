// A checkpoint of a generated 2,000-file theme right after one file changed, against
// `git add -A && git commit` on a copy of the same tree, both in this run. Prints the ratio of
// the two mean times (target: at most 1.0).
#include "studio-core/checkpoints.hpp"
#include "studio-core/files.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace fs = std::filesystem;
namespace files = studio_core::files;

namespace {

constexpr int FOLDERS = 40;
constexpr int FILES_PER_FOLDER = 50;

struct Trees {
    fs::path root;
    fs::path project;  // holds "theme"
    fs::path copy;     // a git work tree with the same files

    Trees() {
        char pattern[] = "/tmp/velmora-bench-XXXXXX";
        root = ::mkdtemp(pattern);
        project = root / "project";
        copy = root / "copy";
        std::mt19937 random(7);
        for (int d = 0; d < FOLDERS; ++d) {
            for (int f = 0; f < FILES_PER_FOLDER; ++f) {
                std::string text;
                std::size_t size = 1500 + random() % 9000;
                while (text.size() < size) text += "{% block b" + std::to_string(random()) + " %}<div></div>\n";
                std::string rel = "sections/d" + std::to_string(d) + "/f" + std::to_string(f) + ".jinja";
                for (const fs::path& base : {project / "theme", copy}) {
                    fs::create_directories((base / rel).parent_path());
                    if (!files::write(base / rel, text).ok()) std::abort();
                }
            }
        }
        run("git init -q . && git add -A && " + commit());
        // The theme's files are older than the moment they are checkpointed, as in a project.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        if (!files::checkpoint_with(project, "Project created", std::nullopt, std::nullopt).ok()) std::abort();
    }
    ~Trees() { fs::remove_all(root); }

    static std::string commit() {
        return "git -c user.name=bench -c user.email=bench@example.invalid commit -q -m change";
    }
    void run(const std::string& command) const {
        std::string line = "cd '" + copy.string() + "' && env -i PATH=/usr/bin:/bin HOME='" +
                           root.string() + "' sh -c '" + command + "' >/dev/null 2>&1";
        if (std::system(line.c_str()) != 0) std::abort();
    }
    // The same one-file change in both trees.
    void change(int round) const {
        std::string rel = "sections/d" + std::to_string(round % FOLDERS) + "/f0.jinja";
        std::string text = "<section>round " + std::to_string(round) + "</section>\n";
        if (!files::write(project / "theme" / rel, text).ok() || !files::write(copy / rel, text).ok()) {
            std::abort();
        }
    }
};

Trees& trees() {
    static Trees shared;
    return shared;
}

int round_number = 0;

void BM_Checkpoint(benchmark::State& state) {
    Trees& t = trees();
    for (auto _ : state) {
        state.PauseTiming();
        t.change(++round_number);
        state.ResumeTiming();
        auto record = files::checkpoint_with(t.project, "Approved edit", std::nullopt, std::nullopt);
        if (!record.ok()) state.SkipWithError(record.error().c_str());
    }
}

void BM_GitAddCommit(benchmark::State& state) {
    Trees& t = trees();
    for (auto _ : state) {
        state.PauseTiming();
        t.change(++round_number);
        state.ResumeTiming();
        t.run("git add -A && " + Trees::commit());
    }
}

BENCHMARK(BM_GitAddCommit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);
BENCHMARK(BM_Checkpoint)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);

// Keeps the mean real time of each run so that the ratio can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ours = reporter.times.find("BM_Checkpoint/iterations:60/real_time");
    auto git = reporter.times.find("BM_GitAddCommit/iterations:60/real_time");
    if (ours != reporter.times.end() && git != reporter.times.end() && git->second > 0) {
        std::printf("checkpoint / git add+commit = %.2f\n", ours->second / git->second);
    }
    benchmark::Shutdown();
    return 0;
}
