// Edit proposals: every change to a theme file from the code editor, the agents and the panels
// is first a record of ".kiv-studio/approvals.json" (newest first) holding the whole content
// before and after, proven by their hashes when the change is decided or applied. The
// proposal, decision and apply operations are Studio members (studio.hpp); this header holds
// their texts and the pieces they share.
//
// Concurrency: every read-change-write of one project's approvals file happens under that
// project's approvals lock (`approvals::lock`), held by a decision or an apply from its first
// read of the list to its last write, so that no change of the list is lost and no decision
// sees a record that another is changing. Lock order: the router's project lock, then the
// approvals lock, then the registry lock, then the task-map mutex; the approvals lock is never
// taken while the task-map mutex is held.
#pragma once

#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace studio_core {
class Studio;
}

namespace studio_core::approvals {

namespace fs = std::filesystem;

// ---- Proposals ----------------------------------------------------------------------------
inline constexpr std::string_view REMOVE_MISSING = "الملف غير موجود. / The file to remove does not exist.";
inline constexpr std::string_view EDIT_TOO_LARGE = "Edit exceeds 2 MB limit";
inline constexpr std::string_view EXISTING_TOO_LARGE = "Existing file exceeds editor limit";
inline constexpr std::string_view UNKNOWN_SOURCE = "Unknown edit source";
inline constexpr std::string_view INVALID_BASELINE = "Invalid proposal baseline";
inline constexpr std::string_view BASELINE_CHANGED =
    "تغيّر الملف بعد قراءته أو أُنشئ في مسار الإضافة. اطلب تحديث التعديل. / The file changed after it was read or appeared at the new path; request a refreshed edit.";
inline constexpr std::string_view INVALID_NATIVE_TURN = "Invalid native turn";
inline constexpr std::string_view DUPLICATE_PATH = "Duplicate proposal path";

// ---- Single decision ----------------------------------------------------------------------
inline constexpr std::string_view APPROVAL_NOT_FOUND = "Approval not found";
inline constexpr std::string_view APPROVAL_USED = "Approval has already been used or expired";
inline constexpr std::string_view ONLY_ALLOW_ONCE = "Only explicit one-time approval is supported";
inline constexpr std::string_view CONTENT_ALTERED = "Proposed content was altered";
inline constexpr std::string_view FILE_CHANGED =
    "تغيّر الملف؛ راجع الفرق واطلب موافقة جديدة. / File changed; propose the edit again.";
inline constexpr std::string_view CHECK_UNAVAILABLE =
    "تعذّر فحص الملف؛ بقي محفوظًا للمراجعة. / Could not check the file; it remains pending.";
inline constexpr std::string_view NEEDS_DEFINITIONS =
    "الملف يحتاج تعريفات تنسيق غير مطبّقة. إن كانت في ملف آخر من نفس الرد فوافق على الملفات المرتبطة معًا، أو أضف قيمًا احتياطية. / This file needs styling definitions that are not applied. If they are in another file from the same reply, approve the linked files together; otherwise add fallbacks.";
inline constexpr std::string_view SOURCE_CHECK_FAILED =
    "لم يجتز مقترح الملف فحص المصدر؛ بقي محفوظًا للمراجعة. / The source proposal did not pass its check and remains pending.";

// ---- Group decision -----------------------------------------------------------------------
inline constexpr std::string_view CHOOSE_GROUP =
    "اختر من ملفين إلى 64 ملفًا من نفس الرد لاتخاذ قرار واحد عليها. / Choose 2 to 64 files from the same reply to review together.";
inline constexpr std::string_view LINKED_FILE_CHANGED =
    "تغيّر أحد الملفات المرتبطة؛ لم يُطبّق أي ملف. اطلب تعديلًا جديدًا. / A linked file changed; nothing was applied. Request a fresh edit.";
inline constexpr std::string_view GROUP_CHECK_UNAVAILABLE =
    "تعذّر فحص الملفات؛ بقيت محفوظة للمراجعة. / Could not check the files; they remain pending.";
inline constexpr std::string_view GROUP_CHECK_FAILED =
    "هذه الدفعة تحتوي أخطاء كود أو اعتماديات ناقصة؛ بقيت الملفات محفوظة للمراجعة ولم يُطبّق أي ملف. / This batch contains source errors or missing dependencies; files remain pending and nothing was applied.";
// Followed by the failure and ")".
inline constexpr std::string_view GROUP_RESTORED =
    "تعذّر حفظ الملفات المرتبطة معًا؛ أُعيدت كما كانت ولم يُطبّق أي ملف. / The linked files could not be saved together; they were restored and nothing was applied. (";
// Around the id of the checkpoint to go back to: first, id, middle, id, last.
inline constexpr std::string_view RESTORE_NEEDED_FIRST = "تعذّر حفظ الملفات معًا ولم تكتمل الإعادة؛ استرجع النقطة ";
inline constexpr std::string_view RESTORE_NEEDED_MIDDLE =
    " من السجل. / The files could not be saved together and could not all be restored; restore checkpoint ";
inline constexpr std::string_view RESTORE_NEEDED_LAST = " from history.";
inline constexpr std::size_t MIN_GROUP = 2;
inline constexpr std::size_t MAX_GROUP = 64;

// ---- Applying a finished turn's edits -----------------------------------------------------
inline constexpr std::string_view BATCH_LINKED_CHANGED = "A linked proposal changed; batch adoption stopped";
inline constexpr std::string_view BATCH_ROLLBACK_INCOMPLETE =
    "تعذر استرجاع الدفعة بالكامل؛ بقيت نسخة الرجوع محفوظة. / Batch rollback needs attention; its checkpoint is preserved.";
inline constexpr std::size_t MAX_BATCH = 64;

// ---- Task services ------------------------------------------------------------------------
inline constexpr std::string_view FINISH_CURRENT_REQUEST =
    "أنهِ الطلب الحالي أو أوقفه أولًا. / Finish or cancel the current request first";

// ---- Checkpoint messages and grants -------------------------------------------------------
inline constexpr std::string_view BEFORE_APPROVED_EDIT = "Before approved edit";
inline constexpr std::string_view APPROVED_EDIT = "Approved edit";
inline constexpr std::string_view BEFORE_APPROVED_EDITS = "Before approved edits";
inline constexpr std::string_view APPROVED_EDITS = "Approved edits";
inline constexpr std::string_view BEFORE_PROJECT_EDITS = "Before project-approved edits";
inline constexpr std::string_view PROJECT_EDITS = "Project-approved edits";
inline constexpr std::string_view BEFORE_SESSION_EDITS = "Before session-approved edits";
inline constexpr std::string_view SESSION_EDITS = "Session-approved edits";
inline constexpr std::string_view GRANT_TASK = "task";
inline constexpr std::string_view GRANT_SESSION = "session";
inline constexpr std::string_view GRANT_PROJECT = "project";

inline constexpr std::size_t MAX_EDIT_BYTES = 2097152;
inline constexpr std::size_t MAX_TASK_ID = 128;

// ---- Shared pieces ------------------------------------------------------------------------

// The project's approvals lock (see the header comment). Held only by the operations of this
// module and by the writers of the approvals file elsewhere.
[[nodiscard]] std::unique_lock<std::mutex> lock(const fs::path& project_dir);

fs::path file(const fs::path& project_dir);
[[nodiscard]] Result<void> write(const fs::path& project_dir, const std::vector<Json>& list);

// The full Unicode lower-case form of a path; two proposals for one file never differ in it.
std::string folded(std::string_view path);

// The content of a theme file as a proposal sees it: nothing when its metadata cannot be read
// (it does not exist); the path is checked first and the bytes are read beneath the theme.
[[nodiscard]] Result<std::optional<std::string>> current(const fs::path& theme, std::string_view rel);

// Puts one written file back: true when it now holds `before` (or, with no `before`, does not
// exist). A file that holds neither what was written nor what was there is left alone.
// `written` is nothing for a removal.
bool restore_file(const fs::path& theme, std::string_view rel, const std::optional<std::string>& before,
                  const std::optional<std::string>& written);

// The title of the request of the project's task, for checkpoint notes: from the task in
// memory, else from ".kiv-studio/task.json".
std::optional<std::string> turn_note(Studio& studio, std::string_view project_id, const fs::path& project_dir);

// The record of `list` whose "id" equals `id`, or nothing.
Json* find(std::vector<Json>& list, const Json& id);

// Whether the member is exactly this text.
bool text_is(const Json& record, std::string_view name, std::string_view text);
// The member, or null when it is absent.
Json value_or_null(const Json& record, std::string_view name);

}  // namespace studio_core::approvals

namespace studio_core::projects {

// True when a review allows the reviewed edits to be adopted.
bool review_adopts(const Json& review);

// The files the reviewed edits need that were not applied with them.
std::vector<std::string> dependency_files(const Json& review);

// Puts one file of a failed joint write back (see approvals::restore_file).
bool restore_group_file(const std::filesystem::path& theme, std::string_view rel,
                        const std::optional<std::string>& before, std::string_view written);

}  // namespace studio_core::projects
