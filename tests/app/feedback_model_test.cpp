/*
 * Checks the rules by which a feedback request is accepted or refused, and the two texts made on
 * the way: the hand-over JSON and the page script for a press. Requests are built by card() and
 * payload(), then answer() runs them through feedback::accept and reduces the result to one
 * string, so a table row needs just an expected text. Apart from the caller check, refusals fall
 * into two classes that the tests keep apart: a well-shaped request with a bad value gives
 * INVALID_CARD, and a wrongly shaped one gives an error that malformed() recognises. Moving a case
 * between these classes fails here, even though the request is still refused.
 */
#include "desktop-app/feedback_model.hpp"

#include <gtest/gtest.h>

using studio_core::Json;
namespace feedback = kiv_studio::feedback;

namespace {

// The order of the keys counts as well as their values: PositionalFormsAndTheHandOver walks them
// to build a positional list, and its expected text has paper first and buttonBorder last.
const Json COLORS = {{"paper", "#fff"},       {"background", "#00000010"}, {"border", "rgb(1,2,3)"},
                     {"title", "#123456"},    {"body", "rgba(1, 2, 3, 0.5)"}, {"icon", "#abc"},
                     {"close", "#ABCDEF"},     {"buttonText", "rgb()"},     {"buttonBorder", "#1234"}};

// Starts from a card that is accepted as it stands, so a refusal can be put down to `changes`. A
// change replaces or adds a key but cannot remove one: null is stored as null, and the case
// without "text" has to build its own object.
Json card(const Json& changes = Json::object()) {
    Json c = {{"text", "Saved"}, {"actions", Json::array({"Open", "Undo"})}};
    for (const auto& [key, value] : changes.items()) c[key] = value;
    return c;
}

// The revision is a Json value and not an int so that tests can also pass "7", 1.5 or 2147483648
// through the same builder.
Json payload(const Json& cards, const Json& revision = 7) {
    return Json{{"input", {{"revision", revision}, {"rtl", false}, {"dark", true}, {"cards", cards}}}};
}

// Success becomes the marker "<ok>", so a single string comparison checks both the outcome and the
// exact error.
std::string answer(const Json& p, std::string_view label = "main") {
    auto accepted = feedback::accept(label, p);
    return accepted.ok() ? "<ok>" : accepted.error();
}

// The letter takes two bytes in UTF-8, so arabic(400) is 800 bytes long; a limit of 400 counted in
// bytes would refuse it.
std::string arabic(std::size_t letters) {
    std::string text;
    for (std::size_t i = 0; i < letters; ++i) text += "ب";
    return text;
}

// INVALID_ARGS is matched as a prefix, because detail that differs from case to case follows it,
// while MISSING_ARG has to be the whole error. Searching with rfind from position 0 can match at
// the very start only.
bool malformed(const std::string& error) {
    return error.rfind(feedback::INVALID_ARGS, 0) == 0 || error == feedback::MISSING_ARG;
}

}  // namespace

TEST(FeedbackModel, CardRules) {
    const std::string invalid(feedback::INVALID_CARD);
    const std::string icon_prefix(feedback::ICON_PREFIX);
    struct Case {
        Json changes;
        bool valid;
    };
    // Each row makes at most one change to the valid card. Limits are held from both sides: 400
    // and 401 characters for text and body, 200 and 201 for the title, 64 and 65 for an action,
    // four and five actions. The icon limit of 20100 counts the whole string, so the prefix length
    // is taken off the run of 'A'. A null severity passes like a missing one, but "Info" fails
    // because case matters.
    std::vector<Case> cases = {
        {Json::object(), true},
        {{{"text", std::string(400, 'a')}}, true},
        {{{"text", std::string(401, 'a')}}, false},
        {{{"text", arabic(400)}}, true},  // counted in code points, not bytes
        {{{"text", arabic(401)}}, false},
        {{{"actions", Json::array({"a", "b", "c", "d"})}}, true},
        {{{"actions", Json::array({"a", "b", "c", "d", "e"})}}, false},
        {{{"actions", Json::array({std::string(64, 'x')})}}, true},
        {{{"actions", Json::array({std::string(65, 'x')})}}, false},
        {{{"actions", Json::array()}}, true},
        {{{"severity", "info"}}, true},
        {{{"severity", "Info"}}, false},
        {{{"severity", nullptr}}, true},
        {{{"severity", "error"}}, true},
        {{{"title", std::string(200, 't')}}, true},
        {{{"title", std::string(201, 't')}}, false},
        {{{"body", std::string(400, 'b')}}, true},
        {{{"body", std::string(401, 'b')}}, false},
        {{{"close", true}}, true},
        {{{"icon", icon_prefix}}, true},
        {{{"icon", icon_prefix + "iVBORw0KGgo+/="}}, true},
        {{{"icon", "data:image/jpeg;base64,iVBO"}}, false},
        {{{"icon", icon_prefix + "iVBO\nRw0K"}}, false},
        {{{"icon", icon_prefix + std::string(20100 - icon_prefix.size(), 'A')}}, true},
        {{{"icon", icon_prefix + std::string(20101 - icon_prefix.size(), 'A')}}, false},
        {{{"closeIcon", "data:image/png;base64"}}, false},
        {{{"colors", COLORS}}, true},
    };
    for (const Case& c : cases) {
        // The dump is cut to 120 bytes because the long icon rows would otherwise put some 20000
        // characters into a failure message.
        EXPECT_EQ(answer(payload(Json::array({card(c.changes)}))), c.valid ? "<ok>" : invalid)
            << c.changes.dump().substr(0, 120);
    }
}

// The rule judges the form of the text, not whether a colour can be read from it: "#abcde",
// "rgb()" and "rgba(rgb(1))" all pass. The drawing side has its own, narrower reading and falls
// back to a default for texts such as "rgb()", so passing here does not promise that the colour is
// used.
TEST(FeedbackModel, ColorRule) {
    struct Case {
        const char* color;
        bool valid;
    };
    for (Case c : {Case{"#abc", true}, Case{"#abcde", true}, Case{"#a1b2c3", true}, Case{"#A1B2C3D4", true},
                   Case{"#ab", false}, Case{"#a1b2c3d4e", false}, Case{"a1b2c3", false},
                   Case{" #a1b2c3", false}, Case{"#a1b2c3 ", false}, Case{"#ggg", false}, Case{"", false},
                   Case{"rgb(1,2,3)", true}, Case{"rgb(1, 2, 3)", true}, Case{"rgba(1,2,3,0.5)", true},
                   Case{"rgb()", true}, Case{"rgb(1,2,3", false}, Case{"rgb(1,a,3)", false},
                   Case{"hsl(1,2,3)", false}, Case{"RGB(1,2,3)", false}, Case{"rgbrgb(1)", false},
                   Case{"rgba(rgb(1))", true}}) {
        EXPECT_EQ(feedback::color_ok(c.color), c.valid) << c.color;
    }
    // Four characters of "rgb(", 41 digits and the closing bracket make 46, the longest text
    // accepted; one more digit makes 47 and is refused. The size assertion guards this sum if the
    // literal is edited.
    std::string at_limit = "rgb(" + std::string(41, '1') + ")";
    ASSERT_EQ(at_limit.size(), 46u);
    EXPECT_TRUE(feedback::color_ok(at_limit));
    EXPECT_FALSE(feedback::color_ok("rgb(" + std::string(42, '1') + ")"));

    // Every one of the nine colours is checked.
    for (const auto& [key, value] : COLORS.items()) {
        // A fresh copy in each round leaves exactly one colour wrong, so a key that goes unchecked
        // cannot hide behind another. "red" is still a string, which makes the error INVALID_CARD
        // and not a malformed argument.
        Json colors = COLORS;
        colors[key] = "red";
        EXPECT_EQ(answer(payload(Json::array({card({{"colors", colors}})}))), feedback::INVALID_CARD) << key;
    }
}

TEST(FeedbackModel, RequestRules) {
    const std::string invalid(feedback::INVALID_CARD);
    EXPECT_EQ(answer(payload(Json::array())), "<ok>");
    EXPECT_EQ(answer(payload(Json::array({card(), card(), card()}))), "<ok>");
    // Three cards are the most a request may hold; each of these four is valid alone, so the count
    // is what fails.
    EXPECT_EQ(answer(payload(Json::array({card(), card(), card(), card()}))), invalid);
    EXPECT_EQ(answer(payload(Json::array(), 0)), "<ok>");
    // A negative revision is still a well-formed integer, so it breaks a value rule. One too large
    // for 32 bits is refused earlier, as malformed.
    EXPECT_EQ(answer(payload(Json::array(), -1)), invalid);
    // The first invalid card decides, wherever it is.
    EXPECT_EQ(answer(payload(Json::array({card(), card({{"severity", "loud"}})}))), invalid);
    // The payload is one that "main" may send, which leaves the label as the sole ground for
    // refusal.
    EXPECT_EQ(answer(payload(Json::array()), "preview"), feedback::ONLY_WORKSPACE);
    // The argument is read before the caller is looked at.
    EXPECT_TRUE(malformed(answer(payload(Json::array(), "7"), "preview")));
}

TEST(FeedbackModel, MalformedArguments) {
    // The colour set must have exactly its nine keys: one missing and one unknown are both errors
    // of shape, unlike a bad colour under a known key.
    Json eight_colors = COLORS;
    eight_colors.erase("buttonBorder");
    Json extra_color = COLORS;
    extra_color["shadow"] = "#000";
    // These rows break the shape: missing or unknown keys, wrong types, null for a required value,
    // a revision that does not fit. Positional forms are held to their length too: an input of
    // three lacks its cards, a card of one lacks its actions, and a card of ten has a value too
    // many.
    std::vector<Json> cases = {
        Json::object(),                                                  // no "input"
        Json{{"input", nullptr}},
        Json{{"input", {{"revision", 1}, {"rtl", false}, {"dark", false}}}},  // no "cards"
        Json{{"input", {{"revision", 1}, {"rtl", false}, {"dark", false}, {"cards", Json::array()}, {"x", 1}}}},
        payload(Json::array(), 2147483648LL),
        payload(Json::array(), 1.5),
        payload(Json::array(), "7"),
        Json{{"input", {{"revision", 1}, {"rtl", 1}, {"dark", false}, {"cards", Json::array()}}}},
        payload(Json::array({Json{{"actions", Json::array()}}})),        // no "text"
        payload(Json::array({card({{"text", nullptr}})})),               // a required value as null
        payload(Json::array({card({{"actions", Json::array({1})}})})),
        payload(Json::array({card({{"subtitle", "x"}})})),
        payload(Json::array({card({{"close", "yes"}})})),
        payload(Json::array({card({{"colors", eight_colors}})})),
        payload(Json::array({card({{"colors", extra_color}})})),
        payload(Json::array({Json::array({"only text"})})),              // positional card of 1
        payload(Json::array({Json::array({"t", Json::array(), nullptr, nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, "tenth"})})),
        Json{{"input", Json::array({1, false, false})}},                 // positional input of 3
    };
    for (const Json& c : cases) {
        std::string error = answer(c);
        EXPECT_TRUE(malformed(error)) << c.dump() << " -> " << error;
    }
    // The largest signed 32-bit value is accepted, so together with the 2147483648 row above the
    // limit is fixed to the exact number.
    EXPECT_EQ(answer(payload(Json::array({card()}), 2147483647)), "<ok>");
}

TEST(FeedbackModel, PositionalFormsAndTheHandOver) {
    Json colors_positional = Json::array();
    for (const auto& [key, value] : COLORS.items()) colors_positional.push_back(value);
    // An input given as an array is read as revision, rtl, dark, cards, and a card as text,
    // actions, severity, title and so on. The second card is given by name but holds positional
    // colours, which shows that the two forms may be mixed at different depths.
    Json p = {{"input", Json::array({3, true, false,
                                     Json::array({
                                         Json::array({"First", Json::array({"Go"}), nullptr, "Title"}),
                                         card({{"close", false}, {"severity", nullptr}, {"colors", colors_positional}}),
                                     })})}};
    auto accepted = feedback::accept("main", p);
    ASSERT_TRUE(accepted.ok()) << accepted.error();
    // Whichever form came in, the hand-over uses names in a fixed order. Nulls are left out, so
    // neither card has a severity, but a false `close` is kept: false and absent are different
    // things to the reader of this text.
    EXPECT_EQ(feedback::handover_text(*accepted),
              R"j({"revision":3,"rtl":true,"dark":false,"cards":[)j"
              R"j({"text":"First","actions":["Go"],"title":"Title"},)j"
              R"j({"text":"Saved","actions":["Open","Undo"],"close":false,"colors":{"paper":"#fff",)j"
              R"j("background":"#00000010","border":"rgb(1,2,3)","title":"#123456",)j"
              R"j("body":"rgba(1, 2, 3, 0.5)","icon":"#abc","close":"#ABCDEF","buttonText":"rgb()",)j"
              R"j("buttonBorder":"#1234"}}]})j");
}

// The full script is compared, so the event name and the order of the numbers are both fixed. The
// first call has three different numbers and would show a swap; the second, with 2 twice, could
// not.
TEST(FeedbackModel, PressScript) {
    EXPECT_EQ(feedback::click_script(7, 0, 1),
              "window.dispatchEvent(new CustomEvent('kiv:feedback-action',{detail:[7,0,1]}))");
    EXPECT_EQ(feedback::click_script(7, 2, 2),
              "window.dispatchEvent(new CustomEvent('kiv:feedback-action',{detail:[7,2,2]}))");
}
