/*
 * Tests two neighbours: the script that hands the interface font to the page, and the embedded
 * files that the interface is served from. The script is a template whose placeholder is replaced
 * by the font bytes written as a JSON array, built once and then reused. The asset functions look
 * up embedded files by name, map request paths to the subset that may be served, and derive the
 * MIME type from the path.
 */
#include "desktop-app/ui_font.hpp"

#include "desktop-app/ui_assets.hpp"

#include <gtest/gtest.h>

namespace ui_font = kiv_studio::ui_font;
namespace ui_assets = kiv_studio::ui_assets;

TEST(UiFont, BytesReplaceEveryPlaceholderAsAJsonArray) {
    // The explicit length 3 keeps the leading zero byte, which would otherwise end the string. The
    // byte 0xff has to appear as 255 and not as a negative number.
    EXPECT_EQ(ui_font::build("a(__KIV_STUDIO_UI_FONT_BYTES__);b(__KIV_STUDIO_UI_FONT_BYTES__)",
                             std::string("\x00\x7f\xff", 3)),
              "a([0,127,255]);b([0,127,255])");
    EXPECT_EQ(ui_font::build("none", "xy"), "none");
    // An empty font still gives valid script text, an empty array.
    EXPECT_EQ(ui_font::build("__KIV_STUDIO_UI_FONT_BYTES__", ""), "[]");
}

TEST(UiFont, ScriptIsBuiltOnceFromTheEmbeddedFace) {
    const std::string& first = ui_font::script();
    const std::string& second = ui_font::script();
    // Comparing addresses shows that both calls return the same string object, not two equal
    // copies.
    EXPECT_EQ(&first, &second);
    EXPECT_EQ(ui_font::builds(), 1);
    EXPECT_EQ(first.find(ui_font::PLACEHOLDER), std::string::npos);
    EXPECT_NE(first.find("new FontFace(\"Kiv Studio Suisse\""), std::string::npos);
    EXPECT_NE(first.find("weight: \"500\""), std::string::npos);
    // "wOF2" is 119,79,70,50.
    EXPECT_NE(first.find("new Uint8Array([119,79,70,50,"), std::string::npos);
}

TEST(UiAssets, TheInterfaceIsEmbeddedAndServedByPath) {
    ASSERT_TRUE(ui_assets::load());
    auto font = ui_assets::find(ui_assets::UI_FONT);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->substr(0, 4), "wOF2");
    EXPECT_GT(font->size(), 10000u);

    auto index = ui_assets::served("/");
    ASSERT_TRUE(index);
    EXPECT_NE(index->find("<title>Velmora</title>"), std::string_view::npos);
    // The root path is an alias: "/" and "/index.html" yield the same content.
    EXPECT_EQ(ui_assets::served("/index.html"), index);
    EXPECT_TRUE(ui_assets::served("/app.js"));
    // Only what is under ui/ is served: the scripts injected by the application are not.
    EXPECT_FALSE(ui_assets::served("/../bridge.js"));
    EXPECT_FALSE(ui_assets::served("/ui-font.js"));
    EXPECT_FALSE(ui_assets::served("/missing.html"));
    // The counterpart to the refusals above: bridge.js is embedded and can be found by name, yet
    // no request path reaches it.
    EXPECT_TRUE(ui_assets::find("bridge.js"));

    EXPECT_EQ(ui_assets::mime_type("/"), "text/html; charset=utf-8");
    EXPECT_EQ(ui_assets::mime_type("/app.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(ui_assets::mime_type("/fonts/a.woff2"), "font/woff2");
    // A path without a known extension falls back to the generic binary type.
    EXPECT_EQ(ui_assets::mime_type("/blob"), "application/octet-stream");
}
