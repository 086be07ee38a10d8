/*
 * Checks how a task is reduced to one short line, the merchant's latest request, and when there is
 * none to give.
 */
#include "studio-core/tasks/turn_request.hpp"

#include <gtest/gtest.h>

using studio_core::Json;
namespace tasks = studio_core::tasks;

TEST(TurnRequest, TheFirstLineOfTheNewestMerchantRequest) {
    auto task = [](std::initializer_list<Json> messages) { return Json{{"messages", Json(messages)}}; };
    // A null kind leaves the key out altogether, so the cases cover messages with no kind as well
    // as "message" and "steer".
    auto user = [](Json content, Json kind = nullptr) {
        Json message = Json{{"role", "user"}, {"content", std::move(content)}};
        if (!kind.is_null()) message["kind"] = std::move(kind);
        return message;
    };
    // The letter takes two bytes in UTF-8, so 81 of them are 162 bytes. The limit counts letters:
    // 80 are kept, which is 160 bytes, and the ellipsis follows. A cut at 80 bytes would keep only
    // 40.
    std::string arabic_81;
    for (int i = 0; i < 81; ++i) arabic_81 += "ع";
    struct Case {
        const char* what;
        Json task;
        std::optional<std::string> expected;
    };
    for (const Case& c : std::vector<Case>{
             {"leading blank lines", task({user("\n \n  Make it blue  \nthanks")}), "Make it blue"},
             {"steer passed over", task({user("First ask"), user("faster", "steer")}), "First ask"},
             {"assistant after", task({user("Ask", "message"), Json{{"role", "assistant"}, {"content", "ok"}}}), "Ask"},
             {"only blank lines", task({user("\n   \n")}), std::nullopt},
             {"not text", task({user(3)}), std::nullopt},
             {"no messages", Json::object(), std::nullopt},
             {"81 letters", task({user(arabic_81)}), arabic_81.substr(0, 80 * 2) + "…"},
         }) {
        EXPECT_EQ(tasks::turn_request(c.task), c.expected) << c.what;
    }
}
