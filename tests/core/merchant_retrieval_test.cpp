/*
 * Checks how requested validates and normalises the merchantRetrievalContext of a request. There
 * are three outcomes: no context, a cleaned copy, or one fixed error for every broken rule. The
 * helpers wrap a context into a request and turn the outcome into a string, so one table can
 * compare them all.
 */
#include "studio-core/merchant_retrieval.hpp"

#include <gtest/gtest.h>

namespace mr = studio_core::merchant_retrieval;
using studio_core::dump_compact;
using studio_core::Json;

namespace {

Json request_with(const Json& context) {
    Json request = Json::object();
    request["merchantRetrievalContext"] = context;
    return request;
}

std::string outcome(const Json& request) {
    // The result holds an optional: the first star takes the value of a successful result, the
    // second the context inside it. Absence is thus a success and not an error.
    auto result = mr::requested(request);
    if (!result.ok()) return result.error();
    return *result ? dump_compact(**result) : "(none)";
}

}  // namespace

TEST(MerchantRetrieval, NormalisesAValidContextAndRefusesEveryBrokenRule) {
    const std::string invalid(mr::INVALID_CONTEXT);
    // Accepted contexts come out in a fixed key order whatever the input order. Optional members
    // that are absent stay absent, while an empty answer list is kept. Trimming also removes
    // Unicode spaces such as U+00A0 and U+3000, and text made only of them counts as empty.
    struct Case {
        const char* context;
        std::string expected;
    } cases[] = {
        {R"({"version": 1, "originalRequest": "  A calm store\n", "currentFeedback": " darker ",
             "answerTexts": [" yes "]})",
         R"({"version":1,"originalRequest":"A calm store","currentFeedback":"darker","answerTexts":["yes"]})"},
        {R"({"answerTexts": [], "originalRequest": "x", "version": 1})", R"({"version":1,"originalRequest":"x","answerTexts":[]})"},
        {"{\"version\": 1, \"originalRequest\": \"\u00a0 متجر هادئ\u3000\"}",
         R"({"version":1,"originalRequest":"متجر هادئ"})"},
        {"{\"version\": 1, \"originalRequest\": \"\u3000\u2028\"}", invalid},
        {"null", invalid},
        {R"("text")", invalid},
        {R"({"version": 1, "originalRequest": "   "})", invalid},
        {R"({"version": 1, "originalRequest": "x", "extra": 1})", invalid},
        {R"({"version": 1.0, "originalRequest": "x"})", invalid},
        {R"({"version": "1", "originalRequest": "x"})", invalid},
        {R"({"version": 2, "originalRequest": "x"})", invalid},
        {R"({"version": 1})", invalid},
        {R"({"version": 1, "originalRequest": "x", "currentFeedback": ""})", invalid},
        {R"({"version": 1, "originalRequest": "x", "answerTexts": "yes"})", invalid},
        {R"({"version": 1, "originalRequest": "x", "answerTexts": [1]})", invalid},
    };
    // Parsing keeps 1.0 as a floating-point number, so the version check can refuse it although it
    // equals 1.
    for (const Case& c : cases) EXPECT_EQ(outcome(request_with(Json::parse(c.context))), c.expected) << c.context;
    // Without the key there is nothing to check, whereas a key holding null is refused above.
    EXPECT_EQ(outcome(Json::object()), "(none)");
}

TEST(MerchantRetrieval, LimitsApplyAfterTrimming) {
    Json context = Json::parse(R"({"version": 1})");
    // Four spaces bring the raw text over the limit, yet it passes because the length is measured
    // after trimming.
    context["originalRequest"] = "  " + std::string(mr::MAX_ORIGINAL_REQUEST_BYTES, 'a') + "  ";
    EXPECT_TRUE(mr::requested(request_with(context)).ok());
    context["originalRequest"] = std::string(mr::MAX_ORIGINAL_REQUEST_BYTES + 1, 'a');
    EXPECT_FALSE(mr::requested(request_with(context)).ok());

    // The request text is made valid again, so the refusal below can only come from the number of
    // answers: 15 pass and the sixteenth doesn't.
    context["originalRequest"] = "x";
    context["answerTexts"] = Json::array();
    for (int i = 0; i < 15; ++i) context["answerTexts"].push_back("answer");
    EXPECT_TRUE(mr::requested(request_with(context)).ok());
    context["answerTexts"].push_back("one more");
    EXPECT_FALSE(mr::requested(request_with(context)).ok());
}
