// Cost of making one crash report safe to send: reading the web interface's error report,
// building its crash-report event and scrubbing it, against a plain JSON dump of the same
// event, measured in one run. Each event holds about 4,096 characters: 16 stack frames and an
// exception message. "every_rule": the message mixes English, Arabic, paths, addresses, links,
// numbers and credentials, so every rule has work to do. "plain_message": an ordinary English
// error message with a path, a host and a number. The ratio is the counter "scrub/dump".
#include "studio-core/quality_reports.hpp"
#include "studio-core/quality_scrub.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace quality = studio_core::quality_reports;
using studio_core::Json;

namespace {

enum class Content { every_rule, plain_message };

std::string sentence(Content content, int i) {
    static const char* const plain[] = {
        "failed to render section ", "hero-banner at line ", " of the template ",
        "sections/hero.liquid ", "while loading products from api.kiv.store ", "after ",
        " retries; the section was skipped and the page rendered without it. ",
    };
    if (content == Content::plain_message) return std::string(plain[i % 7]) + std::to_string(i);
    static const char* const parts[] = {
        "تعذّر تحميل القسم ",
        "failed to render section ",
        "/home/merchant/stores/theme/sections/hero-",
        ".liquid at line ",
        " for jane.doe@example.com via https://shop.example.com/admin/themes?id=",
        " token=abc",
        " Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl",
        " order 1234567 \"make the banner blue\" ",
    };
    return std::string(parts[i % 8]) + std::to_string(i);
}

// The report whose event dumps to about 4,096 characters.
Json make_report(Content content) {
    {
        Json frames = Json::array();
        for (int i = 0; i < 16; ++i) {
            frames.push_back({{"filename", "app://localhost/assets/chunk-" + std::to_string(i) + ".js?v=7"},
                              {"function", "renderSection" + std::to_string(i)},
                              {"lineno", 100 + i},
                              {"colno", 7},
                              {"inApp", true}});
        }
        Json exception = {{"type", "TypeError"}, {"value", ""}, {"mechanism", {{"type", "onerror"}, {"handled", false}}},
                          {"frames", frames}};
        Json value = {{"component", "ui"}, {"operation", "ui-render"},
                      {"event", {{"exceptions", Json::array({exception})}}}};
        std::string text;
        for (int i = 0;; ++i) {
            std::string next = text + sentence(content, i) + " ";
            value["event"]["exceptions"][0]["value"] = next;
            auto event = quality::UiErrorReport::read(value);
            if (!event || studio_core::dump_compact(*std::move(*event).into_event()).size() > 4096) break;
            text = next;
        }
        value["event"]["exceptions"][0]["value"] = text;
        return value;
    }
}

Json event_of_report(const Json& report) {
    auto read = quality::UiErrorReport::read(report);
    if (!read) std::abort();
    auto event = std::move(*read).into_event();
    if (!event) std::abort();
    return std::move(*event);
}

void BM_BuildAndScrubAgainstDump(benchmark::State& state, Content content) {
    const quality::BuildInfo build = quality::this_build();
    const Json report = make_report(content);
    const Json plain = event_of_report(report);
    quality::scrub_event(plain, build);  // every pattern compiles here, once, outside the timing
    double scrub = 0, dump = 0;
    std::size_t round = 0;
    for (auto _ : state) {
        // Alternate which goes first, so both see the same cache and clock drift.
        for (int k = 0; k < 2; ++k) {
            auto start = std::chrono::steady_clock::now();
            if ((round + k) % 2 == 0) {
                benchmark::DoNotOptimize(quality::scrub_event(event_of_report(report), build));
                scrub += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            } else {
                benchmark::DoNotOptimize(studio_core::dump_compact(plain));
                dump += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            }
        }
        ++round;
    }
    auto iterations = static_cast<double>(state.iterations());
    state.counters["event_chars"] = static_cast<double>(studio_core::dump_compact(plain).size());
    state.counters["scrub_us"] = scrub / iterations * 1e6;
    state.counters["dump_us"] = dump / iterations * 1e6;
    state.counters["scrub/dump"] = scrub / dump;
}

BENCHMARK_CAPTURE(BM_BuildAndScrubAgainstDump, every_rule, Content::every_rule)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);
BENCHMARK_CAPTURE(BM_BuildAndScrubAgainstDump, plain_message, Content::plain_message)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
