// The message tree of a conversation: an append-only JSON Lines file
// `.kiv-studio/conversations/trees/<id>.jsonl` that remembers every version of every message,
// the messages that left the chat and each return to an earlier message. From it the chat up
// to any earlier message can be rebuilt, and the abandoned branches listed.
// The tree has no lock of its own: its callers run inside the conversation command, which
// holds the conversation lock, so one process never appends to one tree from two threads.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace studio_core::conversation_tree {

namespace fs = std::filesystem;

inline constexpr std::uint64_t MAX_TREE_BYTES = 67108864;  // 64 MiB
inline constexpr std::size_t MAX_BRANCH_IDS = 100000;
inline constexpr std::size_t LABEL_CHARS = 96;

inline constexpr std::string_view TREE_UNAVAILABLE = "Conversation tree unavailable";
inline constexpr std::string_view TREE_UNSAFE = "Conversation tree is unsafe or exceeds its limit";
inline constexpr std::string_view TREE_OTHER_CHAT = "Conversation tree belongs to another chat";
inline constexpr std::string_view RETURN_SUMMARY = "The merchant returned the chat to this message.";
inline constexpr std::string_view MESSAGE_GONE =
    "هذه الرسالة ما عادت في المحادثة. / This message is no longer in the chat.";

// The tree path of an (already validated) conversation id inside the conversations folder.
fs::path file(const fs::path& folder, std::string_view conversation_id);

// RFC 3339 UTC with exactly three fractional digits and "Z".
std::string timestamp();

struct Versions {
    std::map<std::string, Json> latest;  // message id to its latest written version
    std::set<std::string> removed;       // ids currently marked removed
};

class Tree {
public:
    // An empty tree when nothing is at the path.
    [[nodiscard]] static Result<Tree> load(const fs::path& path, std::string_view conversation_id);
    // Adds the entries with one write and one data flush; nothing happens for an empty list.
    [[nodiscard]] Result<void> append(std::string_view conversation_id, std::vector<Json> added);

    // The last "message" or "branch_summary" node, when it has a text id.
    static std::optional<std::string> leaf(const std::vector<Json>& entries);
    // Message ids from the root down to the given node; cycles end the walk.
    static std::vector<std::string> branch(const std::vector<Json>& entries,
                                           const std::optional<std::string>& leaf);
    static Versions versions(const std::vector<Json>& entries);
    // Nodes by id; of two with the same id the later wins.
    static std::map<std::string, const Json*> nodes(const std::vector<Json>& entries);

    fs::path path;
    std::vector<Json> entries;  // every line but "session" lines, in file order
    bool needs_newline = false;  // the stored text ends in a line cut short
};

// Records the task's messages: new ones, new versions and those that left the chat.
[[nodiscard]] Result<void> sync(const fs::path& folder, std::string_view conversation_id,
                                const Json& messages);
// Branch items {`id`, `label`} of the places the chat was returned from, newest first.
[[nodiscard]] Result<Json> alternatives(const fs::path& folder, std::string_view conversation_id);
// Records a return to `target` and gives the chat from its start to that message.
[[nodiscard]] Result<std::vector<Json>> return_to(const fs::path& folder,
                                                  std::string_view conversation_id,
                                                  const Json& messages, std::string_view target);

}  // namespace studio_core::conversation_tree
