#include "studio-core/quality_reports.hpp"

#include "fakes/quality_memory.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace studio_core::quality_reports;
using studio_core::dump_compact;
using studio_core::Json;
using studio_core::parse_json;

namespace {


BuildInfo build() { return BuildInfo::create("1.0.8", BuildChannel::beta, "x86_64-unknown-linux-gnu"); }

// A reporter on an in-memory transport with a clock the test moves by hand.
struct Fixture : quality_test::MemoryReporter {
    Fixture() : MemoryReporter(build()) {}
    std::uint64_t sent() const { return sent_count(); }
};

EventInput failure(std::string step = "io-disk-full") { return quality_test::save_failure(step); }

Json json(const char* text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Json();
}

}  // namespace

TEST(QualityReports, WithoutAUsableDsnTheReporterIsDisabled) {
    auto transport = std::make_shared<studio_core::sentry::MemoryTransport>();
    const std::optional<std::string_view> dsns[] = {
        std::nullopt, "", "   \n", "not a dsn", "https://ingest.invalid/42", "https://key@ingest.invalid/",
        "https://key@ingest.invalid/abc", "http://key@ingest.example.com/42", "ftp://key@127.0.0.1/42"};
    for (const auto& dsn : dsns) {
        QualityReports reports = QualityReports::start_with(dsn, build(), transport);
        EXPECT_FALSE(reports.record(failure())) << dsn.value_or("(none)");
        EXPECT_EQ(dump_compact(reports.stats()),
                  R"({"automatic":true,"usageAnalytics":false,"configured":false,"service":"sentry","sent":0})");
    }
    EXPECT_TRUE(transport->envelopes().empty());
    EXPECT_EQ(dump_compact(QualityReports::disabled().stats()),
              R"({"automatic":true,"usageAnalytics":false,"configured":false,"service":"sentry","sent":0})");
}

TEST(QualityReports, RecordBuildsTheScrubbedEvent) {
    Fixture f;
    EventInput event = failure().with_app_code("AUTH-E14");
    event.component = Component::kiv;
    event.operation = Operation::store_connect;
    event.code = Code::kiv_api_failure;
    event.command = "kiv_signin";
    event.fields = std::vector<std::string>{"store.id", "token"};
    event.provider = Provider::codex;
    ASSERT_TRUE(f.reports.record(event));
    ASSERT_EQ(f.events().size(), 1u);
    Json sent = f.events()[0];
    EXPECT_EQ(sent["level"], "error");
    EXPECT_EQ(sent["message"], "KIV_API_FAILURE AUTH-E14 io-disk-full kiv_signin: store.id, token");
    EXPECT_EQ(sent["fingerprint"], (Json::array({"kiv", "store-connect", "KIV_API_FAILURE", "AUTH-E14", "kiv_signin"})));
    EXPECT_EQ(dump_compact(sent["contexts"]),
              R"({"quality":{"appCode":"AUTH-E14","code":"KIV_API_FAILURE","command":"kiv_signin",)"
              R"("fields":["store.id","token"],"outcome":"failed","provider":"codex","step":"io-disk-full"}})");
    EXPECT_EQ(sent["tags"]["component"], "kiv");
    EXPECT_EQ(sent["tags"]["operation"], "store-connect");
    EXPECT_EQ(sent["tags"]["channel"], "beta");
    EXPECT_EQ(sent["release"], "1.0.8");
    EXPECT_EQ(sent["environment"], "beta");
    EXPECT_EQ(sent["event_id"].get<std::string>().size(), 32u);
    EXPECT_FALSE(sent.contains("server_name"));
    EXPECT_EQ(f.sent(), 1u);
}

TEST(QualityReports, LevelFingerprintDefaultsAndInvalidInput) {
    Fixture f;
    struct Case {
        Outcome outcome;
        const char* level;
    };
    for (Case c : {Case{Outcome::recovered, "warning"}, Case{Outcome::failed, "error"},
                   Case{Outcome::crashed, "error"}, Case{Outcome::unclean_exit, "error"}}) {
        EventInput event = failure("s" + std::to_string(static_cast<int>(c.outcome)));
        event.outcome = c.outcome;
        ASSERT_TRUE(f.reports.record(event));
        EXPECT_EQ(f.events().back()["level"], c.level);
        EXPECT_EQ(f.events().back()["fingerprint"][3], "-");
        EXPECT_EQ(f.events().back()["fingerprint"][4], "-");
    }
    EventInput invalid = failure();
    invalid.command = "dictate_pcm";
    EXPECT_FALSE(f.reports.record(invalid));
    EXPECT_EQ(f.sent(), 4u);
}

TEST(QualityReports, RepeatsAreSentOncePerWindow) {
    Fixture f;
    EXPECT_TRUE(f.reports.record(failure()));
    f.advance(std::chrono::seconds(299));
    EXPECT_TRUE(f.reports.record(failure()));  // suppressed: true, not counted
    EXPECT_EQ(f.sent(), 1u);
    f.advance(std::chrono::seconds(1));  // 300 seconds after the first
    EXPECT_TRUE(f.reports.record(failure()));
    EXPECT_EQ(f.sent(), 2u);

    // A different step makes a different message but the same fingerprint.
    EXPECT_TRUE(f.reports.record(failure("io-permission")));
    EXPECT_EQ(f.sent(), 3u);
    auto events = f.events();
    EXPECT_EQ(events[1]["fingerprint"], events[2]["fingerprint"]);
    EXPECT_NE(events[1]["message"], events[2]["message"]);
}

TEST(QualityReports, OnlyTheNewest256KeysAreRemembered) {
    Fixture f;
    for (int i = 0; i < 257; ++i) ASSERT_TRUE(f.reports.record(failure("step-" + std::to_string(i))));
    EXPECT_EQ(f.sent(), 257u);
    EXPECT_TRUE(f.reports.record(failure("step-256")));
    EXPECT_EQ(f.sent(), 257u);
    EXPECT_TRUE(f.reports.record(failure("step-0")));  // pushed out by the 257th
    EXPECT_EQ(f.sent(), 258u);
}

TEST(QualityReports, PauseDropsAndResumeForgets) {
    Fixture f;
    ASSERT_TRUE(f.reports.record(failure()));
    f.reports.pause();
    EXPECT_FALSE(f.reports.record(failure("other")));
    EXPECT_TRUE(f.reports.paused());
    f.reports.resume();
    EXPECT_FALSE(f.reports.paused());
    EXPECT_TRUE(f.reports.record(failure()));        // forgotten by the resume: sent again
    EXPECT_TRUE(f.reports.record(failure("other")));  // the paused record left no key
    EXPECT_EQ(f.sent(), 3u);
    f.reports.flush(std::chrono::milliseconds(10));
}

TEST(QualityReports, FrontendReports) {
    const std::string frame = R"({"filename":"app://x/a.js","function":"render","lineno":3,"colno":4,"inApp":true})";
    auto report = [](const std::string& exceptions, const char* operation = "ui-render") {
        return R"({"component":"ui","operation":")" + std::string(operation) +
               R"(","event":{"exceptions":)" + exceptions + "}}";
    };
    auto exceptions = [](int n, const std::string& one) {
        std::string list = "[";
        for (int i = 0; i < n; ++i) list += (i ? "," : "") + one;
        return list + "]";
    };
    auto frames = [&](int n) { return exceptions(n, frame); };
    const std::string type128(128, 'T');
    const std::string arabic128 = [] { std::string s; for (int i = 0; i < 128; ++i) s += "ب"; return s; }();
    struct Case {
        std::string report;
        bool accepted;
    };
    const Case cases[] = {
        {report(R"([{"type":"TypeError","value":"x is undefined"}])"), true},
        {report(R"([{"type":""}])"), true},
        {report(R"([{"type":"E"}])", "ui-uncaught"), true},
        {R"({"component":"native","operation":"ui-render","event":{"exceptions":[{"type":""}]}})", false},
        {report(R"([{"type":""}])", "UI-render"), false},
        {report(R"([{"type":""}])", "startup"), false},
        {report("[]"), false},
        {report(exceptions(4, R"({"type":"E"})")), true},
        {report(exceptions(5, R"({"type":"E"})")), false},
        {report(R"([{"type":")" + type128 + R"("}])"), true},
        {report(R"([{"type":")" + type128 + R"(T"}])"), false},
        {report(R"([{"type":")" + arabic128 + R"("}])"), true},
        {report(R"([{"type":")" + arabic128 + R"(ب"}])"), false},
        {report(R"([{"type":"E","value":")" + std::string(2049, 'v') + R"("}])"), false},
        {report(R"([{"type":"E","mechanism":{"type":"onerror","handled":false}}])"), true},
        {report(R"([{"type":"E","mechanism":{"type":"window.onerror"}}])"), true},
        {report(R"([{"type":"E","mechanism":{"type":"onError"}}])"), false},
        {report(R"([{"type":"E","mechanism":{"type":"unhandled-rejection"}}])"), false},
        {report(R"([{"type":"E","mechanism":{"type":""}}])"), false},
        {report(R"([{"type":"E","mechanism":{"type":"a)" + std::string(64, 'b') + R"("}}])"), false},
        {report(R"([{"type":"E","frames":)" + frames(64) + "}]"), true},
        {report(R"([{"type":"E","frames":)" + frames(65) + "}]"), false},
        {report(R"([{"type":"E","frames":null}])"), false},
        {report(R"([{"type":"E","frames":[{"line":3}]}])"), false},
        {report(R"([{"type":"E","frames":[{"lineno":-1}]}])"), false},
        {report(R"([{"type":"E","frames":[{"lineno":12.5}]}])"), false},
        {report(R"([{"type":"E","frames":[{"lineno":null}]}])"), true},
        {report(R"([{"type":"E","frames":[{"function":")" + std::string(513, 'f') + R"("}]}])"), false},
        {R"({"component":"ui","operation":"ui-render","code":"X","event":{"exceptions":[{"type":""}]}})", false},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","command":"chat_attach","fields":["data"]})", true},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","command":"chat_attach","fields":["data"],"step":"x"})", false},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","command":"chat_attach","fields":["data"],"appCode":"X"})", false},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","command":"chat_attach","fields":["data"],"provider":"codex"})", false},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","command":"chat_attach","fields":["data"],"outcome":"recovered"})", false},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","command":"chat_attach"})", false},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","command":"dictate_pcm","fields":["data"]})", false},
        {R"({"component":"native","operation":"startup","code":"UNCLEAN_EXIT"})", false},
        {R"("text")", false},
        {"3", false},
        {"true", false},
        {"null", false},
    };
    for (const Case& c : cases) {
        Fixture f;
        studio_core::Result<bool> result = f.reports.record_frontend(json(c.report.c_str()));
        if (c.accepted) {
            EXPECT_TRUE(result.ok() && *result) << c.report;
        } else {
            ASSERT_FALSE(result.ok()) << c.report;
            EXPECT_EQ(result.error(), QUALITY_EVENT_INVALID);
            EXPECT_EQ(f.sent(), 0u);
        }
    }
}

TEST(QualityReports, FrontendErrorEventAndItsRepeat) {
    Fixture f;
    Json report = json(R"({"component":"ui","operation":"ui-uncaught","event":{"exceptions":[
        {"type":"TypeError","value":"x at /home/jane/a.js","mechanism":{"type":"onerror","handled":false},
         "frames":[{"filename":"app://x/assets/index.js?v=1","function":"render","lineno":3,"colno":4,"inApp":true},
                   {"lineno":null}]},
        {"type":"Error"}]}})");
    ASSERT_TRUE(*f.reports.record_frontend(report));
    ASSERT_TRUE(*f.reports.record_frontend(report));
    EXPECT_EQ(f.sent(), 1u);
    Json sent = f.events().at(0);
    EXPECT_EQ(sent["platform"], "javascript");
    EXPECT_EQ(sent["level"], "error");
    EXPECT_FALSE(sent.contains("message"));
    EXPECT_EQ(sent["tags"]["operation"], "ui-uncaught");
    EXPECT_EQ(dump_compact(sent["exception"]),
              R"({"values":[{"type":"TypeError","value":"x at a.js","mechanism":{"type":"onerror","handled":false},)"
              R"("stacktrace":{"frames":[{"filename":"index.js","function":"render","lineno":3,"colno":4,"in_app":true},{}]}},)"
              R"({"type":"Error"}]})");
    f.reports.pause();
    EXPECT_FALSE(*f.reports.record_frontend(report));
    EXPECT_FALSE(*QualityReports::disabled().record_frontend(report));
}
