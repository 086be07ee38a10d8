/*
 * Checks the calculations behind the drawing of cards: colours, palette, image bytes, the side of
 * the column, widths and the choice of texts. They are plain functions of their arguments, so no
 * window is needed and the tests share no changing state. Most of them tolerate odd input where
 * feedback::accept would refuse it: an unreadable colour gives way to a default and a title of the
 * wrong type counts as absent.
 */
#include "desktop-app/feedback_view.hpp"

#include <gtest/gtest.h>

#include <cmath>

using studio_core::Json;
namespace view = kiv_studio::feedback_view;
using view::Rgba;

namespace {

// The four parts differ from one another and from every colour expected in the table, so a
// returned fallback cannot be mistaken for a parsed colour.
constexpr Rgba FALLBACK = {0.25, 0.5, 0.75, 0.125};

// Compares with a tolerance because the parts come from divisions by 255. One step of a byte is
// about 0.0039, far above 1e-9, so a colour off by a single step still fails.
bool near(const Rgba& a, const Rgba& b) {
    return std::abs(a.red - b.red) < 1e-9 && std::abs(a.green - b.green) < 1e-9 &&
           std::abs(a.blue - b.blue) < 1e-9 && std::abs(a.alpha - b.alpha) < 1e-9;
}

// Scales the three colour parts from 0-255 to 0-1, but takes alpha as a fraction already: the
// caller divides 0x80 by 255 itself.
Rgba bytes(int r, int g, int b, double alpha = 1) { return {r / 255.0, g / 255.0, b / 255.0, alpha}; }

}  // namespace

TEST(FeedbackView, ColorTextsAndTheirFallback) {
    struct Case {
        Json value;
        Rgba expected;
    };
    // Hex texts are read with three, six or eight digits; four, five and seven give the fallback,
    // although the request rules let "#1234" and "#abcde" through. In the bracket form at least
    // three parts are needed, and one without a number counts as 0: "rgb(1.5, x, 3)" gives
    // 1.5/255, 0 and 3/255. Values that are not strings also give the fallback.
    const Case cases[] = {
        {"#123456", bytes(0x12, 0x34, 0x56)},
        {"#abc", bytes(0xaa, 0xbb, 0xcc)},  // each digit doubled
        {"#ABCDEF", bytes(0xab, 0xcd, 0xef)},
        {"#11223380", bytes(0x11, 0x22, 0x33, 0x80 / 255.0)},  // alpha out of 255
        {" \t#000000 ", bytes(0, 0, 0)},  // spaces and tabs trimmed
        {"#1234", FALLBACK},
        {"#12345", FALLBACK},
        {"#1234567", FALLBACK},
        {"#12345g", FALLBACK},
        {"#", FALLBACK},
        {"rgb(255, 0, 51)", bytes(255, 0, 51)},
        {"rgb(255,0,51)", bytes(255, 0, 51)},
        {"rgba(10, 20, 30, 0.5)", bytes(10, 20, 30, 0.5)},  // the fourth taken as it is
        {"hsl(10, 20, 30)", bytes(10, 20, 30)},             // the word is not looked at
        {"rgb(1.5, x, 3)", Rgba{1.5 / 255, 0, 3 / 255.0, 1}},  // a part without a number reads 0
        {"rgb(10, 20)", FALLBACK},  // two numbers only
        {"rgb()", FALLBACK},
        {"rgb(10, 20, 30", FALLBACK},
        {"123456", FALLBACK},
        {"", FALLBACK},
        {42, FALLBACK},
        {nullptr, FALLBACK},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(near(view::kiv_color(c.value, FALLBACK), c.expected)) << c.value.dump();
    }
}

TEST(FeedbackView, PaletteDefaultsFollowTheAppearance) {
    auto light = view::palette(Json::object(), false);
    EXPECT_EQ(light.title, view::LIGHT_TEXT);
    EXPECT_EQ(light.body, view::LIGHT_TEXT);
    EXPECT_EQ(light.button_text, view::LIGHT_TEXT);
    EXPECT_EQ(light.paper, view::LIGHT_WINDOW);
    EXPECT_EQ(light.background, view::CLEAR);
    EXPECT_EQ(light.border, view::LIGHT_SEPARATOR);
    auto dark = view::palette(Json::object(), true);
    EXPECT_EQ(dark.title, view::WHITE);
    EXPECT_EQ(dark.body, view::WHITE);
    EXPECT_EQ(dark.close, view::WHITE);
    EXPECT_EQ(dark.paper, view::DARK_WINDOW);
    EXPECT_EQ(dark.button_border, view::DARK_SEPARATOR);

    // Given colours win; an unreadable one keeps its default.
    auto given = view::palette(Json{{"paper", "#ffffff"}, {"title", "#1234"}, {"buttonBorder", "rgb(0,0,255)"}}, true);
    EXPECT_EQ(given.paper, view::WHITE);
    // "#1234" has four digits and cannot be read, so the title keeps the dark default, which is
    // white.
    EXPECT_EQ(given.title, view::WHITE);
    EXPECT_EQ(given.button_border, (Rgba{0, 0, 1, 1}));
    // border and buttonBorder share the same default but are set separately: giving buttonBorder
    // alone leaves border as it was.
    EXPECT_EQ(given.border, view::DARK_SEPARATOR);
}

TEST(FeedbackView, ImageBytesAreStrictBase64AfterTheFirstComma) {
    EXPECT_EQ(view::image_bytes("data:image/png;base64,aGk="), "hi");
    // What stands before the comma is not examined; the PNG prefix is a matter for the request
    // rules.
    EXPECT_EQ(view::image_bytes("anything,aGk="), "hi");
    // No data after the comma is a present but empty result, unlike the cases below, which give no
    // result at all.
    EXPECT_EQ(view::image_bytes("data:image/png;base64,"), "");
    EXPECT_FALSE(view::image_bytes("data:image/png;base64,aG k="));
    EXPECT_FALSE(view::image_bytes("data:image/png;base64,aGk"));  // padding required
    EXPECT_FALSE(view::image_bytes("aGk="));                         // no comma
    EXPECT_FALSE(view::image_bytes(Json(12)));
}

// The trailing side is the right in left-to-right text and the left in right-to-left text, so the
// flag moves the column across.
TEST(FeedbackView, ColumnKeepsToTheTrailingSide) {
    EXPECT_EQ(view::column_side(false), view::Side::right);
    EXPECT_EQ(view::column_side(true), view::Side::left);
}

TEST(FeedbackView, CardAndWrappingWidths) {
    struct Case {
        int content;
        bool icon, close;
        int card, wrap;
    };
    // A card is the content width less 32, at most 400, so 432 is the narrowest content with a
    // full card. Wrapping takes off another 32, then 34 for an icon and 46 for a close button, and
    // stops at 120. For 300 with both: 300 - 32 = 268, and 268 - 32 - 34 - 46 = 156.
    const Case cases[] = {
        {1000, true, true, 400, 288},  // 400 - 32 - 34 - 46
        {1000, false, false, 400, 368},
        {1000, true, false, 400, 334},
        {432, false, true, 400, 322},
        {300, false, false, 268, 236},
        {300, true, true, 268, 156},
        {200, true, true, 168, 120},  // would be 56: held at the minimum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(view::card_width(c.content), c.card);
        EXPECT_EQ(view::wrap_width(c.content, c.icon, c.close), c.wrap);
    }
}

// The width is rounded up before 32 is added: 39.9 becomes 40 and gives 72, just the minimum,
// while 100.5 becomes 101 and gives 133.
TEST(FeedbackView, ButtonWidthIsTheTitleRoundedUpPlusPaddingAtLeastSeventyTwo) {
    EXPECT_EQ(view::button_width(0), 72);
    EXPECT_EQ(view::button_width(39.9), 72);
    EXPECT_EQ(view::button_width(40), 72);
    EXPECT_EQ(view::button_width(41), 73);
    EXPECT_EQ(view::button_width(100.5), 133);
}

TEST(FeedbackView, TextChoice) {
    struct Case {
        Json card;
        std::string title, body;
        bool body_in_title_color;
    };
    // The text stands in for the body only if both title and body are absent. An empty title still
    // counts as present, so it suppresses the text and nothing is shown. The colour flag instead
    // follows what is shown: it is true whenever the resulting title is empty, even if the card
    // has a body of its own.
    const Case cases[] = {
        {{{"text", "T"}, {"title", "Ti"}, {"body", "B"}}, "Ti", "B", false},
        {{{"text", "T"}, {"title", "Ti"}}, "Ti", "", false},  // the text is not shown
        {{{"text", "T"}}, "", "T", true},
        {{{"text", "T"}, {"body", "B"}}, "", "B", true},
        {{{"text", "T"}, {"title", ""}}, "", "", true},  // nothing at all
        {{{"text", "T"}, {"title", 5}}, "", "T", true},  // a title of another type is absent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card.dump());
        auto shown = view::texts(c.card);
        EXPECT_EQ(shown.title, c.title);
        EXPECT_EQ(shown.body, c.body);
        EXPECT_EQ(shown.body_in_title_color, c.body_in_title_color);
    }
}
