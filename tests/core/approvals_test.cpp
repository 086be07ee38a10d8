#include "studio-core/approvals.hpp"

#include "approvals_fixture.hpp"
#include "studio-core/files.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace approvals = studio_core::approvals;
namespace files = studio_core::files;
using approvals_test::Project;
using studio_core::Json;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

std::vector<std::string> statuses(const std::vector<Json>& list) {
    std::vector<std::string> out;
    for (const Json& record : list) out.push_back(record["path"].get<std::string>() + "=" + record["status"].get<std::string>());
    return out;
}

}  // namespace

TEST(Proposals, RecordsKeepTheirFieldsAndTheNewestComesFirst) {
    Project p;
    p.put("sections/hero.jinja", "old");
    Json manual = p.propose("sections/hero.jinja", "new");
    EXPECT_EQ(keys(manual), (std::vector<std::string>{"id", "projectId", "path", "before", "after", "beforeHash",
                                                      "afterHash", "status", "source", "tier", "createdAt", "existed"}));
    EXPECT_EQ(manual["projectId"], p.id);
    EXPECT_EQ(manual["before"], "old");
    EXPECT_EQ(manual["after"], "new");
    EXPECT_EQ(manual["beforeHash"], files::hash("old"));
    EXPECT_EQ(manual["afterHash"], files::hash("new"));
    EXPECT_EQ(manual["status"], "pending");
    EXPECT_EQ(manual["source"], "manual");
    EXPECT_EQ(manual["tier"], "normal");
    EXPECT_EQ(manual["existed"], true);
    EXPECT_EQ(p.get("sections/hero.jinja"), "old");  // a proposal writes no theme file

    // A batch [A, B, C] lands as [C, B, A, older]; the older pending proposal of B's path
    // expires, the others keep their status.
    p.put("b.css", "b");
    Json unrelated = p.propose("z.css", "z");
    Json earlier_b = p.propose("b.css", "b1");
    std::vector<Json> batch = p.agent(Json{{"a.css", "a"}, {"b.css", "b2"}, {"package.json", "{}"}});
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch[1]["taskId"], "turn-1");
    EXPECT_EQ(batch[1]["source"], "agent");
    EXPECT_EQ(batch[0]["existed"], false);
    EXPECT_EQ(batch[0]["before"], "");
    EXPECT_EQ(batch[2]["tier"], "sensitive");
    EXPECT_EQ(statuses(p.list()), (std::vector<std::string>{"package.json=pending", "b.css=pending", "a.css=pending",
                                                            "b.css=expired", "z.css=pending",
                                                            "sections/hero.jinja=pending"}));

    // A removal carries empty content and the removal flag.
    auto removal = p.studio.propose(Json{{"projectId", p.id}, {"path", "b.css"}, {"remove", true}, {"source", "manual"}});
    ASSERT_TRUE(removal.ok()) << removal.error();
    EXPECT_EQ((*removal)["after"], "");
    EXPECT_EQ((*removal)["afterHash"], files::hash(""));
    EXPECT_EQ((*removal)["existed"], true);
    EXPECT_EQ(keys(*removal).back(), "remove");
}

TEST(Proposals, BadEditsAreRefusedAndNothingIsStored) {
    Project p;
    p.put("big.css", std::string(approvals::MAX_EDIT_BYTES + 1, 'x'));
    p.put("a.css", "a");
    fs::create_symlink("a.css", p.theme / "link.css");
    std::string hash = files::hash("a");
    std::string upper = hash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string secret = "key=-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END PRIVATE KEY-----\n";

    struct Case {
        Json edit;
        std::string error;
    };
    std::vector<Case> cases = {
        {Json{{"content", "x"}, {"source", "manual"}}, "Missing input: path"},
        {Json{{"path", "../a.css"}, {"content", "x"}, {"source", "manual"}}, std::string(files::PATH_TRAVERSAL)},
        {Json{{"path", ".env"}, {"content", "x"}, {"source", "manual"}}, std::string(files::PROTECTED_FILE)},
        {Json{{"path", "link.css"}, {"content", "x"}, {"source", "manual"}}, std::string(files::NO_SYMLINKS)},
        {Json{{"path", "gone.css"}, {"remove", true}, {"source", "manual"}}, std::string(approvals::REMOVE_MISSING)},
        {Json{{"path", "a.css"}, {"source", "manual"}}, "Missing input: content"},
        {Json{{"path", "a.css"}, {"content", std::string(approvals::MAX_EDIT_BYTES + 1, 'x')}, {"source", "manual"}},
         std::string(approvals::EDIT_TOO_LARGE)},
        {Json{{"path", "a.css"}, {"content", secret}, {"source", "manual"}}, files::no_secret_in("a.css", secret).error()},
        {Json{{"path", "big.css"}, {"content", "x"}, {"source", "manual"}}, std::string(approvals::EXISTING_TOO_LARGE)},
        {Json{{"path", "a.css"}, {"content", "x"}}, "Missing input: source"},
        {Json{{"path", "a.css"}, {"content", "x"}, {"source", "robot"}}, std::string(approvals::UNKNOWN_SOURCE)},
        {Json{{"path", "a.css"}, {"content", "x"}, {"source", "manual"}, {"baseHash", hash}},
         std::string(approvals::INVALID_BASELINE)},
        {Json{{"path", "a.css"}, {"content", "x"}, {"source", "manual"}, {"baseExisted", "yes"}},
         std::string(approvals::INVALID_BASELINE)},
        {Json{{"path", "a.css"}, {"content", "x"}, {"source", "manual"}, {"baseExisted", true}, {"baseHash", "abc"}},
         std::string(approvals::INVALID_BASELINE)},
        {Json{{"path", "a.css"}, {"content", "x"}, {"source", "manual"}, {"baseExisted", false}, {"baseHash", hash}},
         std::string(approvals::INVALID_BASELINE)},
        {Json{{"path", "a.css"}, {"content", "x"}, {"source", "manual"}, {"baseExisted", true}, {"baseHash", upper}},
         std::string(approvals::BASELINE_CHANGED)},
        {Json{{"path", "a.css"}, {"content", "x"}, {"source", "manual"}, {"baseExisted", false}},
         std::string(approvals::BASELINE_CHANGED)},
        {Json{{"path", "new.css"}, {"content", "x"}, {"source", "manual"}, {"baseExisted", true}, {"baseHash", hash}},
         std::string(approvals::BASELINE_CHANGED)},
    };
    for (const Case& c : cases) {
        Json input = c.edit;
        input["projectId"] = p.id;
        auto made = p.studio.propose(input);
        ASSERT_FALSE(made.ok()) << c.edit.dump();
        EXPECT_EQ(made.error(), c.error) << c.edit.dump();
    }
    EXPECT_TRUE(p.list().empty());
    EXPECT_FALSE(fs::exists(approvals::file(p.root)));

    // The accepted neighbours of those cases.
    for (const Json& edit : {Json{{"path", "a.css"}, {"content", std::string(approvals::MAX_EDIT_BYTES, 'x')}},
                             Json{{"path", "a.css"}, {"content", "x"}, {"baseExisted", true}, {"baseHash", hash}},
                             Json{{"path", "new.css"}, {"content", "x"}, {"baseExisted", false}, {"baseHash", nullptr}}}) {
        Json input = edit;
        input["projectId"] = p.id;
        input["source"] = "manual";
        auto made = p.studio.propose(input);
        EXPECT_TRUE(made.ok()) << edit.dump() << " " << (made.ok() ? "" : made.error());
    }
}

TEST(Proposals, ARunningTaskRefusesTheEditorButNotItsOwnBatch) {
    Project p;
    p.studio.inner().task_table.lock()->operator[](p.id).document = Json{{"status", "running"}};
    auto refused = p.studio.propose(Json{{"projectId", p.id}, {"path", "a.css"}, {"content", "x"}, {"source", "manual"}});
    EXPECT_EQ(refused.error(), studio_core::STOP_RUNNING_TASK);
    EXPECT_EQ(p.agent(Json{{"a.css", "x"}}).size(), 1u);
}

TEST(Proposals, AgentBatchesAreAllOrNothing) {
    Project p;
    struct Case {
        std::string task;
        Json edits;
        std::string error;
    };
    Json one = Json::array({Json{{"path", "a.css"}, {"content", "x"}}});
    std::vector<Case> cases = {
        {"", one, std::string(approvals::INVALID_NATIVE_TURN)},
        {std::string(129, 'a'), one, std::string(approvals::INVALID_NATIVE_TURN)},
        {"turn 1", one, std::string(approvals::INVALID_NATIVE_TURN)},
        {"turn/1", one, std::string(approvals::INVALID_NATIVE_TURN)},
        {"t", Json::array({Json{{"path", "sections/Hero.jinja"}, {"content", "x"}},
                           Json{{"path", "sections/hero.jinja"}, {"content", "y"}}}),
         std::string(approvals::DUPLICATE_PATH)},
        {"t", Json::array({Json{{"path", "sections/ÄRMEL.jinja"}, {"content", "x"}},
                           Json{{"path", "sections/ärmel.jinja"}, {"content", "y"}}}),
         std::string(approvals::DUPLICATE_PATH)},
        {"t", Json::array({Json{{"path", "a.css"}, {"content", "x"}}, Json{{"path", "b.css"}}}),
         "Missing input: content"},
        {"t", Json::array({Json{{"path", "a.css"}, {"content", "x"}}, Json{{"path", ".git/config"}, {"content", "x"}}}),
         std::string(files::PROTECTED_FILE)},
    };
    for (const Case& c : cases) {
        auto made = p.studio.propose_worker_batch(p.id, c.task, c.edits);
        ASSERT_FALSE(made.ok()) << c.task << " " << c.edits.dump();
        EXPECT_EQ(made.error(), c.error) << c.task << " " << c.edits.dump();
    }
    EXPECT_TRUE(p.list().empty());
    EXPECT_TRUE(p.studio.propose_worker_batch(p.id, std::string(128, 'a'), one).ok());
    EXPECT_EQ(p.studio.propose_worker_batch("unknown", "t", one).error(),
              "المشروع غير مسجل. / Project is not registered.");
}

TEST(Proposals, CurrentMeansTheFileAndTheRecordAreAsProposed) {
    Project p;
    p.put("a.css", "a");
    p.put("gone.css", "g");
    p.agent(Json{{"a.css", "a2"}, {"new.css", "n"}, {"gone.css", "g2"}});
    std::vector<Json> made = p.list();
    Json for_a = made[2];
    Json for_new = made[1];
    Json for_gone = made[0];
    ASSERT_EQ(for_a["path"], "a.css");
    EXPECT_TRUE(p.studio.current_normal_proposal(p.id, p.root, for_a));
    EXPECT_TRUE(p.studio.current_normal_proposal(p.id, p.root, for_new));

    auto changed = [](Json record, const char* key, Json value) {
        record[key] = std::move(value);
        return record;
    };
    Json no_existed = for_a;
    no_existed.erase("existed");
    struct Case {
        const char* what;
        Json record;
    };
    for (const Case& c : std::vector<Case>{
             {"another project", changed(for_a, "projectId", "other")},
             {"decided", changed(for_a, "status", "allowed")},
             {"sensitive tier", changed(for_a, "tier", "sensitive")},
             {"removal", changed(for_a, "remove", true)},
             {"altered content", changed(for_a, "after", "a3")},
             {"no before hash", changed(for_a, "beforeHash", nullptr)},
             {"sensitive path", changed(changed(for_new, "path", "scripts/x.js"), "beforeHash", files::hash(""))},
             {"missing existed needs the file", changed(no_existed, "path", "missing.css")},
         }) {
        EXPECT_FALSE(p.studio.current_normal_proposal(p.id, p.root, c.record)) << c.what;
    }
    EXPECT_TRUE(p.studio.current_normal_proposal(p.id, p.root, no_existed));

    // The file changed, appeared, or was deleted since.
    p.put("a.css", "edited by hand");
    p.put("new.css", "n");
    fs::remove(p.theme / "gone.css");
    for (const Json& record : {for_a, for_new, for_gone}) {
        EXPECT_FALSE(p.studio.current_normal_proposal(p.id, p.root, record)) << record["path"];
    }
    // Recreated with the proposal's base content, it is current again.
    p.put("gone.css", "g");
    EXPECT_TRUE(p.studio.current_normal_proposal(p.id, p.root, for_gone));
}

TEST(Proposals, ConcurrentProposalsAreAllKept) {
    Project p;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&p, t] {
            for (int i = 0; i < 6; ++i) {
                std::string rel = "t" + std::to_string(t) + "/f" + std::to_string(i) + ".css";
                if (t % 2 == 0) {
                    (void)p.studio.propose(Json{{"projectId", p.id}, {"path", rel}, {"content", "x"}, {"source", "manual"}});
                } else {
                    (void)p.studio.propose_worker_batch(p.id, "turn-" + std::to_string(t),
                                                        Json::array({Json{{"path", rel}, {"content", "x"}}}));
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(p.list().size(), 48u);
}
