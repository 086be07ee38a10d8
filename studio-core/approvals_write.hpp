// A change of theme files together with the approvals list and the project record that
// either completes or is put back: every file written is journalled first (with what it held),
// staged pictures are removed unless the change completes, and records marked in the approvals
// list are put back to what they were. Used by the single and group decisions and by the
// apply of a finished turn's edits; callers hold the project's approvals lock.
#pragma once

#include "studio-core/applied_images.hpp"
#include "studio-core/json.hpp"
#include "studio-core/result.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace studio_core {
class Studio;
}

namespace studio_core::approvals {

namespace fs = std::filesystem;

class JointWrite {
public:
    JointWrite(Studio& studio, fs::path project_dir, Json project);

    // Journals the file and writes `after` to it, or removes it when `after` is nothing.
    // A failed write stays journalled, so a roll-back covers it too.
    [[nodiscard]] Result<void> write(const std::string& rel, std::optional<std::string> before,
                                     std::optional<std::string> after);
    [[nodiscard]] Result<void> stage_images(const Json& edits);
    // Marks the records of `ids` in `list` and writes the list.
    [[nodiscard]] Result<void> record(std::vector<Json>& list, const std::vector<Json>& ids,
                                      const std::function<void(Json&)>& mark);
    // Marks the project changed, takes the checkpoint after the change and keeps the pictures.
    [[nodiscard]] Result<void> finish(std::string_view message, const std::optional<std::string>& note);
    // Keeps the pictures without a project update or a checkpoint (nothing was written).
    void keep_images() { images_.commit(); }

    // Puts everything back, files in reverse order; true when all of it is as before.
    bool roll_back();

private:
    struct Written {
        std::string rel;
        std::optional<std::string> before;
        std::optional<std::string> after;
    };
    struct Marked {
        Json before;
        Json after;
    };
    Studio& studio_;
    fs::path dir_;
    Json project_;
    std::vector<Written> journal_;
    std::vector<Marked> marked_;
    attachments::AppliedImages images_;
};

}  // namespace studio_core::approvals
