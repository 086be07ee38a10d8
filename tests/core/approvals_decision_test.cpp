/*
 * Decides stored proposals one at a time or as a group and checks what each decision leaves in the
 * theme, the proposal list, the checkpoints and the registry. An allowed proposal is compared with
 * the current file, reviewed where that applies, and written between two checkpoints; a denial
 * only changes the record. Decisions are final, so a second one on the same proposal is refused,
 * even when both arrive at once. Groups follow the same path as one unit and are rolled back
 * together. The last tests call the helpers for restoring a file and for reading a review verdict
 * directly.
 */
#include "studio-core/approvals.hpp"

#include "approvals_fixture.hpp"
#include "studio-core/checkpoints.hpp"
#include "studio-core/files.hpp"
#include "studio-core/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace approvals = studio_core::approvals;
namespace files = studio_core::files;
namespace projects = studio_core::projects;
using approvals_test::clean_review;
using approvals_test::FileSizeLimit;
using approvals_test::Project;
using studio_core::Json;
using studio_core::Result;
namespace fs = std::filesystem;

namespace {

// Reads a file as it was in the snapshot's own commit, so the result does not depend on
// checkpoints taken later.
std::string show(const Project& p, const Json& snapshot, const std::string& rel) {
    return test_support::git_output(studio_core::git_checkpoint::store_path(p.root),
                                    "show " + snapshot["commitId"].get<std::string>() + ":" + rel);
}

}  // namespace

// ---- Single decision ------------------------------------------------------------------------

TEST(SingleDecision, AllowOnceWritesBetweenTwoCheckpoints) {
    Project p;
    p.put("sections/hero.jinja", "old hero");
    Json proposal = p.propose("sections/hero.jinja", "new hero");
    auto answer = p.resolve(proposal["id"], "allow-once");
    ASSERT_TRUE(answer.ok()) << answer.error();

    EXPECT_EQ((*answer)["applied"], true);
    // The answer carries the checkpoint taken before the write: its commit still has "old hero"
    // when the theme already has "new hero".
    Json snapshot = (*answer)["snapshot"];
    EXPECT_EQ(snapshot["message"], approvals::BEFORE_APPROVED_EDIT);
    EXPECT_EQ(snapshot["step"], (Json{{"source", "you"}}));
    // The note comes from the user's message in a task, and this project has no task document.
    EXPECT_FALSE(snapshot.contains("note"));
    EXPECT_EQ(show(p, snapshot, "sections/hero.jinja"), "old hero");
    EXPECT_EQ(p.get("sections/hero.jinja"), "new hero");
    EXPECT_EQ(p.stored(proposal["id"])["status"], "allowed");
    EXPECT_EQ(p.checkpoints(), (std::vector<std::string>{"Before approved edit", "Approved edit"}));
    EXPECT_EQ(p.registry_record()["dirty"], true);
    // A manual proposal outside the fixed work modes is not reviewed.
    EXPECT_TRUE(p.review_requests().empty());

    // The proposal is now "allowed", and repeating the decision must not write the file or take
    // checkpoints again.
    auto again = p.resolve(proposal["id"], "allow-once");
    EXPECT_EQ(again.error(), approvals::APPROVAL_USED);
}

TEST(SingleDecision, AgentEditsAreReviewedAndNotedAndRemovalsDeleteTheFile) {
    Project p;
    p.put("a.css", "a");
    // Puts the conversation straight into the task table. The lock is a temporary that lasts until
    // the end of this statement, so it is released before the decision below runs.
    p.studio.inner().task_table.lock()->operator[](p.id).document = Json{
        {"status", "awaiting-approval"},
        {"messages", Json::array({Json{{"role", "user"}, {"kind", "message"}, {"content", "\n  Make the hero blue  \nplease"}},
                                  Json{{"role", "user"}, {"kind", "steer"}, {"content", "faster"}}})}};
    Json edit = p.agent(Json{{"a.css", "b"}}, "turn-7")[0];
    auto answer = p.resolve(edit["id"], "allow-once");
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The note is the first line with text, trimmed: from "\n  Make the hero blue  \nplease" the
    // blank line and "please" are dropped. The later message is of kind "steer" and does not
    // replace it.
    EXPECT_EQ((*answer)["snapshot"]["note"], "Make the hero blue");
    EXPECT_EQ((*answer)["snapshot"]["step"], (Json{{"source", "agent"}, {"taskId", "turn-7"}}));
    ASSERT_EQ(p.review_requests().size(), 1u);
    // The review gets the proposed content "b" and not what the theme holds, because it runs
    // before the file is written.
    EXPECT_EQ(p.review_requests()[0]["edits"], Json::array({Json{{"path", "a.css"}, {"content", "b"}}}));

    // A removal carries "remove" in place of new content, so it is proposed with the full input
    // here.
    auto removal = p.studio.propose(Json{{"projectId", p.id}, {"path", "a.css"}, {"remove", true}, {"source", "manual"}});
    ASSERT_TRUE(removal.ok());
    auto removed = p.resolve((*removal)["id"], "allow-once");
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_FALSE(p.has("a.css"));
    // A manual removal is recorded as the user's step, without the task id of the agent edit
    // before it, although the task document is still there.
    EXPECT_EQ((*removed)["snapshot"]["step"], (Json{{"source", "you"}, {"kind", "remove"}}));
}

TEST(SingleDecision, DenyNeedsNoCurrentFile) {
    Project p;
    p.put("a.css", "a");
    Json proposal = p.propose("a.css", "b");
    // The file no longer matches what the proposal was based on. That would stop an approval, but
    // a denial writes nothing and so has no reason to compare.
    p.put("a.css", "edited by hand");
    auto answer = p.resolve(proposal["id"], "deny");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"applied", false}}));
    EXPECT_EQ(p.stored(proposal["id"])["status"], "denied");
    EXPECT_EQ(p.get("a.css"), "edited by hand");
    EXPECT_TRUE(p.checkpoints().empty());
}

TEST(SingleDecision, AStaleProposalExpiresAndWritesNothing) {
    Project p;
    p.put("a.css", "a");
    p.put("gone.css", "g");
    // Three ways to go stale: the file to edit has other content, the file to create already
    // exists, and the file to remove is gone.
    Json edited = p.propose("a.css", "b");
    Json created = p.propose("new.css", "n");
    auto removal = p.studio.propose(Json{{"projectId", p.id}, {"path", "gone.css"}, {"remove", true}, {"source", "manual"}});
    ASSERT_TRUE(removal.ok());
    p.put("a.css", "edited by hand");
    p.put("new.css", "appeared");
    fs::remove(p.theme / "gone.css");

    for (const Json& proposal : {edited, created, *removal}) {
        auto answer = p.resolve(proposal["id"], "allow-once");
        // The first attempt reports the change and also stores the status "expired". That is why
        // the second attempt is told that the proposal is used and does not compare the file
        // again.
        EXPECT_EQ(answer.error(), approvals::FILE_CHANGED) << proposal["path"];
        EXPECT_EQ(p.stored(proposal["id"])["status"], "expired");
        EXPECT_EQ(p.resolve(proposal["id"], "allow-once").error(), approvals::APPROVAL_USED);
    }
    EXPECT_EQ(p.get("a.css"), "edited by hand");
    EXPECT_EQ(p.get("new.css"), "appeared");
    // Staleness is found before the first checkpoint, so a refused decision leaves no entry in the
    // history.
    EXPECT_TRUE(p.checkpoints().empty());
}

TEST(SingleDecision, RefusalsChangeNothing) {
    Project p;
    p.put("a.css", "a");
    Json proposal = p.propose("a.css", "b");
    // The extra records are copies of a valid stored one with only the id and one further field
    // changed, so no other check can be what refuses them.
    std::vector<Json> list = p.list();
    Json foreign = list[0];
    foreign["id"] = "foreign";
    foreign["projectId"] = "another";
    Json altered = list[0];
    altered["id"] = "altered";
    // Changes the content after it was proposed. The file on disk is still current, so only a
    // check of the record itself can notice that this is not the text that was put up for
    // decision.
    altered["after"] = "evil";
    list.push_back(foreign);
    list.push_back(altered);
    ASSERT_TRUE(approvals::write(p.root, list).ok());

    struct Case {
        Json input;
        std::string error;
    };
    // The decision text must match exactly: "allow" and "allow-once " with a trailing space are
    // both refused. A record of another project gets the same answer as a used one.
    for (const Case& c : std::vector<Case>{
             {Json{{"approvalId", "nope"}, {"decision", "deny"}}, std::string(approvals::APPROVAL_NOT_FOUND)},
             {Json{{"decision", "deny"}}, "Missing input: approvalId"},
             {Json{{"approvalId", "foreign"}, {"decision", "deny"}}, std::string(approvals::APPROVAL_USED)},
             {Json{{"approvalId", proposal["id"]}}, "Missing input: decision"},
             {Json{{"approvalId", proposal["id"]}, {"decision", "allow"}}, std::string(approvals::ONLY_ALLOW_ONCE)},
             {Json{{"approvalId", proposal["id"]}, {"decision", "allow-once "}}, std::string(approvals::ONLY_ALLOW_ONCE)},
             {Json{{"approvalId", "altered"}, {"decision", "allow-once"}}, std::string(approvals::CONTENT_ALTERED)},
         }) {
        Json input = c.input;
        input["projectId"] = p.id;
        EXPECT_EQ(p.studio.resolve_approval(input).error(), c.error) << c.input.dump();
    }
    // Unlike a stale file, these refusals do not expire the proposal, so the whole list must be
    // identical.
    EXPECT_EQ(p.list(), list);
    EXPECT_EQ(p.get("a.css"), "a");

    // A running task blocks even a denial. This comes last because the status would otherwise hide
    // the errors checked above.
    p.studio.inner().task_table.lock()->operator[](p.id).document = Json{{"status", "running"}};
    EXPECT_EQ(p.resolve(proposal["id"], "deny").error(), studio_core::STOP_RUNNING_TASK);
}

TEST(SingleDecision, TheSourceCheckVerdictKeepsTheProposalPending) {
    Json asset_issue = Json{{"id", "ASSET-03"}, {"severity", "error"}, {"file", "a.css"}, {"line", 3},
                            {"message", "تعريف ناقص"}, {"messageEn", "Missing definition"}};
    // Has an ASSET-03 error but no "dependencyFiles" key, so the missing definitions must be
    // worked out from the issue.
    Json blocked = clean_review();
    blocked["introduced"] = Json::array({asset_issue});
    Json listed = clean_review();
    listed["dependencyFiles"] = Json::array({"assets/theme.css"});
    // The same error with an explicit empty list. The list takes precedence over the issue, so the
    // answer is the general failure, with the issue written out, and not a request for
    // definitions.
    Json listed_empty = blocked;
    listed_empty["dependencyFiles"] = Json::array();
    // Refused without any issue, so the error is the bare message with no detail line after it.
    Json not_ready = clean_review();
    not_ready["adoptionReady"] = false;

    struct Case {
        Json replies;
        std::string error;
    };
    // An empty array of replies means that no review can be had, which is reported differently
    // from a review that refuses. The detail line is built as file:line, rule id and then both
    // languages of the message.
    for (const Case& c : std::vector<Case>{
             {Json::array(), std::string(approvals::CHECK_UNAVAILABLE)},
             {Json::array({listed}), std::string(approvals::NEEDS_DEFINITIONS)},
             {Json::array({blocked}), std::string(approvals::NEEDS_DEFINITIONS)},
             {Json::array({listed_empty}),
              std::string(approvals::SOURCE_CHECK_FAILED) + "\na.css:3 · ASSET-03 — تعريف ناقص / Missing definition"},
             {Json::array({not_ready}), std::string(approvals::SOURCE_CHECK_FAILED)},
         }) {
        Project p;
        p.put("a.css", "a");
        p.reviews(c.replies);
        Json edit = p.agent(Json{{"a.css", "b"}})[0];
        EXPECT_EQ(p.resolve(edit["id"], "allow-once").error(), c.error) << c.replies.dump();
        // The verdict concerns the theme around the edit as much as the edit, so the proposal
        // stays open and can be allowed once the cause is gone.
        EXPECT_EQ(p.stored(edit["id"])["status"], "pending");
        EXPECT_EQ(p.get("a.css"), "a");
        EXPECT_TRUE(p.checkpoints().empty());
    }
}

TEST(SingleDecision, AFailedWriteAfterTheThemeFilePutsTheFileBack) {
    // Which write fails is chosen by size: the theme file stays below the limit, the approvals
    // file (or, with a large record, the registry) grows past it.
    struct Case {
        const char* what;
        std::size_t registry_padding;
    };
    for (const Case& c : {Case{"approvals file", 0}, Case{"project registry", 6000}}) {
        // The padding goes into an extra field of the registry record, which makes that file large
        // without touching the theme or the proposal.
        Project p(Json{{"notes", std::string(c.registry_padding, 'n')}});
        std::string before(900, 'o');
        std::string after(900, 'n');
        p.put("a.css", before);
        Json proposal = p.propose("a.css", after);
        Result<Json> answer = [&] {
            // With 6000 characters of padding the registry exceeds 4000, while the approvals file
            // still fits. Without padding the limit is 2000, which the approvals file exceeds. The
            // theme file has 900 characters and passes in both cases, so there is something to put
            // back.
            FileSizeLimit limit(c.registry_padding ? 4000 : 2000);
            return p.resolve(proposal["id"], "allow-once");
        }();
        EXPECT_EQ(answer.error(), files::FILE_FAILURE) << c.what;
        EXPECT_EQ(p.get("a.css"), before) << c.what;
        // Once the old file is back, the record must be pending again; an "allowed" record would
        // claim an edit that the theme does not have.
        EXPECT_EQ(p.stored(proposal["id"])["status"], "pending") << c.what;
        // The second checkpoint is missing because the decision failed before it counted as done.
        EXPECT_EQ(p.checkpoints(), (std::vector<std::string>{"Before approved edit"})) << c.what;
    }
}

TEST(SingleDecision, ConcurrentDecisionsOnOneProjectLoseNothing) {
    Project p;
    std::vector<Json> proposals;
    // Each proposal gets a file of its own, so one decision cannot make another proposal stale.
    for (int i = 0; i < 12; ++i) {
        std::string rel = "f" + std::to_string(i) + ".css";
        p.put(rel, "old");
        proposals.push_back(p.propose(rel, "new " + std::to_string(i)));
    }
    // Every proposal is decided twice at once, once through the command router and once
    // directly, while new proposals keep arriving: each is applied exactly once.
    std::vector<std::thread> threads;
    // Atomic because the deciding threads increment these counters without a lock of their own.
    std::atomic<int> applied{0};
    std::atomic<int> used{0};
    for (std::size_t i = 0; i < proposals.size(); ++i) {
        for (int way = 0; way < 2; ++way) {
            // The indexes are captured by value, since both loops go on while the threads run; the
            // counters and proposals are shared by reference and outlive the join below.
            threads.emplace_back([&, i, way] {
                Json input = Json{{"projectId", p.id}, {"approvalId", proposals[i]["id"]},
                                  {"decision", i % 3 == 0 ? "deny" : "allow-once"}};
                // Both entrances must exclude each other as well as themselves, so one decision of
                // each pair goes through the router and the other straight to the method.
                auto answer = way ? p.studio.invoke("approval_resolve", input) : p.studio.resolve_approval(input);
                if (answer.ok()) ++applied;
                if (!answer.ok() && answer.error() == approvals::APPROVAL_USED) ++used;
            });
        }
        // The new files are named n0.css to n11.css and do not touch f0.css to f11.css. What they
        // do share is the approvals file, where a careless save would wipe out a decision.
        threads.emplace_back([&, i] { p.agent(Json{{"n" + std::to_string(i) + ".css", "x"}}, "turn-" + std::to_string(i)); });
    }
    for (std::thread& thread : threads) thread.join();
    // Counts successful decisions, not written files: of 24 attempts one of each pair succeeds,
    // which is 4 denials (i = 0, 3, 6, 9) and 8 writes.
    EXPECT_EQ(applied.load(), 12);
    EXPECT_EQ(used.load(), 12);
    std::vector<Json> list = p.list();
    // 12 proposals from the start plus 12 added during the race. A lost save would leave fewer
    // records or an old status.
    EXPECT_EQ(list.size(), 24u);
    for (std::size_t i = 0; i < proposals.size(); ++i) {
        std::string rel = "f" + std::to_string(i) + ".css";
        EXPECT_EQ(p.stored(proposals[i]["id"])["status"], i % 3 == 0 ? "denied" : "allowed") << rel;
        EXPECT_EQ(p.get(rel), i % 3 == 0 ? "old" : "new " + std::to_string(i)) << rel;
    }
}

// ---- Group decision -------------------------------------------------------------------------

TEST(GroupDecision, AllowOnceAppliesTheGroupAsOneUnit) {
    Project p;
    p.put("sections/hero.jinja", "hero");
    std::vector<Json> group = p.agent(Json{{"sections/hero.jinja", "hero2"}, {"assets/hero.css", ".hero{}"}}, "turn-9");
    std::reverse(group.begin(), group.end());  // any order of the group is accepted
    auto answer = p.resolve_group(group, "allow-once");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["applied"], true);
    // The ids come back in the order of the request, which was reversed above, so the stylesheet
    // is first here.
    EXPECT_EQ((*answer)["appliedIds"], (Json::array({group[0]["id"], group[1]["id"]})));
    EXPECT_EQ((*answer)["snapshot"]["step"], (Json{{"source", "agent"}, {"taskId", "turn-9"}}));
    EXPECT_EQ(p.get("sections/hero.jinja"), "hero2");
    EXPECT_EQ(p.get("assets/hero.css"), ".hero{}");
    for (const Json& record : group) EXPECT_EQ(p.stored(record["id"])["status"], "allowed");
    EXPECT_EQ(p.checkpoints(), (std::vector<std::string>{"Before approved edits", "Approved edits"}));
    // The group is reviewed in a single request, so files that depend on one another are judged
    // together and not one by one against the old theme.
    ASSERT_EQ(p.review_requests().size(), 1u);
    EXPECT_EQ(p.review_requests()[0]["edits"][0]["path"], "assets/hero.css");
}

TEST(GroupDecision, TwoToSixtyFourProposalsOfOneReply) {
    Project p;
    Json edits = Json::object();
    // The edits keep the order in which they were added. The slice of 64 below relies on it: it
    // holds f0 to f63 and leaves f64 out.
    for (int i = 0; i < 65; ++i) edits["s/f" + std::to_string(i) + ".css"] = "x" + std::to_string(i);
    std::vector<Json> all = p.agent(edits);
    ASSERT_EQ(all.size(), 65u);
    EXPECT_EQ(p.resolve_group(all, "allow-once").error(), approvals::CHOOSE_GROUP);
    // The lower bound holds for denials too; a lone proposal has to go through the single
    // decision.
    EXPECT_EQ(p.resolve_group({all[0]}, "deny").error(), approvals::CHOOSE_GROUP);
    std::vector<Json> largest(all.begin(), all.begin() + 64);
    auto answer = p.resolve_group(largest, "allow-once");
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["appliedIds"].size(), 64u);
    EXPECT_EQ(p.get("s/f63.css"), "x63");
    EXPECT_FALSE(p.has("s/f64.css"));
}

// Each refused request differs from a valid one in one respect. The set-up therefore reuses
// "turn-1" wherever the task id is not the point of the case.
TEST(GroupDecision, GroupsThatAreNotOneReplyAreRefused) {
    Project p;
    p.put("gone.css", "g");
    // The third file, package.json, supplies the sensitive proposal; the first two form the valid
    // pair used throughout.
    std::vector<Json> reply = p.agent(Json{{"a.css", "a"}, {"b.css", "b"}, {"package.json", "{}"}}, "turn-1");
    Json other_task = p.agent(Json{{"c.css", "c"}}, "turn-2")[0];
    Json manual = p.propose("d.css", "d");
    // The removal belongs to the same task as the pair, so only its being a removal can keep it
    // out of the group.
    auto removal = p.studio.propose_worker_batch(p.id, "turn-1", Json::array({Json{{"path", "gone.css"}, {"remove", true}}}));
    ASSERT_TRUE(removal.ok());
    // Both proposals carry the task id "turn-3", so the paths differing only in letter case are
    // what refuses them.
    std::vector<Json> cased = p.agent(Json{{"x/Hero.css", "1"}}, "turn-3");
    std::vector<Json> cased2 = p.agent(Json{{"x/hero.css", "2"}}, "turn-3");
    // Denied beforehand, so it belongs to the right task but can no longer be decided.
    Json decided = p.agent(Json{{"e.css", "e"}}, "turn-1")[0];
    ASSERT_TRUE(p.resolve(decided["id"], "deny").ok());

    Json a = reply[0]["id"];
    Json b = reply[1]["id"];
    struct Case {
        const char* what;
        Json input;  // without projectId
        std::string error;
    };
    // Makes a Json array even of a single id, which keeps the "one id" case apart from "not a
    // list", where the bare text is sent.
    auto ids = [](std::initializer_list<Json> list) { return Json(list); };
    std::string choose(approvals::CHOOSE_GROUP);
    // Nearly all cases ask for a denial, which shows that the group rules do not depend on whether
    // files would be written. The id acted on must itself be in the list. Null is refused as a bad
    // list and is not taken for an absent one, which would have made the request a single
    // decision.
    for (const Case& c : std::vector<Case>{
             {"one id", Json{{"approvalId", a}, {"approvalIds", ids({a})}, {"decision", "deny"}}, choose},
             {"not a list", Json{{"approvalId", a}, {"approvalIds", a}, {"decision", "deny"}}, choose},
             {"null list", Json{{"approvalId", a}, {"approvalIds", nullptr}, {"decision", "deny"}}, choose},
             {"not texts", Json{{"approvalId", a}, {"approvalIds", ids({a, 7})}, {"decision", "deny"}}, choose},
             {"twice", Json{{"approvalId", a}, {"approvalIds", ids({a, a})}, {"decision", "deny"}}, choose},
             {"acted on outside", Json{{"approvalId", other_task["id"]}, {"approvalIds", ids({a, b})}, {"decision", "deny"}}, choose},
             {"unknown id", Json{{"approvalId", a}, {"approvalIds", ids({a, "nope"})}, {"decision", "deny"}}, choose},
             {"other task", Json{{"approvalId", a}, {"approvalIds", ids({a, other_task["id"]})}, {"decision", "deny"}}, choose},
             {"sensitive", Json{{"approvalId", a}, {"approvalIds", ids({a, reply[2]["id"]})}, {"decision", "deny"}}, choose},
             {"manual", Json{{"approvalId", manual["id"]}, {"approvalIds", ids({manual["id"], a})}, {"decision", "deny"}}, choose},
             {"removal", Json{{"approvalId", a}, {"approvalIds", ids({a, (*removal)[0]["id"]})}, {"decision", "deny"}}, choose},
             {"decided", Json{{"approvalId", a}, {"approvalIds", ids({a, decided["id"]})}, {"decision", "deny"}}, choose},
             {"letter case", Json{{"approvalId", cased[0]["id"]}, {"approvalIds", ids({cased[0]["id"], cased2[0]["id"]})}, {"decision", "deny"}}, choose},
             {"unknown decision", Json{{"approvalId", a}, {"approvalIds", ids({a, b})}, {"decision", "maybe"}}, choose},
             {"no decision", Json{{"approvalId", a}, {"approvalIds", ids({a, b})}}, "Missing input: decision"},
             {"no acted-on id", Json{{"approvalIds", ids({a, b})}, {"decision", "deny"}}, "Missing input: approvalId"},
         }) {
        Json input = c.input;
        input["projectId"] = p.id;
        EXPECT_EQ(p.studio.resolve_approval(input).error(), c.error) << c.what;
    }
    // Many of the refused requests named one or both of these ids with "deny", so a partly applied
    // group would show up here.
    EXPECT_EQ(p.stored(a)["status"], "pending");
    EXPECT_EQ(p.stored(b)["status"], "pending");

    // Denying the reply's two files needs no current file and answers in the order sent.
    p.put("a.css", "appeared");
    // The file a.css now exists though its proposal was to create it, which an approval would not
    // accept. The ids are sent as b, a and must come back that way.
    auto denied = p.studio.resolve_approval(Json{{"projectId", p.id}, {"approvalId", b}, {"approvalIds", ids({b, a})}, {"decision", "deny"}});
    ASSERT_TRUE(denied.ok()) << denied.error();
    EXPECT_EQ(*denied, (Json{{"applied", false}, {"deniedIds", ids({b, a})}}));
    EXPECT_EQ(p.stored(a)["status"], "denied");
}

TEST(GroupDecision, AChangeMadeDuringTheReviewStopsTheGroup) {
    Project p;
    p.put("a.css", "a");
    std::vector<Json> group = p.agent(Json{{"a.css", "a2"}, {"b.css", "b"}});
    // The edit to a.css lands while the review is running, after the files were first compared.
    // Without a second comparison the group would overwrite it.
    p.reviews(Json::array({clean_review()}), Json{{"a.css", "edited while reviewed"}});
    EXPECT_EQ(p.resolve_group(group, "allow-once").error(), approvals::LINKED_FILE_CHANGED);
    // One request shows that the group passed the first comparison and got as far as the review.
    EXPECT_EQ(p.review_requests().size(), 1u);
    EXPECT_FALSE(p.has("b.css"));
    // The group stays pending, whereas a single proposal whose file has changed is marked expired.
    EXPECT_EQ(p.stored(group[0]["id"])["status"], "pending");
    EXPECT_TRUE(p.checkpoints().empty());
}

TEST(GroupDecision, AFailureAtAnyFileLeavesTheThemeExactlyAsBefore) {
    // The file that fails to be written is the one larger than the file-size limit.
    for (std::size_t failing = 0; failing < 3; ++failing) {
        Project p;
        p.put("a.css", "a");
        Json edits = Json::object();
        for (std::size_t i = 0; i < 3; ++i) {
            std::string rel = std::string(1, static_cast<char>('a' + i)) + ".css";
            // The proposals are stored without a limit; only the file with 8000 characters exceeds
            // the 4000 set during the decision.
            edits[rel] = i == failing ? std::string(8000, 'x') : "new " + rel;
        }
        std::vector<Json> group = p.agent(edits);
        std::vector<Json> list_before = p.list();
        Result<Json> answer = [&] {
            FileSizeLimit limit(4000);
            return p.resolve_group(group, "allow-once");
        }();
        // The cause is put in brackets after the message that the files were restored, so the
        // caller learns both; the closing bracket is added here.
        EXPECT_EQ(answer.error(), std::string(approvals::GROUP_RESTORED) + std::string(files::FILE_FAILURE) + ")")
            << failing;
        EXPECT_EQ(p.get("a.css"), "a") << failing;
        EXPECT_FALSE(p.has("b.css")) << failing;
        // Neither b.css nor c.css existed before, so undoing them means deleting them. With
        // failing = 2 this also rules out a partly written c.css.
        EXPECT_FALSE(p.has("c.css")) << failing;
        // No record may have moved to "allowed", whichever file failed, so the same group can be
        // sent again.
        EXPECT_EQ(p.list(), list_before) << failing;
        // The checkpoint before the attempt stays, holding the theme as it was.
        EXPECT_EQ(p.checkpoints(), (std::vector<std::string>{"Before approved edits"})) << failing;
    }
}

TEST(GroupDecision, AnIncompleteRollbackNamesTheCheckpointToRestore) {
    Project p;
    // Putting a.css back needs a write past the limit, so it cannot be restored.
    p.put("a.css", std::string(8000, 'o'));
    std::vector<Json> group = p.agent(Json{{"a.css", "small"}, {"b.css", std::string(8000, 'x')}});
    Result<Json> answer = [&] {
        FileSizeLimit limit(4000);
        return p.resolve_group(group, "allow-once");
    }();
    ASSERT_FALSE(answer.ok());
    // The attempt left one checkpoint and so one manifest, which makes the first directory entry
    // the right one. Its file name without the extension is the checkpoint id.
    auto manifests = fs::directory_iterator(p.root / ".kiv-studio/checkpoints/manifests");
    std::string id = manifests->path().stem().string();
    EXPECT_EQ(p.checkpoints(), (std::vector<std::string>{"Before approved edits"}));
    // The id appears twice in the message, and the user needs it because the theme is now a
    // mixture of old and new.
    EXPECT_EQ(answer.error(), std::string(approvals::RESTORE_NEEDED_FIRST) + id +
                                  std::string(approvals::RESTORE_NEEDED_MIDDLE) + id +
                                  std::string(approvals::RESTORE_NEEDED_LAST));
    // The failed restore must not damage the file further: it still has the content the group
    // wrote and is not cut short or empty.
    EXPECT_EQ(p.get("a.css"), "small");
}

TEST(GroupDecision, RestoringOneFileNeverOverwritesSomeoneElsesChange) {
    Project p;
    // The last field is the expected content after the call, and an empty optional means that no
    // file exists. The content written by the group is the fixed text "written".
    struct Case {
        const char* what;
        std::optional<std::string> now;  // nothing: the file does not exist
        std::optional<std::string> before;
        bool restored;
        std::optional<std::string> after;
    };
    for (const Case& c : std::vector<Case>{
             {"never created", std::nullopt, std::nullopt, true, std::nullopt},
             {"already as before", std::string("old"), std::string("old"), true, std::string("old")},
             {"created by the write", std::string("written"), std::nullopt, true, std::nullopt},
             {"overwritten by the write", std::string("written"), std::string("old"), true, std::string("old")},
             {"changed by hand", std::string("hand"), std::string("old"), false, std::string("hand")},
             {"deleted by hand", std::nullopt, std::string("old"), false, std::nullopt},
         }) {
        // Clears what the previous case left. Removing a file that does not exist is not an error,
        // so the first case needs no exception.
        fs::remove(p.theme / "f.css");
        if (c.now) p.put("f.css", *c.now);
        // A file is put back only if it still holds what the group wrote, or counts as restored if
        // it is already as before. "hand" is neither "written" nor "old", so the call answers
        // false and keeps it. A deleted file whose earlier content was "old" is likewise left
        // deleted.
        EXPECT_EQ(projects::restore_group_file(p.theme, "f.css", c.before, "written"), c.restored) << c.what;
        EXPECT_EQ(p.has("f.css"), c.after.has_value()) << c.what;
        if (c.after) {
            EXPECT_EQ(p.get("f.css"), *c.after) << c.what;
        }
    }
}

// ---- Verdict --------------------------------------------------------------------------------

TEST(ReviewVerdict, AdoptsOnlyACleanVerifiedReview) {
    struct Case {
        const char* what;
        Json change;  // merged into a clean review
        bool adopts;
    };
    // Anything short of an explicit good verdict refuses. The text "true" does not pass for the
    // boolean, and a missing "unverified" or "uncheckedFiles" counts against the review. Warnings
    // alone do not.
    for (const Case& c : std::vector<Case>{
             {"clean", Json::object(), true},
             {"warnings only", Json{{"introduced", Json::array({Json{{"severity", "warning"}}})}}, true},
             {"not ready", Json{{"adoptionReady", "true"}}, false},
             {"unverified missing", Json{{"unverified", nullptr}}, false},
             {"unverified", Json{{"unverified", true}}, false},
             {"unchecked files", Json{{"uncheckedFiles", Json::array({"a.css"})}}, false},
             {"unchecked not a list", Json{{"uncheckedFiles", nullptr}}, false},
             {"an error", Json{{"introduced", Json::array({Json{{"severity", "error"}}})}}, false},
             {"dependency files", Json{{"dependencyFiles", Json::array({"a.css"})}}, false},
         }) {
        Json review = clean_review();
        for (auto& [key, value] : c.change.items()) {
            // Null in the table stands for a missing key, so it is erased; storing it would test a
            // null value instead.
            if (value.is_null()) {
                review.erase(key);
            } else {
                review[key] = value;
            }
        }
        EXPECT_EQ(projects::review_adopts(review), c.adopts) << c.what;
    }
    // Only the first issue counts: the second is a warning, the third names no file and the fourth
    // has another rule id.
    Json issues = Json{{"introduced", Json::array({Json{{"id", "ASSET-03"}, {"severity", "error"}, {"file", "a.css"}},
                                                   Json{{"id", "ASSET-03"}, {"severity", "warning"}, {"file", "b.css"}},
                                                   Json{{"id", "ASSET-03"}, {"severity", "error"}},
                                                   Json{{"id", "CSS-01"}, {"severity", "error"}, {"file", "c.css"}}})}};
    EXPECT_EQ(projects::dependency_files(issues), (std::vector<std::string>{"a.css"}));
    // Once the review lists the files itself, the issues are no longer consulted, so a.css
    // disappears from the result. The number 3 is skipped because only texts can be paths.
    issues["dependencyFiles"] = Json::array({"x.css", 3, "y.css"});
    EXPECT_EQ(projects::dependency_files(issues), (std::vector<std::string>{"x.css", "y.css"}));
}
