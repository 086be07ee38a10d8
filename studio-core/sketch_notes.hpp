// Sketch notes: a store sketch made outside a chat turn recorded in the active conversation as
// a merchant message and a reply, optionally with one question card of up to three choices.
// The command holds the conversation lock, the project state lock and the task map lock.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <cstddef>
#include <optional>
#include <string_view>

namespace studio_core::conversations {

inline constexpr std::size_t MAX_SKETCH_TEXT_CHARS = 2000;
inline constexpr std::size_t MAX_QUESTION_CHARS = 300;
inline constexpr std::size_t MAX_CHOICE_CHARS = 80;
inline constexpr std::size_t MAX_CHOICES = 3;

inline constexpr std::string_view SKETCH_OUT_OF_LIMIT = "Sketch note is outside its safe limit";
inline constexpr std::string_view CHAT_CHANGED = "تغيّرت المحادثة. / The chat changed.";
inline constexpr std::string_view TASK_NOT_LOADED = "Conversation task is not loaded";
inline constexpr std::string_view WAIT_FOR_REPLY =
    "انتظر حتى ينتهي الرد الحالي. / Wait for the current reply to finish.";
inline constexpr std::string_view INVALID_SKETCH_QUESTION = "Invalid sketch question";

// Nothing for null or absent, else the question card {`id`, `items`: [{`id` "sketch",
// `prompt`, `choices`}]}, or the refusal.
[[nodiscard]] Result<std::optional<Json>> sketch_question(const Json* question);

}  // namespace studio_core::conversations
