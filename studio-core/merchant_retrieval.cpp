/*
 * Checks the optional context of a request and rebuilds it field by field into a fresh object, so
 * that only known keys with trimmed texts go on. requested() walks the fields and passes each text
 * to merchant_text(), which trims, measures and screens it. The first failure ends the walk, and
 * these checks all answer with the same error, which does not say which rule failed.
 */
#include "studio-core/merchant_retrieval.hpp"

#include "studio-core/files.hpp"

#include <array>

namespace studio_core::merchant_retrieval {

namespace {

// Trims the ASCII and Unicode white space that JSON texts from the interface may carry.
std::string_view trim(std::string_view text) {
    // On a match `width` is the byte length of the space character, which the callers then strip;
    // otherwise it stays 1.
    auto is_space_at = [&](std::size_t i, std::size_t& width) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        width = 1;
        if (c == ' ' || (c >= '\t' && c <= '\r')) return true;
        // The other Unicode White_Space characters, as UTF-8.
        std::string_view rest = text.substr(i);
        static constexpr std::array<std::string_view, 19> WIDE = {
            "\xC2\xA0",     "\xC2\x85",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
            "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
            "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
            "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
        for (std::string_view space : WIDE) {
            if (rest.substr(0, space.size()) == space) {
                width = space.size();
                return true;
            }
        }
        return false;
    };
    std::size_t width = 0;
    while (!text.empty() && is_space_at(0, width)) text.remove_prefix(width);
    // From the back: step over the last code point and test it.
    while (!text.empty()) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so the walk goes back to its
        // first byte. For "a\xE2\x80\x89", `start` moves from 3 to 1.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // The space must reach exactly to the end. In " \x80" the space at 0 has width 1, and 0 +
        // 1 is not 2, so the stray byte stays and trimming stops.
        if (!is_space_at(start, width) || start + width != text.size()) break;
        text.remove_suffix(width);
    }
    return text;
}

}  // namespace

Error invalid() { return fail(std::string(INVALID_CONTEXT)); }

Result<std::string> merchant_text(const Json& value, std::size_t limit) {
    if (!value.is_string()) return invalid();
    std::string_view text = trim(value.get_ref<const std::string&>());
    // The limit counts bytes after trimming, not characters: an Arabic letter takes two.
    if (text.empty() || text.size() > limit) return invalid();
    if (!files::no_secret(text).ok()) return invalid();
    return std::string(text);
}

Result<std::optional<Json>> requested(const Json& request) {
    const Json* context = member(request, "merchantRetrievalContext");
    if (!context) return std::optional<Json>();
    if (!context->is_object()) return invalid();
    for (auto& [key, value] : context->items()) {
        (void)value;
        if (key != "version" && key != "originalRequest" && key != "currentFeedback" &&
            key != "answerTexts") {
            return invalid();
        }
    }
    const Json* version = member(*context, "version");
    if (!version || !version->is_number_integer() || *version != 1) return invalid();
    const Json* original = member(*context, "originalRequest");
    if (!original) return invalid();

    // The trimmed texts can hold at most 24000 + 32000 + 15 * 1000 = 71000 bytes. The larger limit
    // on the raw context below therefore bounds what these limits do not see, such as trimmed
    // white space and JSON escapes.
    Json normal = Json::object();
    normal["version"] = 1;
    normal["originalRequest"] = TRY(merchant_text(*original, MAX_ORIGINAL_REQUEST_BYTES));
    if (const Json* feedback = member(*context, "currentFeedback")) {
        normal["currentFeedback"] = TRY(merchant_text(*feedback, MAX_CURRENT_FEEDBACK_BYTES));
    }
    if (const Json* answers = member(*context, "answerTexts")) {
        if (!answers->is_array() || answers->size() > MAX_ANSWERS) return invalid();
        Json list = Json::array();
        for (const Json& answer : *answers) list.push_back(TRY(merchant_text(answer, MAX_ANSWER_BYTES)));
        normal["answerTexts"] = std::move(list);
    }
    // The size rule applies to the context as the interface sent it.
    if (dump_compact(*context).size() > MAX_CONTEXT_BYTES) return invalid();
    return std::optional<Json>(std::move(normal));
}

}  // namespace studio_core::merchant_retrieval
