#include "studio-core/quality_reports.hpp"
#include "studio-core/sentry_client.hpp"

#include "fakes/quality_ingest.hpp"

#include <gtest/gtest.h>

using namespace studio_core::sentry;
using studio_core::Json;

TEST(SentryDsn, Parse) {
    struct Case {
        const char* text;
        const char* url;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://abc123@o1.ingest.example.com/42", "https://o1.ingest.example.com/api/42/envelope/"},
        {"https://abc123:legacy@host.example.com:8443/sub/path/7", "https://host.example.com:8443/sub/path/api/7/envelope/"},
        {"http://abc123@127.0.0.1:9000/1", "http://127.0.0.1:9000/api/1/envelope/"},
        {"http://abc123@localhost/1", "http://localhost/api/1/envelope/"},
        {"http://abc123@[::1]:9/1", "http://[::1]:9/api/1/envelope/"},
        {"http://abc123@example.com/1", nullptr},
        {"ftp://abc123@127.0.0.1/1", nullptr},
        {"https://host.example.com/42", nullptr},
        {"https://@host.example.com/42", nullptr},
        {"https://a-b@host.example.com/42", nullptr},
        {"https://abc@host.example.com/", nullptr},
        {"https://abc@host.example.com/x", nullptr},
        {"https://abc@host.example.com/42?x=1", nullptr},
        {"https://abc@host.example.com:99999/42", nullptr},
        {"https://abc@host.example.com//42", nullptr},
        {"https://abc@/42", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        auto dsn = Dsn::parse(c.text);
        if (!c.url) {
            EXPECT_FALSE(dsn) << c.text;
            continue;
        }
        ASSERT_TRUE(dsn) << c.text;
        EXPECT_EQ(dsn->envelope_url(), c.url) << c.text;
        EXPECT_EQ(dsn->public_key, "abc123");
    }
    EXPECT_EQ(Dsn::parse("https://abc@h.example.com/1")->auth_header("1.0.8"),
              "X-Sentry-Auth: Sentry sentry_version=7, sentry_key=abc, sentry_client=velmora.native/1.0.8");
}

TEST(SentryClient, EnvelopeCarriesTheCompletedEventAfterTheHook) {
    auto transport = std::make_shared<MemoryTransport>();
    Options options;
    options.dsn = Dsn::parse("https://abc@h.example.com/1");
    options.release = "1.0.8";
    options.environment = "stable";
    options.in_app_include = {"studio_core"};
    options.transport = transport;
    options.before_send = [](Json event) {
        event["hooked"] = true;
        return event;
    };
    Client client(options);
    ASSERT_TRUE(client.enabled());
    auto id = client.capture_event(Json{{"message", "m"}});
    ASSERT_TRUE(id);

    auto envelopes = transport->envelopes();
    ASSERT_EQ(envelopes.size(), 1u);
    std::string header = envelopes[0].substr(0, envelopes[0].find('\n'));
    EXPECT_EQ(studio_core::parse_json(header)->at("event_id"), *id);
    Json event = *envelope_event(envelopes[0]);
    EXPECT_EQ(event["event_id"], *id);
    EXPECT_EQ(event["hooked"], true);
    EXPECT_EQ(event["level"], "error");
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["release"], "1.0.8");
    EXPECT_EQ(event["environment"], "stable");
    EXPECT_EQ(event["sdk"]["name"], SDK_NAME);
    // No stack trace of its own: the capturing thread's is attached.
    const Json& thread = event["threads"]["values"][0];
    EXPECT_EQ(thread["current"], true);
    EXPECT_FALSE(thread["stacktrace"]["frames"].empty());
    EXPECT_FALSE(event["debug_meta"]["images"].empty());
    EXPECT_EQ(event["debug_meta"]["images"][0]["type"], "elf");

    // An event with its own stack trace gets no thread; frames of our modules are marked.
    client.capture_event(Json::parse(R"({"exception": {"values": [{"stacktrace": {"frames": [
        {"function": "studio_core::files::write"}, {"function": "std::terminate"},
        {"function": "studio_core::x", "in_app": false}]}}]}})"));
    Json second = *envelope_event(transport->envelopes().back());
    EXPECT_FALSE(second.contains("threads"));
    EXPECT_EQ(studio_core::dump_compact(second["exception"]["values"][0]["stacktrace"]["frames"]),
              R"([{"function":"studio_core::files::write","in_app":true},{"function":"std::terminate"},)"
              R"({"function":"studio_core::x","in_app":false}])");

    Client without(Options{});
    EXPECT_FALSE(without.enabled());
    EXPECT_FALSE(without.capture_event(Json::object()));
}

TEST(SentryTransport, PostsScrubbedReportsToTheIngest) {
    quality_test::Ingest ingest;
    ASSERT_GT(ingest.port(), 0);
    auto reports = studio_core::quality_reports::QualityReports::start(
        "  " + ingest.dsn() + "\n", studio_core::quality_reports::this_build());
    ASSERT_TRUE(reports.stats()["configured"].get<bool>());
    studio_core::quality_reports::EventInput event;
    event.component = studio_core::quality_reports::Component::native;
    event.operation = studio_core::quality_reports::Operation::startup;
    event.code = studio_core::quality_reports::Code::unclean_exit;
    ASSERT_TRUE(reports.record(event));
    reports.flush(std::chrono::seconds(10));

    auto requests = ingest.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].starts_with(
        "auth Sentry sentry_version=7, sentry_key=0123456789abcdef, sentry_client=velmora.native/1.0.8\n"));
    auto sent = envelope_event(requests[0].substr(requests[0].find('\n') + 1));
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["message"], "UNCLEAN_EXIT");
    EXPECT_EQ((*sent)["tags"]["platform"], "linux");
    // Loaded images leave with their bare names only.
    for (const Json& image : (*sent)["debug_meta"]["images"]) {
        EXPECT_EQ(image["code_file"].get<std::string>().find('/'), std::string::npos) << image.dump();
    }
}

TEST(SentryTransport, TooManyRequestsSilencesSending) {
    quality_test::Ingest ingest(429);
    ASSERT_GT(ingest.port(), 0);
    auto dsn = Dsn::parse(ingest.dsn());
    ASSERT_TRUE(dsn);
    auto transport = http_transport(*dsn, "1.0.8");
    EXPECT_TRUE(transport->send("{}\n{\"type\":\"event\",\"length\":2}\n{}\n"));
    EXPECT_TRUE(transport->flush(std::chrono::seconds(10)));
    EXPECT_TRUE(transport->send("{}\n{\"type\":\"event\",\"length\":2}\n{}\n"));
    EXPECT_TRUE(transport->flush(std::chrono::seconds(10)));
    EXPECT_EQ(ingest.requests().size(), 1u);  // the second waited out the service's pause
}
