// The merchant retrieval context that the interface may attach to a request: the merchant's
// original request, current feedback and question-card answers, checked and normalised before
// a turn or an engine run passes it on. Pure functions of JSON; safe from any thread.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace studio_core::merchant_retrieval {

inline constexpr std::string_view INVALID_CONTEXT =
    "سياق طلب التاجر غير صالح. / Invalid merchant retrieval context.";

inline constexpr std::size_t MAX_ORIGINAL_REQUEST_BYTES = 24000;
inline constexpr std::size_t MAX_CURRENT_FEEDBACK_BYTES = 32000;
inline constexpr std::size_t MAX_ANSWER_BYTES = 1000;
inline constexpr std::size_t MAX_ANSWERS = 15;
inline constexpr std::size_t MAX_CONTEXT_BYTES = 262144;

// Nothing when the request has no "merchantRetrievalContext"; the normalised context when it
// is valid; INVALID_CONTEXT otherwise (a null value included).
[[nodiscard]] Result<std::optional<Json>> requested(const Json& request);

// The trimmed text of a JSON text of 1 to `limit` bytes holding no secret, else INVALID_CONTEXT.
[[nodiscard]] Result<std::string> merchant_text(const Json& value, std::size_t limit);

Error invalid();

}  // namespace studio_core::merchant_retrieval
