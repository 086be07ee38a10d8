// Design discovery options of a turn request: the design mode ("discover" or "page"), the page
// a page turn builds and its companion, the chosen references and the visual-review flag,
// checked and normalised before a turn or an engine run uses them. Pure functions of JSON;
// safe from any thread.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace studio_core::design_discovery {

inline constexpr std::string_view REPAIR_NOT_BOOLEAN = "repairContext must be a boolean";
inline constexpr std::string_view VISUAL_REVIEW_NOT_TRUE = "designVisualReview must be true";
inline constexpr std::string_view MODE_FIRST = "Choose a design mode before a page or references";
inline constexpr std::string_view INVALID_MODE = "Invalid design mode";
inline constexpr std::string_view DISCOVERY_NOT_REPAIR = "Discovery cannot be a validation repair";
inline constexpr std::string_view VISUAL_REVIEW_ONE_PAGE =
    "Visual review requires one page and cannot be a validation repair";
inline constexpr std::string_view CHOOSE_PAGE = "Choose a design page";
inline constexpr std::string_view DISCOVERY_NO_PAGE = "Discovery does not select a page for editing";
inline constexpr std::string_view TOO_MANY_REFERENCES = "Choose at most three design references";
inline constexpr std::string_view INVALID_REFERENCE = "Invalid design reference";
inline constexpr std::string_view DUPLICATE_REFERENCE = "Duplicate design reference";
inline constexpr std::string_view INVALID_JOINED_PAGES = "Invalid joined design pages";

inline constexpr std::array<std::string_view, 6> PAGES = {"foundation", "home",    "product",
                                                         "catalog",    "cart",    "content"};

// The design options object: only "designMode", "repairContext", "designVisualReview",
// "designPage", "designWith" and "designReferenceIds", in that order, each only when set.
[[nodiscard]] Result<Json> options(const Json& request);

// The companion pages a page build carries: nothing without "designWith".
[[nodiscard]] Result<std::optional<Json>> joined_pages(const Json& request, std::string_view page);

// 1 to 96 bytes of ASCII letters, digits, "-" and "_".
bool reference_id(std::string_view id);

}  // namespace studio_core::design_discovery
