// The conversations of a project: the index `.kiv-studio/conversations/index.json` with one
// record per conversation, the store folder with each inactive conversation's saved task, the
// guarded reader used without locks, previews and the earlier-chat records of a turn.
// Functions here take no lock; callers that change the store hold the conversation lock, the
// project state lock and the task map lock of Studio, in that order (see Studio's switching
// operations). Everything is safe to call from any thread on distinct data.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio_core {
struct Task;
}

namespace studio_core::conversations {

namespace fs = std::filesystem;

// ---- Index and records --------------------------------------------------------------------

inline constexpr std::string_view ID_PREFIX = "conversation-";
inline constexpr std::size_t MAX_CONVERSATIONS = 2000;
inline constexpr std::size_t MAX_TITLE_CHARS = 120;

inline constexpr std::string_view INVALID_TITLE =
    "اكتب اسم محادثة صالحًا حتى 120 حرفًا. / Enter a conversation title up to 120 characters.";
inline constexpr std::string_view INDEX_INVALID = "Stored conversation index is invalid";
inline constexpr std::string_view ACTIVE_MISSING = "Active conversation is missing or archived";
inline constexpr std::string_view DEFAULT_TITLE_EN = "New chat";
inline constexpr std::string_view DEFAULT_TITLE_AR = "محادثة جديدة";

struct Conversation {
    std::string id;
    std::string project_id;
    std::string title;
    bool pinned = false;
    bool archived = false;
    std::string created_at;
    std::string updated_at;
    bool auto_title = false;
};

struct Index {
    std::uint8_t version = 1;
    std::string project_id;
    std::string active_id;
    std::vector<Conversation> items;
};

// Reading a stored record: every key but `autoTitle` is required; unknown keys are ignored.
std::optional<Conversation> conversation_from_json(const Json& value);
std::optional<Index> index_from_json(const Json& value);
Json to_json(const Conversation& record);
Json to_json(const Index& index);

// "conversation-" followed by a canonical lower-case hyphenated UUID.
bool valid_id(std::string_view id);
// A canonical lower-case hyphenated UUID (36 characters).
bool canonical_uuid(std::string_view text);

// The trimmed title, or the title refusal (or the secret detector's refusal).
[[nodiscard]] Result<std::string> title(std::string_view text);
// A title taken from the first merchant message of the task, when it makes a valid one.
std::optional<std::string> prompt_title(const Json& task);
// Trimmed; when longer than `max_bytes`, cut at a character boundary and "…" appended.
std::string clip(std::string_view text, std::size_t max_bytes);

[[nodiscard]] Result<void> validate_index(const Index& index, std::string_view project_id);
// {`activeId`, `items`}: most recently updated first; `autoTitle` is not shown.
Json public_state(const Index& index);
// One record as the list view shows it.
Json summary(const Conversation& record);

// Lookups over the items, comparing ids exactly.
const Conversation* selectable(const Index& index, std::string_view id);
bool archived(const Index& index, std::string_view id);
Conversation* present(Index& index, std::string_view id);
const Conversation* present(const Index& index, std::string_view id);
const Conversation* latest_other(const Index& index);
std::vector<const Conversation*> others(const Index& index, std::string_view id);
void remove(Index& index, std::string_view id);

// Equality of two JSON values in which objects compare by their members, whatever their order.
bool same_value(const Json& a, const Json& b);

// ---- Store folder and saved tasks ---------------------------------------------------------

inline constexpr std::uint64_t MAX_STORE_FILE_BYTES = 67108864;  // 64 MiB

inline constexpr std::string_view STORAGE_NOT_LOCAL =
    "Conversation storage must be a local directory";
inline constexpr std::string_view STORAGE_FILE_UNSAFE =
    "Conversation storage file is unsafe or exceeds the size limit";
inline constexpr std::string_view INVALID_ID = "Invalid conversation identifier";
inline constexpr std::string_view STATE_INVALID = "Stored conversation state is invalid";
inline constexpr std::string_view APP_CLOSED =
    "توقفت الجولة لأن التطبيق أُغلق فجأة. ملفات مشروعك محفوظة، ومتجرك الحي لم يتغيّر. / The turn stopped because the app closed unexpectedly. Your project files are saved and your live store has not changed.";

// Ensures `.kiv-studio`, `conversations` and `tasks` are real folders; gives `conversations`.
[[nodiscard]] Result<fs::path> store(const fs::path& root);
// A missing file passes; an existing one must be a regular file of at most 64 MiB.
[[nodiscard]] Result<void> safe_file(const fs::path& path);
[[nodiscard]] Result<Json> read(const fs::path& path, Json fallback);
// As `read`, with nothing for a missing file.
[[nodiscard]] Result<std::optional<Json>> read_if_present(const fs::path& path);
[[nodiscard]] Result<void> write(const fs::path& path, const Json& value);
[[nodiscard]] Result<void> save_index(const fs::path& store, const Index& index);
[[nodiscard]] Result<fs::path> task_file(const fs::path& store, std::string_view id);
fs::path index_file(const fs::path& store);
fs::path journal_file(const fs::path& store);
fs::path project_task_file(const fs::path& root);

Json blank_task(std::string_view project_id);
[[nodiscard]] Result<Json> task_state(Json task, std::string_view project_id);
// Marks a task that was "running" when it was stored as interrupted.
Json interrupted(Json task);
// The active conversation's task: the in-memory one, else `.kiv-studio/task.json` (marked
// interrupted when it was running), else a blank task. The map is locked by the caller.
[[nodiscard]] Result<Json> current_task(const fs::path& root, std::string_view project_id,
                                        const std::map<std::string, Task>& table);
void reconcile_approvals(Json& task, const std::vector<Json>& approvals);
// The active conversation id from the index, read without a lock; nothing on any failure.
std::optional<std::string> active_conversation(const fs::path& root);

// ---- Guarded reader -------------------------------------------------------------------------

inline constexpr std::uint64_t MAX_PREVIEW_BYTES = 8388608;  // 8 MiB

inline constexpr std::string_view PREVIEW_UNSAFE_OR_LARGE =
    "تعذّرت معاينة السجل: الملف غير آمن أو يتجاوز 8 ميجابايت. / Preview storage is unsafe or exceeds 8 MiB.";
inline constexpr std::string_view PREVIEW_UNSAFE = "ملف المعاينة غير آمن. / Preview storage is unsafe.";
inline constexpr std::string_view PREVIEW_LINKED =
    "ملف المعاينة مرتبط بملف آخر. / Linked preview storage is refused.";
inline constexpr std::string_view HISTORY_TOO_LARGE =
    "السجل يتجاوز حد المعاينة. / History exceeds the preview size limit.";
inline constexpr std::string_view HISTORY_INVALID =
    "سجل المحادثة غير صالح. / Conversation history is invalid.";

// A small, plain, singly linked file parsed as JSON; writes nothing, takes no lock.
[[nodiscard]] Result<Json> preview_json(const fs::path& path);

// Reads an open file to its end, but never more than `cap` bytes; nothing on a read error.
std::optional<std::string> read_capped(int fd, std::size_t cap);

// ---- Branches and returning to an earlier message -------------------------------------------

// The task that continues from the returned messages: a blank task holding exactly them, with
// the current task's title, approvals and the work-log items that still match their requests.
Json returned_state(const Json& current, std::string_view project_id,
                    const std::vector<Json>& returned);
// The list view, with the other branches of the active conversation on its item.
Json state_with_branches(const Index& index, const fs::path& store);

// ---- Previews -------------------------------------------------------------------------------

inline constexpr std::size_t MAX_PREVIEW_MESSAGES = 10000;

inline constexpr std::string_view MESSAGES_INVALID = "Conversation history is invalid";
inline constexpr std::string_view TOO_MANY_MESSAGES =
    "السجل يتجاوز حد المعاينة. / History exceeds the preview message limit.";
inline constexpr std::string_view MESSAGE_ID_INVALID = "Conversation message identifier is invalid";
inline constexpr std::string_view MESSAGE_ROLE_INVALID = "Conversation message role is invalid";
inline constexpr std::string_view MESSAGE_CONTENT_INVALID = "Conversation message content is invalid";
inline constexpr std::string_view MESSAGE_TIME_INVALID = "Conversation message timestamp is invalid";
inline constexpr std::string_view MESSAGE_KIND_INVALID = "Conversation message kind is invalid";
inline constexpr std::string_view INVALID_PREVIEW_REQUEST =
    "طلب المعاينة غير صالح. / Invalid preview request.";
inline constexpr std::string_view INVALID_PREVIEW_ID =
    "معرّف المحادثة غير صالح. / Invalid conversation identifier.";
inline constexpr std::string_view HISTORY_FOLDER_UNSAFE =
    "مجلد سجل المحادثة غير آمن. / Conversation history directory is unsafe.";
inline constexpr std::string_view INDEX_UNREADABLE = "Conversation index is invalid";
inline constexpr std::string_view NOT_READABLE_HERE =
    "المحادثة غير متاحة للقراءة في هذا المشروع. / Chat is not available to read in this project.";

// The reduced messages of a task, for display.
[[nodiscard]] Result<Json> preview_messages(const Json& task);

// The two members of a preview or link-create input, read strictly (no other key).
struct PreviewInput {
    std::string project_id;
    std::string conversation_id;
};
std::optional<PreviewInput> preview_input(const Json& input);

// The index as a reader that writes nothing sees it: `.kiv-studio`, `conversations` and `tasks`
// looked at without following links (a failure to look gives the file-failure message,
// anything but a real folder gives `unsafe`), then the index read through the guarded reader
// ("Conversation index is invalid" when it has not the index form) and validated.
[[nodiscard]] Result<Index> guarded_index(const fs::path& root, std::string_view project_id,
                                          std::string_view unsafe);

// ---- Earlier chats in turns -----------------------------------------------------------------

inline constexpr std::size_t MEMORY_BUDGET_BYTES = 12288;

// The `memory` list of a worker request: short records of the project's other recent chats,
// oldest first. Reads files only and never fails.
Json project_memory(const fs::path& root, std::string_view project_id);

// ---- Conversation commands -------------------------------------------------------------------

inline constexpr std::string_view UNSUPPORTED_OPERATION = "Unsupported conversation operation";
inline constexpr std::string_view LIMIT_REACHED = "Conversation storage limit reached";
inline constexpr std::string_view INVALID_MESSAGE_ID = "Invalid message identifier";
inline constexpr std::string_view INVALID_CONVERSATION_TITLE = "Invalid conversation title";
inline constexpr std::string_view INVALID_PIN = "Invalid pin status";
inline constexpr std::string_view INVALID_ARCHIVE = "Invalid archive status";
inline constexpr std::string_view NOT_IN_PROJECT = "Conversation is not available in this project";
inline constexpr std::string_view NOT_SELECTABLE =
    "المحادثة غير متاحة في هذا المشروع. / Conversation is not available in this project.";
inline constexpr std::string_view OPEN_CHAT_FIRST = "افتح المحادثة أولًا. / Open the chat first.";

// ---- Switching the active conversation ------------------------------------------------------

inline constexpr std::string_view NOT_IDLE =
    "أكمل الطلب الحالي أو أوقفه، وراجع الموافقات المعلّقة قبل الانتقال لمحادثة أخرى. / Finish or stop the current request and settle its pending approvals before moving to another chat.";
inline constexpr std::string_view BUNDLES_BUSY =
    "نجهّز الباقات الآن؛ انتظر نتيجتها قبل طلب جديد. / Bundles are being created; wait for the result before starting another request.";
inline constexpr std::string_view FINISH_TURN_FIRST =
    "Finish the current turn before recovering a conversation switch";
inline constexpr std::string_view JOURNAL_INVALID = "Conversation switch journal is invalid";
inline constexpr std::string_view INVALID_DELETION_JOURNAL = "Invalid conversation deletion journal";


// Called after each numbered step of a conversation switch; lets a test stop the process at an
// exact point. Not for production use.
using StepHook = void (*)(int step);
void set_switch_step_hook(StepHook hook);
void switch_step(int step);

}  // namespace studio_core::conversations
