// Local conversation links: `rivevader://conversation/<project id>/<conversation id>`, exactly
// 111 ASCII characters. Parsing and making links take no lock and touch no file; resolving a
// link's target is `Studio::conversation_link_target`.
#pragma once

#include "studio-core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace studio_core::conversation_links {

inline constexpr std::string_view SCHEME_AND_HOST = "rivevader://conversation/";
inline constexpr std::size_t MAX_LINK_BYTES = 512;
inline constexpr std::size_t LINK_LENGTH = 111;

inline constexpr std::string_view INVALID_LINK =
    "رابط المحادثة المحلية غير صالح. / Invalid local conversation link.";
inline constexpr std::string_view INVALID_LINK_REQUEST = "Invalid conversation link request";
inline constexpr std::string_view FOLDER_UNSAFE =
    "مجلد المحادثة غير آمن. / Conversation directory is unsafe.";
inline constexpr std::string_view CHAT_UNAVAILABLE =
    "المحادثة غير متاحة أو مؤرشفة. / Chat is unavailable or archived.";
inline constexpr std::string_view HISTORY_UNAVAILABLE =
    "سجل المحادثة غير متاح. / Chat history is unavailable.";

struct LinkIds {
    std::string project_id;
    std::string conversation_id;
};

[[nodiscard]] Result<LinkIds> parse_conversation_link(std::string_view link);
[[nodiscard]] Result<std::string> conversation_link_url(std::string_view project_id,
                                                         std::string_view conversation_id);

}  // namespace studio_core::conversation_links
