#include "studio-core/files.hpp"
#include "studio-core/quality_scrub.hpp"

#include <gtest/gtest.h>

using namespace studio_core::quality_reports;
using studio_core::Json;
using studio_core::parse_json;

namespace {

BuildInfo build() { return BuildInfo::create("1.0.8", BuildChannel::stable, "x86_64-unknown-linux-gnu"); }

Json scrubbed(const char* json) {
    auto event = parse_json(json);
    EXPECT_TRUE(event) << json;
    return scrub_event(event ? *event : Json::object(), build());
}

}  // namespace

TEST(QualityScrub, Messages) {
    struct Case {
        std::string text;
        std::string scrubbed;
    };
    const Case cases[] = {
        {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz012345",
         "Authorization: [redacted] [redacted]"},
        {R"(login failed password="hunter2 and more")", "login failed password=[redacted]"},
        {"retry with token=abc123&x=1", "retry with token=[redacted]&x=1"},
        {"failed to open /home/merchant/stores/theme/layout.liquid",
         "failed to open layout.liquid"},
        {"cannot read /home/merchant/stores/theme", "cannot read [path]"},
        {"read/write and 2024/01/05", "[path] and [path]"},
        {"C:\\Users\\merchant\\theme\\main.js: bad", "main.js: bad"},
        {std::string(studio_core::files::FILE_FAILURE),
         "[text]. / File operation failed; check storage and permissions."},
        {"فشل فتح /home/مستخدم/ملف.txt", "[text] [path]"},
        {"code 1234 and 12345 and +966501234567", "code 1234 and [n] and [n]"},
        {"run abcdefghijklmnopqrstuvwxyz stays", "run abcdefghijklmnopqrstuvwxyz stays"},
        {"run abcdefghijklmnopqrstuvwxy1 goes", "run [token] goes"},
        {"digits 123456789012345678901234", "digits [n]"},
        {R"(unknown command "project_open")", R"(unknown command "project_open")"},
        {R"(the merchant said "make it blue")", R"(the merchant said "[text]")"},
        {"user jane.doe@example.com failed", "user [email] failed"},
        {"contact jane@www.example.com", "contact [email]"},
        {"see https://shop.example.com/admin?x=1 now", "see [url] now"},
        {"see www.example.org", "see [url]"},
        {"id 123e4567-e89b-12d3-a456-426614174000 missing", "id [id] missing"},
        {"host api.kiv.store is down", "host [host] is down"},
        {"key ghp_abcdefghijklmnopqrstuvwxyz0123 leaked", "key [secret] leaked"},
        {"key sk-proj-abcdefghijklmnop1234", "key [secret]"},
        {"aws AKIAABCDEFGHIJKLMNOP", "aws [secret]"},
        {"x -----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nabc", "x [secret]"},
        {"a -----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY----- b", "a [secret] b"},
        {"  padded\tand\nbroken  ", "padded and broken"},
        // Word boundaries, white space and case are Unicode's.
        {"بtoken=abc", "[text]token=abc"},
        {"،token=abc", "[text]token=[redacted]"},
        {"Bearer\u00A0abcdefghijkl", "Bearer [redacted]"},
        {"baſic abcdefghij", "ba[text]ic [redacted]"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(scrub_message(c.text), c.scrubbed) << c.text;
}

TEST(QualityScrub, MessagesAreBounded) {
    std::string words;
    while (words.size() < 10000) words += "word ";
    EXPECT_LE(scrub_message(words).size(), MESSAGE_RESULT_LIMIT);
    EXPECT_EQ(scrub_location(std::string(600, 'a')), std::string(512, 'a'));
}

// A long message's credential rules run over its beginning first; wherever a credential
// stands across the end of that beginning, the result is the one of the whole text.
TEST(QualityScrub, LongMessagesReadAlikeFromTheirBeginning) {
    const std::string secrets[] = {
        "Bearer abcdefghijklmnopqrstuvwxyz0123",
        "Bearer          abcdefghijklmnop",
        R"(password="hunter2 with spaces and more words")",
        "token='single quoted value here'",
        "api_key = abcdef;",
        "-----BEGIN RSA PRIVATE KEY-----\nMIIE abc def\n-----END RSA PRIVATE KEY----- after",
        "-----BEGIN PRIVATE KEY-----\nMIIE abc def ghi",
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl",
        "ghp_abcdefghijklmnopqrstuvwxyz0123 sk-abcdefghijklmnopqr",
        // Credentials that shrink the beginning's result below the location clip.
        [] {
            std::string many;
            for (int i = 0; i < 40; ++i) many += "ghp_abcdefghijklmnopqrstuvwxyz" + std::to_string(1000 + i) + " ";
            return many;
        }(),
    };
    const std::string pads[] = {"word and more ", "كلمة أخرى ", "word\u00A0spaced "};
    std::string tail;
    while (tail.size() < 1200) tail += " then the rest of the message at /home/merchant/x.liquid";
    for (const std::string& pad_word : pads) {
        std::string pad;
        while (pad.size() < 2 * detail::MESSAGE_BEGINNING) pad += pad_word;
        // Near the location clip a credential across the beginning's end shows in the result.
        for (std::size_t beginning : {LOCATION_LIMIT + 8, LOCATION_LIMIT + 40, detail::MESSAGE_BEGINNING}) {
            for (std::size_t start = beginning - 100; start < beginning + 20; ++start) {
                for (const std::string& secret : secrets) {
                    std::string message = bounded(pad, start) + secret + tail;
                    ASSERT_EQ(detail::scrub_message(message, beginning), detail::scrub_message(message, MESSAGE_LIMIT))
                        << "beginning " << beginning << ", secret at " << start << ": " << secret;
                }
            }
        }
    }
}

TEST(QualityScrub, Locations) {
    struct Case {
        std::string text;
        std::string scrubbed;
    };
    const Case cases[] = {
        {"studio_core::Studio::invoke(std::basic_string_view<char>)",
         "studio_core::Studio::invoke(std::basic_string_view<char>)"},
        {"/usr/lib/x86_64-linux-gnu/libcurl.so.4", "libcurl.so.4"},
        {"~/notes", "[path]"},
        {"مرحبا world", "[text] world"},
        {"app://localhost/assets/index.js", "[url]"},
        {"mail jane@example.com", "mail [email]"},
        // Location texts keep numbers and long runs; only messages reduce those.
        {"line 123456", "line 123456"},
        // Credentials are not a location's to carry either.
        {"render eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl", "render [secret]"},
        {"handler password=hunter22", "handler password=[redacted]"},
    };
    for (const Case& c : cases) EXPECT_EQ(scrub_location(c.text), c.scrubbed) << c.text;
}

TEST(QualityScrub, FileNames) {
    struct Case {
        std::string path;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"/home/merchant/theme/layout.liquid", "layout.liquid"},
        {"C:\\x\\y.js", "y.js"},
        {"/home/merchant/theme/", "theme"},
        {"///", std::nullopt},
        {"?query", std::nullopt},
        {"", std::nullopt},
        {"/a/b/c.txt?q=1#top", "c.txt"},
        {"  spaced.txt  ", "spaced.txt"},
        {"/a/ملف.txt", "[file]"},
        {std::string(128, 'a'), std::string(128, 'a')},
        {std::string(129, 'a'), "[file]"},
        {"/inbox/jane.doe@example.com.eml", "[file]"},
        {"/tmp/ghp_abcdefghijklmnopqrstuvwxyz0123.json", "[file]"},
        {"/tmp/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl", "[file]"},
    };
    for (const Case& c : cases) EXPECT_EQ(file_name_only(c.path), c.name) << c.path;
}

TEST(QualityScrub, Bounded) {
    EXPECT_EQ(bounded("a\tb\r\nc\x7f" "d\u0085e", 100), "a b  c d e");
    EXPECT_EQ(bounded("ابت", 2), "اب");
    EXPECT_EQ(bounded("\xff" "a", 5), "\uFFFD" "a");
}

TEST(QualityScrub, EventLosesPersonalFieldsAndCarriesTheBuild) {
    Json event = scrubbed(R"({
        "event_id": "0123456789abcdef0123456789abcdef", "level": "error", "platform": "native",
        "user": {"email": "jane@example.com"}, "request": {"url": "https://x.com"},
        "server_name": "janes-laptop", "transaction": "t", "logger": "l", "template": {},
        "breadcrumbs": {"values": [{"message": "m"}]}, "extra": {"a": 1},
        "modules": {"m": "1"}, "unknown": "free text",
        "release": "9.9.9", "dist": "other", "environment": "dev",
        "culprit": "/home/jane/app/main.cpp",
        "logentry": {"message": "token=abc", "params": ["secret"]},
        "fingerprint": ["native", "/home/jane/x/y.cpp", 5]})");
    for (const char* gone : {"user", "request", "server_name", "transaction", "logger", "template",
                             "unknown"}) {
        EXPECT_FALSE(event.contains(gone)) << gone;
    }
    EXPECT_EQ(event["breadcrumbs"], (Json{{"values", Json::array()}}));
    EXPECT_EQ(event["extra"], Json::object());
    EXPECT_EQ(event["modules"], Json::object());
    EXPECT_EQ(event["event_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(event["release"], "1.0.8");
    EXPECT_EQ(event["dist"], "x86_64-unknown-linux-gnu");
    EXPECT_EQ(event["environment"], "stable");
    EXPECT_EQ(event["culprit"], "main.cpp");
    EXPECT_EQ(event["logentry"], (Json{{"message", "token=[redacted]"}, {"params", Json::array()}}));
    EXPECT_EQ(event["fingerprint"], (Json::array({"native", "y.cpp"})));
}

TEST(QualityScrub, TagsAreRebuilt) {
    Json event = scrubbed(R"({"tags": {"component": "Open Project", "operation": "open-project",
                                       "feature": "x", "arch": "sparc", "platform": "macos"}})");
    EXPECT_EQ(studio_core::dump_compact(event["tags"]),
              std::string(R"({"operation":"open-project","app_version":"1.0.8","channel":"stable",)") +
                  R"("platform":"linux","arch":")" + std::string(build_arch()) + R"("})");
}

TEST(QualityScrub, QualityContextKeepsPlainEntriesInKeyOrder) {
    Json event = scrubbed(R"({"contexts": {
        "os": {"name": "Linux"},
        "quality": {"step": "io", "appCode": "AUTH-E1", "app_code": "x", "n": 3, "ok": true,
                    "gone": null, "nested": {"a": 1}, "path": "/home/jane/a/b",
                    "list": ["a", 1, "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"]}}})");
    EXPECT_EQ(studio_core::dump_compact(event["contexts"]),
              R"({"quality":{"appCode":"AUTH-E1","list":["a","b","c","d","e","f","g","h"],)"
              R"("n":3,"ok":true,"path":"[path]","step":"io"}})");
    EXPECT_EQ(scrubbed(R"({"contexts": {"quality": {"type": "os", "name": "x"}}})")["contexts"],
              Json::object());
}

TEST(QualityScrub, ExceptionsThreadsAndImages) {
    std::string long_type(200, 'T');
    Json event = scrubbed((R"({"exception": {"values": [{
        "type": ")" + long_type + R"(",
        "value": "open /home/jane/shop/a.liquid failed: token=xyz",
        "module": "/home/jane/lib/mod.so",
        "thread_id": 7,
        "mechanism": {"type": "onerror", "handled": false, "description": "key sk-abcdefghijklmnopqrstu",
                      "help_link": "https://help", "data": {"a": "b"}, "synthetic": true},
        "stacktrace": {"registers": {"rip": "0x1"}, "frames_omitted": [1, 2], "frames": [
            {"function": "main", "filename": "/home/jane/app/main.cpp", "abs_path": "/home/jane/app/main.cpp",
             "package": "/home/jane/app/kiv-studio", "lineno": 12, "colno": 3, "in_app": true,
             "pre_context": ["secret line"], "context_line": "secret", "post_context": ["x"],
             "vars": {"password": "x"}, "instruction_addr": "0x55aa", "addr_mode": "abs",
             "platform": "c", "raw_function": "/home/jane"},
            "not a frame"]}}]},
        "threads": {"values": [{"id": 1, "name": "worker /home/jane/x/y", "crashed": true,
                                "current": false, "state": "running"}]},
        "debug_meta": {"sdk_info": {"sdk_name": "linux"}, "images": [
            {"type": "elf", "code_file": "/home/jane/app/kiv-studio", "debug_file": "/home/jane/app/kiv-studio.debug",
             "image_addr": "0x1000", "debug_id": "abc"},
            {"type": "apple", "name": "/Users/jane/App"},
            {"type": "symbolic", "code_file": "/", "debug_file": "///"},
            {"type": "proguard", "uuid": "u", "name": "/home/jane"}]}})")
                              .c_str());
    const Json& exception = event["exception"]["values"][0];
    EXPECT_EQ(exception["type"], std::string(128, 'T'));
    EXPECT_EQ(exception["value"], "open a.liquid failed: token=[redacted]");
    EXPECT_EQ(exception["module"], "mod.so");
    EXPECT_EQ(exception["thread_id"], 7);
    EXPECT_EQ(studio_core::dump_compact(exception["mechanism"]),
              R"({"type":"onerror","handled":false,"description":"key [secret]","data":{},"synthetic":true})");
    EXPECT_EQ(studio_core::dump_compact(exception["stacktrace"]),
              R"({"registers":{},"frames_omitted":[1,2],"frames":[{"function":"main","filename":"main.cpp",)"
              R"("abs_path":"main.cpp","package":"kiv-studio","lineno":12,"colno":3,"in_app":true,)"
              R"("pre_context":[],"post_context":[],"vars":{},"instruction_addr":"0x55aa","addr_mode":"abs"},{}]})");
    EXPECT_EQ(studio_core::dump_compact(event["threads"]),
              R"({"values":[{"id":1,"name":"worker [path]","crashed":true,"current":false}]})");
    EXPECT_EQ(studio_core::dump_compact(event["debug_meta"]),
              R"({"sdk_info":{"sdk_name":"linux"},"images":[)"
              R"({"type":"elf","code_file":"kiv-studio","debug_file":"kiv-studio.debug","image_addr":"0x1000","debug_id":"abc"},)"
              R"({"type":"apple","name":"App"},{"type":"symbolic","code_file":"[file]"},{"type":"proguard","uuid":"u"}]})");
}

TEST(QualityScrub, NeverFailsOnOddShapes) {
    for (const char* json : {R"([])", R"("text")", R"({"exception": "x", "threads": 5,
        "stacktrace": [1], "contexts": [], "tags": ["a"], "debug_meta": {"images": 3},
        "fingerprint": {}, "message": {"formatted": "x"}})"}) {
        Json event = scrubbed(json);
        EXPECT_EQ(event["release"], "1.0.8") << json;
        EXPECT_EQ(event["tags"]["platform"], "linux") << json;
    }
}
