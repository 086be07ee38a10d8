/*
 * Applies batches of agent proposals without a separate decision for each, either under an
 * explicit grant or under the project's approval mode. A batch that qualifies is reviewed and then
 * written between two checkpoints, and the caller's records are updated along with the stored
 * ones. A batch that does not qualify is no error: it answers 0 and leaves the theme, the proposal
 * list and the checkpoints alone. A write that fails halfway does answer with an error, after the
 * files already written have been put back. Size limits on written files are used to make a chosen
 * write fail.
 */
#include "studio-core/approvals.hpp"

#include "approvals_fixture.hpp"
#include "studio-core/approval_mode.hpp"
#include "studio-core/files.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace approvals = studio_core::approvals;
namespace files = studio_core::files;
using approvals_test::clean_review;
using approvals_test::FileSizeLimit;
using approvals_test::Project;
using studio_core::Json;
using studio_core::Result;
namespace fs = std::filesystem;

namespace {

// Applies the proposals under a task grant, with fixed checkpoint messages that the tests compare
// later. The vector is passed by reference because the call changes the records in it.
Result<std::size_t> grant(Project& p, std::vector<Json>& proposals) {
    return p.studio.apply_granted_edits(p.id, proposals, std::string("Make it blue"), approvals::GRANT_TASK,
                                        approvals::BEFORE_APPROVED_EDIT, approvals::APPROVED_EDIT);
}

// Sets the mode directly with the current registry record. ASSERT_TRUE needs a function returning
// void, and on failure it leaves only this helper, not the test that called it.
void set_mode(Project& p, std::string_view mode) {
    Json requested = std::string(mode);
    ASSERT_TRUE(p.studio.project_approval_mode(p.registry_record(), &requested).ok());
}

}  // namespace

TEST(ApplyEdits, AGrantedTurnIsWrittenBetweenTwoCheckpoints) {
    Project p;
    p.put("a.css", "a");
    std::vector<Json> proposals = p.agent(Json{{"a.css", "a2"}, {"sections/new.jinja", "n"}}, "turn-4");
    auto written = grant(p, proposals);
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(*written, 2u);
    EXPECT_EQ(p.get("a.css"), "a2");
    EXPECT_EQ(p.get("sections/new.jinja"), "n");
    // The caller's copy and the stored record must agree in full, including the grant, not only in
    // their status.
    for (const Json& record : proposals) {
        EXPECT_EQ(record["status"], "allowed");
        EXPECT_EQ(record["grant"], "task");
        EXPECT_EQ(p.stored(record["id"]), record);
    }
    EXPECT_EQ(p.checkpoints(), (std::vector<std::string>{"Before approved edit", "Approved edit"}));
    EXPECT_EQ(p.registry_record()["dirty"], true);
}

TEST(ApplyEdits, TheApprovalModeChoosesTheGrant) {
    struct Case {
        std::string_view mode;
        std::size_t written;
        const char* grant;
        std::vector<std::string> checkpoints;
    };
    // A null grant marks the mode that applies nothing, so its proposal must stay pending and have
    // no checkpoints. Every case gets a new project, since a mode or checkpoint left over would
    // change the next result.
    for (const Case& c : std::vector<Case>{
             {studio_core::approval_mode::ASK, 0, nullptr, {}},
             {studio_core::approval_mode::ACCEPT_EDITS, 1, "session", {"Before session-approved edits", "Session-approved edits"}},
             {studio_core::approval_mode::ALWAYS_EDITS, 1, "project", {"Before project-approved edits", "Project-approved edits"}},
         }) {
        Project p;
        set_mode(p, c.mode);
        std::vector<Json> proposals = p.agent(Json{{"a.css", "a"}});
        auto written = p.studio.apply_preapproved_edits(p.id, proposals, std::nullopt);
        ASSERT_TRUE(written.ok()) << written.error();
        EXPECT_EQ(*written, c.written) << c.mode;
        EXPECT_EQ(p.checkpoints(), c.checkpoints) << c.mode;
        EXPECT_EQ(proposals[0]["status"], c.grant ? "allowed" : "pending") << c.mode;
        if (c.grant) {
            EXPECT_EQ(proposals[0]["grant"], c.grant) << c.mode;
        }
    }

    // "ask" decides before anything is read; an empty list before the project is looked up.
    Project p;
    std::vector<Json> proposals = p.agent(Json{{"a.css", "a"}});
    // Replaces the stored proposal list with an object, which is no list of proposals. The project
    // was never given a mode, so "ask" applies and the call has to answer 0 without needing this
    // content.
    test_support::write_file(approvals::file(p.root), "{}");
    EXPECT_EQ(*p.studio.apply_preapproved_edits(p.id, proposals, std::nullopt), 0u);
    std::vector<Json> none;
    EXPECT_EQ(*p.studio.apply_preapproved_edits("not-registered", none, std::nullopt), 0u);
}

TEST(ApplyEdits, BatchesThatDoNotQualifyApplyNothing) {
    // Built outside the table because one lambda captures it by reference; it has to outlive the
    // loop that calls that lambda.
    Json not_ready = clean_review();
    not_ready["adoptionReady"] = false;
    struct Case {
        const char* what;
        std::function<std::vector<Json>(Project&)> make;
    };
    // Each entry prepares one batch that breaks a single rule and returns the records to be
    // granted. The lambdas receive the project so that they can also prepare files, stored records
    // and review replies.
    for (const Case& c : std::vector<Case>{
             {"no pending normal proposal",
              [](Project& p) {
                  // The only proposal touches a path that is not of the normal tier, so nothing is
                  // left for the grant to cover.
                  p.put("package.json", "{}");
                  return p.agent(Json{{"package.json", "{\"x\":1}"}});
              }},
             {"two tasks",
              [](Project& p) {
                  // Two calls with different task ids; the files themselves would be acceptable,
                  // so only the mixed tasks can stop the batch.
                  std::vector<Json> one = p.agent(Json{{"a.css", "a"}}, "turn-1");
                  std::vector<Json> two = p.agent(Json{{"b.css", "b"}}, "turn-2");
                  one.push_back(two[0]);
                  return one;
              }},
             {"manual source",
              [](Project& p) {
                  std::vector<Json> one = p.agent(Json{{"a.css", "a"}});
                  // The second record comes from a manual proposal and belongs to no agent task,
                  // which a task grant does not cover.
                  one.push_back(p.propose("b.css", "b"));
                  return one;
              }},
             {"letter case",
              [](Project& p) {
                  std::vector<Json> one = p.agent(Json{{"x/Hero.css", "a"}});
                  // The two paths differ only in letter case. On a file system that ignores case
                  // they name one file, and the second write would replace the first.
                  one.push_back(p.agent(Json{{"x/hero.css", "b"}})[0]);
                  return one;
              }},
             {"a sensitive path marked normal",
              [](Project& p) {
                  std::vector<Json> one = p.agent(Json{{"scripts/deploy.js", "rm -rf"}});
                  // Both the stored record and the caller's copy are changed to "normal", so they
                  // do not contradict each other. The refusal therefore has to come from judging
                  // the path again and not from trusting the recorded tier.
                  std::vector<Json> list = p.list();
                  list[0]["tier"] = "normal";
                  one[0]["tier"] = "normal";
                  EXPECT_TRUE(approvals::write(p.root, list).ok());
                  return one;
              }},
             {"not stored",
              [](Project& p) {
                  std::vector<Json> one = p.agent(Json{{"a.css", "a"}});
                  // This record looks pending and normal but has no stored counterpart, so one
                  // good proposal beside it must not be applied alone.
                  one.push_back(Json{{"id", "ghost"}, {"tier", "normal"}, {"status", "pending"}});
                  return one;
              }},
             {"review cannot run",
              [](Project& p) {
                  // With an empty list of replies the review has no answer to give, and a missing
                  // verdict counts as a refusal.
                  p.reviews(Json::array());
                  return p.agent(Json{{"a.css", "a"}});
              }},
             {"review refuses",
              [&](Project& p) {
                  p.review(not_ready);
                  return p.agent(Json{{"a.css", "a"}});
              }},
             {"changed during the review",
              [](Project& p) {
                  // The second argument makes b.css appear while the review runs. The proposal
                  // expected no such file, so the state has to be compared again after the review
                  // and before the first write.
                  p.reviews(Json::array({clean_review()}), Json{{"b.css", "appeared"}});
                  return p.agent(Json{{"a.css", "a"}, {"b.css", "b"}});
              }},
         }) {
        Project p;
        std::vector<Json> proposals = c.make(p);
        // Taken after the batch is prepared, so records that a case altered on purpose belong to
        // the expected state.
        std::vector<Json> list_before = p.list();
        auto written = grant(p, proposals);
        // Not qualifying is a successful answer of 0; the proposals stay pending and can still be
        // decided one by one.
        ASSERT_TRUE(written.ok()) << c.what << ": " << written.error();
        EXPECT_EQ(*written, 0u) << c.what;
        EXPECT_EQ(p.list(), list_before) << c.what;
        EXPECT_FALSE(p.has("a.css")) << c.what;
        EXPECT_TRUE(p.checkpoints().empty()) << c.what;
    }
}

TEST(ApplyEdits, SixtyFourIsTheLargestBatch) {
    Project p;
    Json edits = Json::object();
    for (int i = 0; i < 65; ++i) edits["s/f" + std::to_string(i) + ".css"] = "x";
    std::vector<Json> all = p.agent(edits);
    // One proposal too many stops the whole batch; it is not cut down to the first 64.
    EXPECT_EQ(*grant(p, all), 0u);
    EXPECT_FALSE(p.has("s/f0.css"));
    // Dropping the last of 65 leaves exactly 64. The same records can be granted now because the
    // refused attempt left them pending.
    all.pop_back();
    EXPECT_EQ(*grant(p, all), 64u);
    EXPECT_TRUE(p.has("s/f0.css"));
}

TEST(ApplyEdits, UnchangedFilesAreAllowedButNeitherWrittenNorCounted) {
    Project p;
    p.put("a.css", "same");
    p.put("b.css", "b");
    std::vector<Json> proposals = p.agent(Json{{"a.css", "same"}, {"b.css", "b2"}});
    // Two proposals are allowed but only b.css differs from the theme, so the count is 1.
    EXPECT_EQ(*grant(p, proposals), 1u);
    EXPECT_EQ(proposals[0]["status"], "allowed");

    // With nothing to write there is no point in checkpoints, and the project must not be marked
    // changed, yet the decision is still stored.
    Project q;
    q.put("a.css", "same");
    std::vector<Json> unchanged = q.agent(Json{{"a.css", "same"}});
    EXPECT_EQ(*grant(q, unchanged), 0u);
    EXPECT_EQ(q.stored(unchanged[0]["id"])["status"], "allowed");
    EXPECT_TRUE(q.checkpoints().empty());
    EXPECT_EQ(q.registry_record()["dirty"], false);
}

// The loop moves the failing file through the batch. With failing = 2, a.css has been overwritten
// and b.css created by the time c.css fails, so the rollback has to restore one file and delete
// another.
TEST(ApplyEdits, AFailureAtTheNthFileLeavesTheThemeExactlyAsBefore) {
    for (std::size_t failing = 0; failing < 3; ++failing) {
        Project p;
        p.put("a.css", "a");
        p.put("c.css", "c");
        Json edits = Json::object();
        for (std::size_t i = 0; i < 3; ++i) {
            std::string rel = std::string(1, static_cast<char>('a' + i)) + ".css";
            // 8000 characters exceed the limit of 4000 set below, while the short texts stay well
            // under it.
            edits[rel] = i == failing ? std::string(8000, 'x') : "new " + rel;
        }
        std::vector<Json> proposals = p.agent(edits);
        std::vector<Json> list_before = p.list();
        // The lambda ends the limit's lifetime as soon as the grant returns. The proposals were
        // stored before it, and the checks after it run with no limit in force.
        Result<std::size_t> written = [&] {
            FileSizeLimit limit(4000);
            return grant(p, proposals);
        }();
        EXPECT_EQ(written.error(), files::FILE_FAILURE) << failing;
        EXPECT_EQ(p.get("a.css"), "a") << failing;
        EXPECT_FALSE(p.has("b.css")) << failing;
        EXPECT_EQ(p.get("c.css"), "c") << failing;
        EXPECT_EQ(p.list(), list_before) << failing;
        // The caller's records must not claim a decision that was undone on disk.
        for (const Json& record : proposals) EXPECT_EQ(record["status"], "pending") << failing;
        // The checkpoint taken before the first write remains; it holds the theme as it was.
        EXPECT_EQ(p.checkpoints(), (std::vector<std::string>{"Before approved edit"})) << failing;
        // Reads the file from the checkpoint store's latest commit, which shows that the
        // checkpoint was taken before a.css was touched.
        EXPECT_EQ(test_support::git_output(studio_core::git_checkpoint::store_path(p.root), "show HEAD:a.css"), "a");
    }
}

// The write of a.css succeeds because "small" fits the limit, then b.css fails at 8000 characters.
// Putting the old a.css back would need another 8000, which fails as well, so the error must
// differ from that of a completed rollback.
TEST(ApplyEdits, ARollbackThatCannotRestoreEverySaysSo) {
    Project p;
    p.put("a.css", std::string(8000, 'o'));
    std::vector<Json> proposals = p.agent(Json{{"a.css", "small"}, {"b.css", std::string(8000, 'x')}});
    Result<std::size_t> written = [&] {
        FileSizeLimit limit(4000);
        return grant(p, proposals);
    }();
    EXPECT_EQ(written.error(), approvals::BATCH_ROLLBACK_INCOMPLETE);
    // The first checkpoint must survive this case above all, since it was taken while the old
    // a.css was still in place.
    EXPECT_EQ(p.checkpoints(), (std::vector<std::string>{"Before approved edit"}));
}
