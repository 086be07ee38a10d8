/*
 * Checks the text protocol between the page script and the application. A fresh token is written
 * into the script, parse accepts a message only if it brings that token back with a name and
 * either a payload or decodable bytes, and envelope turns a result into the reply text.
 */
#include "desktop-app/bridge.hpp"

#include <gtest/gtest.h>

namespace bridge = kiv_studio::bridge;
using kiv_studio::framework::Payload;
using studio_core::Json;

TEST(Bridge, TokenIsRandomPerLaunchAndWrittenIntoTheScriptAsJson) {
    std::string a = bridge::new_token();
    std::string b = bridge::new_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // Only lowercase hex digits are allowed, so the token needs no escaping when it is placed
    // between quotes in the script.
    for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    std::string script = bridge::script(a);
    EXPECT_NE(script.find("const token = \"" + a + "\";"), std::string::npos);
    EXPECT_EQ(script.find(bridge::TOKEN_PLACEHOLDER), std::string::npos);
    // The script keeps to the top frame itself, beside the top-frame-only injection.
    EXPECT_NE(script.find("window.top !== window"), std::string::npos);
}

TEST(Bridge, MessagesNeedTheTokenAndAName) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string text;
        bool accepted;
    };
    // The second row's token differs only in its last digit and the third lacks it, leaving 31
    // characters, so neither a near match nor a prefix is enough. "AQ==" decodes to the single
    // byte 0x01; "A" holds just 6 bits and "A=Q=" has padding in the middle, so both are refused.
    // A payload whose input is null still counts as present.
    const Case cases[] = {
        {R"({"token":"0123456789abcdef0123456789abcdef","name":"task_status","payload":{"input":null}})", true},
        {R"({"token":"0123456789abcdef0123456789abcdee","name":"task_status","payload":{}})", false},
        {R"({"token":"0123456789abcdef0123456789abcde","name":"task_status","payload":{}})", false},
        {R"({"token":"","name":"task_status","payload":{}})", false},
        {R"({"name":"task_status","payload":{}})", false},
        {R"({"token":"0123456789abcdef0123456789abcdef","payload":{}})", false},
        {R"({"token":"0123456789abcdef0123456789abcdef","name":7,"payload":{}})", false},
        {R"({"token":"0123456789abcdef0123456789abcdef","name":"task_status"})", false},
        {R"({"token":"0123456789abcdef0123456789abcdef","name":"x","bytes":"AQ=="})", true},
        {R"({"token":"0123456789abcdef0123456789abcdef","name":"x","bytes":"A"})", false},
        {R"({"token":"0123456789abcdef0123456789abcdef","name":"x","bytes":"A=Q="})", false},
        {R"([1,2])", false},
        {R"(not json)", false},
    };
    for (const Case& c : cases) {
        auto message = bridge::parse(c.text, token);
        EXPECT_EQ(message.ok(), c.accepted) << c.text;
        if (!message.ok()) {
            // Every rejected row gives the same error, whether the token, the name, the bytes or
            // the JSON itself was at fault.
            EXPECT_EQ(message.error(), bridge::CALLER_REFUSED);
        }
    }
    EXPECT_FALSE(bridge::parse(R"({"token":"","name":"x","payload":{}})", "").ok());
}

TEST(Bridge, PayloadsArriveAsSent) {
    const std::string token(32, 'a');
    auto json = bridge::parse(
        R"({"token":")" + token + R"(","name":"edit_check","payload":{"input":{"a":[1,"ب"]},"extra":true}})", token);
    ASSERT_TRUE(json.ok());
    EXPECT_EQ(json->name, "edit_check");
    EXPECT_EQ(json->payload.kind, Payload::Kind::json);
    // The whole payload object is kept, including "extra"; picking out "input" is left to a later
    // step. The added parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(json->payload.value, (Json{{"input", {{"a", {1, "ب"}}}}, {"extra", true}}));

    auto bytes = bridge::parse(R"({"token":")" + token + R"(","name":"dictate_pcm","bytes":"AP8Q"})", token);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes->payload.kind, Payload::Kind::bytes);
    // "AP8Q" stands for the 6-bit values 0, 15, 60 and 16, which regroup into the bytes 00 ff 10.
    // The explicit length 3 is needed because the first byte is zero and would otherwise end the
    // string.
    EXPECT_EQ(bytes->payload.bytes, std::string("\x00\xff\x10", 3));
}

TEST(Bridge, EnvelopeCarriesOneValueOrOneErrorString) {
    // Replies are compared as exact text, so the order of the keys counts too.
    EXPECT_EQ(bridge::envelope(Json{{"k", "v"}}), R"({"ok":true,"value":{"k":"v"}})");
    EXPECT_EQ(bridge::envelope(Json(nullptr)), R"({"ok":true,"value":null})");
    EXPECT_EQ(bridge::envelope(studio_core::fail("UPDATE_BUSY")), R"({"ok":false,"error":"UPDATE_BUSY"})");
    // Invalid UTF-8 from the core does not break the reply.
    EXPECT_EQ(bridge::envelope(studio_core::fail("a\xff")), "{\"ok\":false,\"error\":\"a\xef\xbf\xbd\"}");
}
