#include "studio-core/applied_images.hpp"
#include "studio-core/approvals.hpp"

#include "approvals_fixture.hpp"
#include "studio-core/attachments.hpp"
#include "studio-core/files.hpp"

#include <gtest/gtest.h>

namespace approvals = studio_core::approvals;
namespace attachments = studio_core::attachments;
namespace files = studio_core::files;
using approvals_test::Project;
using studio_core::Json;
namespace fs = std::filesystem;

namespace {

// The task of a turn that ended with these proposals waiting.
void waiting_task(Project& p, const std::vector<Json>& proposals) {
    Json copies = Json::array();
    for (const Json& record : proposals) copies.push_back(Json{{"id", record["id"]}, {"status", "pending"}});
    p.studio.inner().task_table.lock()->operator[](p.id).document = Json{
        {"id", "turn-1"}, {"projectId", p.id}, {"status", "awaiting-approval"}, {"phase", "stage"},
        {"proposalMessageId", "m2"}, {"approvals", copies},
        {"messages", Json::array({Json{{"id", "m1"}, {"role", "user"}, {"content", "hi"}},
                                  Json{{"id", "m2"}, {"role", "assistant"}, {"proposalStatus", "proposed"}}})}};
}

Json task_of(Project& p) { return p.studio.inner().task_table.lock()->at(p.id).document; }

std::string tiny_png() { return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29); }

}  // namespace

TEST(TaskApprovals, DecisionsSettleTheProposalMessageAndTheTask) {
    struct Case {
        const char* what;
        std::vector<std::string> decisions;  // per proposal; "" leaves it pending
        const char* message_status;          // nullptr: no proposalStatus left
        const char* task_status;
    };
    for (const Case& c : std::vector<Case>{
             {"one allowed, one denied", {"allow-once", "deny"}, nullptr, "complete"},
             {"all denied", {"deny", "deny"}, "not-applied", "complete"},
             {"one still pending", {"deny", ""}, "proposed", "awaiting-approval"},
         }) {
        Project p;
        std::vector<Json> proposals = p.agent(Json{{"a.css", "a"}, {"b.css", "b"}});
        waiting_task(p, proposals);
        for (std::size_t i = 0; i < proposals.size(); ++i) {
            if (!c.decisions[i].empty()) {
                auto answer = p.resolve(proposals[i]["id"], c.decisions[i]);
                ASSERT_TRUE(answer.ok()) << c.what << ": " << answer.error();
            }
        }
        Json task = task_of(p);
        const Json& message = task["messages"][1];
        if (c.message_status) {
            EXPECT_EQ(message["proposalStatus"], c.message_status) << c.what;
        } else {
            EXPECT_FALSE(message.contains("proposalStatus")) << c.what;
        }
        EXPECT_EQ(task["status"], c.task_status) << c.what;
        EXPECT_EQ(task["approvals"].size(), 2u) << c.what;
        EXPECT_EQ(task["approvals"][0]["status"], p.stored(task["approvals"][0]["id"])["status"]) << c.what;
        EXPECT_EQ(*files::json_read(p.root / ".kiv-studio/task.json", nullptr), task) << c.what;
    }
}

TEST(TaskApprovals, ATaskWhoseProposalsAreGoneCompletes) {
    Project p;
    std::vector<Json> proposals = p.agent(Json{{"a.css", "a"}});
    waiting_task(p, proposals);
    p.studio.refresh_task_approvals(p.id, {});
    Json task = task_of(p);
    EXPECT_EQ(task["approvals"], Json::array());
    EXPECT_EQ(task["status"], "complete");
    EXPECT_EQ(task["phase"], "complete");
    // A project without a task in memory is left alone.
    p.studio.refresh_task_approvals("no-task", {});
}

TEST(TaskApprovals, AttachedPicturesArePlacedBeforeATurn) {
    Project p;
    std::string png = tiny_png();
    std::string digest = files::hash(png);
    test_support::write_file(p.root / ".kiv-studio/attachments" / (digest + ".png"), png);
    Json picture = Json{{"kind", "attachment"}, {"id", digest}, {"assetSha256", digest},
                        {"label", "Merchant attachment: logo.png (store card file 1)"}};
    Json reference = Json{{"kind", "attachment"}, {"role", "reference"}, {"id", digest}, {"assetSha256", digest}};

    Json only_references = Json{{"visualReferences", Json::array({reference})}};
    ASSERT_TRUE(p.studio.place_attached_images(p.id, only_references).ok());
    EXPECT_FALSE(only_references.contains("attachedAssets"));

    Json request = Json{{"visualReferences", Json::array({reference, picture})}};
    ASSERT_TRUE(p.studio.place_attached_images(p.id, request).ok());
    std::string rel = attachments::theme_path(digest);
    EXPECT_EQ(request["attachedAssets"],
              Json::array({Json{{"name", "logo.png"}, {"sha256", digest}, {"path", rel}, {"status", "added"}}}));
    EXPECT_EQ(p.get(rel), png);
    EXPECT_EQ(p.checkpoints(), (std::vector<std::string>{"Before adding attached images"}));
    EXPECT_EQ(p.registry_record()["dirty"], true);

    // Placing again finds the picture present: no checkpoint, no project change.
    ASSERT_TRUE(p.studio.save_projects({Json{{"id", p.id}, {"root", p.root.string()}, {"dirty", false}}}).ok());
    ASSERT_TRUE(p.studio.place_attached_images(p.id, request).ok());
    EXPECT_EQ(request["attachedAssets"][0]["status"], "present");
    EXPECT_EQ(p.checkpoints().size(), 1u);
    EXPECT_EQ(p.registry_record()["dirty"], false);

    p.studio.inner().task_table.lock()->operator[](p.id).document = Json{{"status", "awaiting-approval"}};
    EXPECT_EQ(p.studio.place_attached_images(p.id, request).error(), approvals::FINISH_CURRENT_REQUEST);
}

TEST(TaskApprovals, StagedPicturesFollowTheEditTheyCameWith) {
    Project p;
    std::string png = tiny_png();
    std::string digest = files::hash(png);
    test_support::write_file(p.root / ".kiv-studio/attachments/any.png", png);
    std::string rel = attachments::theme_path(digest);
    Json edits = Json::array({Json{{"content", "<img src=\"{{ 'design-intake/" + digest + ".png' | asset_url }}\">"}}});
    {
        auto staged = attachments::AppliedImages::stage(p.root, edits);
        ASSERT_TRUE(staged.ok()) << staged.error();
        EXPECT_EQ(p.get(rel), png);
    }
    EXPECT_FALSE(p.has(rel));  // dropped without commit: taken back
    {
        auto staged = attachments::AppliedImages::stage(p.root, edits);
        ASSERT_TRUE(staged.ok());
        staged->commit();
    }
    EXPECT_EQ(p.get(rel), png);

    // An approved edit that references the picture brings it along.
    Json proposal = p.propose("sections/banner.jinja", edits[0]["content"]);
    fs::remove(p.theme / rel);
    ASSERT_TRUE(p.resolve(proposal["id"], "allow-once").ok());
    EXPECT_EQ(p.get(rel), png);
}

TEST(TaskApprovals, RecentPathsAreApprovedAgentFilesThatStillMatch) {
    Project p;
    p.put("a.css", "a");
    p.put("b.css", "b");
    std::vector<Json> proposals = p.agent(Json{{"a.css", "a2"}, {"b.css", "b2"}, {"c.css", "c"}});
    std::vector<Json> applied = proposals;
    ASSERT_TRUE(p.studio.apply_granted_edits(p.id, applied, std::nullopt, approvals::GRANT_TASK,
                                             approvals::BEFORE_APPROVED_EDIT, approvals::APPROVED_EDIT).ok());
    p.put("b.css", "changed after the approval");
    Json task = Json{{"projectId", p.id}, {"approvals", Json(applied)}};
    p.studio.inner().task_table.lock()->operator[](p.id).document = task;
    auto recent = p.studio.recent_context_paths(p.id, p.root);
    ASSERT_TRUE(recent.ok()) << recent.error();
    EXPECT_EQ(*recent, (std::vector<std::string>{"a.css", "c.css"}));

    task["projectId"] = "another";
    p.studio.inner().task_table.lock()->operator[](p.id).document = task;
    EXPECT_TRUE(p.studio.recent_context_paths(p.id, p.root)->empty());
}
