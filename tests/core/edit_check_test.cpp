/*
 * Runs the edit_check and design_variant_discard commands through Studio::invoke, with a scripted
 * engine answering for the real one. Each test builds its own Fixture, whose temporary folder
 * holds the studio data, project p1 and the engine, so tests share no state. The edit tests set
 * engine replies, invoke the command, then compare the answer or error text and the number of
 * engine runs. The discard tests put approvals or a variant folder on disk, in one test also
 * approvals in the in-memory task table, and check what is left.
 */
#include "studio-core/edit_check.hpp"

#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"
#include "support/scripted_engine.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

using studio_core::Json;
using studio_core::Studio;
using test_support::TempDir;
namespace core = studio_core;
namespace commands = studio_core::commands;

namespace {

constexpr const char* SET = "0b7e3c52-9f1d-4a6e-8c2b-5d4f3e2a1b0c";
constexpr const char* OTHER_SET = "7a1c2d3e-4f50-4617-8293-a4b5c6d7e8f9";

// Members are initialised in declaration order, so dir must stay first: the other paths are built
// from it, and it is destroyed last.
struct Fixture {
    TempDir dir;
    Studio studio = std::move(Studio::create(dir / "data")).value();
    std::filesystem::path project = dir / "project";
    test_support::ScriptedEngine engine{dir / "engine"};

    Fixture() {
        std::filesystem::create_directories(project / "theme");
        EXPECT_TRUE(studio.save_projects({Json{{"id", "p1"}, {"root", project.string()}}}).ok());
    }
    // Kept out of the constructor so that a test can run with no runtime registered and see that
    // failure.
    void use_engine() { studio.set_runtime(engine.node(), engine.script()); }

    // Lays changes over a valid request key by key, so a test names only what it varies. A null
    // value replaces the member; it does not remove it.
    core::Result<Json> check(const Json& changes) {
        Json input = {{"projectId", "p1"}, {"path", "sections/hero.jinja"}, {"content", "<h1>hi</h1>"}};
        for (const auto& [key, value] : changes.items()) input[key] = value;
        return studio.invoke("edit_check", input);
    }
    std::string error_of(const core::Result<Json>& result) { return result.ok() ? "<ok>" : result.error(); }

    std::filesystem::path approvals_file() const { return project / ".kiv-studio" / "approvals.json"; }
    Json approvals() const { return Json::parse(test_support::read_file(approvals_file())); }
    // Takes Json rather than a string so that null and numbers can be sent as the set.
    core::Result<Json> discard(const Json& set) {
        return studio.invoke("design_variant_discard", Json{{"projectId", "p1"}, {"set", set}});
    }
};

Json approval(const std::string& id, const std::string& status, const std::string& task) {
    return Json{{"id", id}, {"status", status}, {"taskId", task}};
}

}  // namespace

TEST(EditCheck, AnswersTheReviewMembersAfterOneVerifiedRun) {
    Fixture f;
    f.use_engine();
    // The reply has no path and one member too many: the answer must start with the path from the
    // request and drop extra.
    f.engine.reply(R"({"introduced":[{"id":"X-1"}],"resolved":[],"passed":false,"unverified":false,"extra":1})");
    auto answer = f.check({});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(core::dump_compact(*answer),
              R"({"path":"sections/hero.jinja","introduced":[{"id":"X-1"}],"resolved":[],"passed":false,"unverified":false})");
    // The reply says unverified is false, so one run is enough.
    ASSERT_EQ(f.engine.runs(), 1);
    Json request = f.engine.request(1);
    EXPECT_EQ(request["command"], "review");
    EXPECT_EQ(request["projectId"], "p1");
    EXPECT_EQ(request["edits"], Json::array({{{"path", "sections/hero.jinja"}, {"content", "<h1>hi</h1>"}}}));
}

TEST(EditCheck, UnverifiedOrFailedFirstRunIsRetriedOnce) {
    struct Case {
        std::string first;
        std::string second;
        int runs;
        std::string answer;  // compact answer, or the error text
    };
    // The engine's own code THEME_FILE_LIMIT must come out as theme_inventory_limit in the error
    // text.
    const std::string failed = commands::check_failed("theme_inventory_limit");
    // Only a reply with unverified set to false settles the check at once, so {"passed":true},
    // which lacks the member, leads to a second run. The second result stands, even if it is
    // unverified again or an error. Members missing from it become null in the answer.
    std::vector<Case> cases = {
        {R"({"passed":true})", R"({"passed":true,"unverified":false})", 2,
         R"({"path":"sections/hero.jinja","introduced":null,"resolved":null,"passed":true,"unverified":false})"},
        {R"({"unverified":true})", R"({"unverified":true,"passed":false})", 2,
         R"({"path":"sections/hero.jinja","introduced":null,"resolved":null,"passed":false,"unverified":true})"},
        {R"({"error":{"message":"busy"}})", R"({"unverified":false})", 2,
         R"({"path":"sections/hero.jinja","introduced":null,"resolved":null,"passed":null,"unverified":false})"},
        {R"({"error":{"message":"Too many","code":"THEME_FILE_LIMIT"}})",
         R"({"error":{"message":"Too many","code":"THEME_FILE_LIMIT"}})", 2, failed},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.use_engine();
        f.engine.reply(c.first, 1);
        f.engine.reply(c.second, 2);
        auto answer = f.check({});
        EXPECT_EQ(answer.ok() ? core::dump_compact(*answer) : answer.error(), c.answer) << c.first;
        EXPECT_EQ(f.engine.runs(), c.runs) << c.first;
    }
}

TEST(EditCheck, ReviewFailureNamesTheFailureCode) {
    Fixture f;  // no engine registered
    EXPECT_EQ(f.error_of(f.check({})),
              "ما قدرنا نفحص التعديل الحين. / The edit could not be checked now (runtime_unconfigured).");
}

TEST(EditCheck, ContentLimitIsExact) {
    Fixture f;
    f.use_engine();
    f.engine.reply(R"({"unverified":false,"passed":true})");
    // The letter a takes one byte, so this test does not tell whether the limit counts bytes or
    // characters.
    EXPECT_TRUE(f.check({{"content", std::string(commands::MAX_CHECKED_CONTENT, 'a')}}).ok());
    EXPECT_EQ(f.engine.runs(), 1);
    EXPECT_EQ(f.error_of(f.check({{"content", std::string(commands::MAX_CHECKED_CONTENT + 1, 'a')}})),
              commands::TOO_LARGE_TO_CHECK);
    EXPECT_EQ(f.engine.runs(), 1);  // refused before any engine run
}

TEST(EditCheck, InputRefusalsInOrder) {
    Fixture f;
    f.use_engine();
    const std::string oversized(commands::MAX_CHECKED_CONTENT + 1, 'a');
    // The expected text comes from the path resolver itself, so a change of its wording does not
    // break the test.
    auto traversal = core::files::resolve(f.project / "theme", "../layout.jinja");
    ASSERT_FALSE(traversal.ok());
    struct Case {
        Json changes;
        std::string error;
    };
    // Three of the four cases hold two faults, and the error shows which check runs first: an
    // unknown project wins over a path of 5, and content of 5 wins over a path outside the theme.
    std::vector<Case> cases = {
        {{{"projectId", "nope"}, {"path", 5}}, "المشروع غير مسجل. / Project is not registered."},
        {{{"path", nullptr}}, "Missing input: path"},
        {{{"content", 5}, {"path", "../x"}}, std::string(commands::INVALID_CONTENT)},
        // A path out of the theme folder is refused before the size is looked at.
        {{{"path", "../layout.jinja"}, {"content", oversized}}, traversal.error()},
    };
    for (const Case& c : cases) EXPECT_EQ(f.error_of(f.check(c.changes)), c.error) << c.changes.dump();
    EXPECT_EQ(f.engine.runs(), 0);
}

TEST(DesignVariantDiscard, RefusesSetsThatAreNotUuids) {
    Fixture f;
    // The last value has the right length of 36 and fails only because an underscore stands where
    // the last hyphen belongs; the one before is a valid UUID with one character too many.
    for (Json set : {Json(nullptr), Json(5), Json("abc"), Json(std::string(SET) + "x"),
                     Json("0b7e3c52-9f1d-4a6e-8c2b_5d4f3e2a1b0c")}) {
        EXPECT_EQ(f.error_of(f.discard(set)), commands::INVALID_DESIGN_VARIANT) << set;
    }
    EXPECT_EQ(f.error_of(f.studio.invoke("design_variant_discard", Json{{"set", SET}})),
              "Missing input: projectId");
}

TEST(DesignVariantDiscard, NothingToDiscard) {
    Fixture f;
    auto answer = f.discard(SET);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, (Json{{"discarded", false}}));
    // A discard that finds nothing must not create the approvals file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(f.approvals_file()));
}

TEST(DesignVariantDiscard, RemovesTheFolderButLeavesALink) {
    Fixture f;
    auto folder = f.studio.data_dir() / "design-variants" / "p1" / SET;
    test_support::write_file(folder / "variant-1" / "index.html", "x");
    EXPECT_EQ(f.discard(SET).value(), (Json{{"discarded", true}}));
    EXPECT_FALSE(std::filesystem::exists(folder));

    auto target = f.dir / "elsewhere";
    test_support::write_file(target / "keep.txt", "kept");
    // The link takes the path that the first discard freed, so the command meets it where it
    // expects the set's folder.
    std::filesystem::create_directory_symlink(target, folder);
    // The answer is true although the link stays, so discarded does not prove that the path is
    // gone.
    EXPECT_EQ(f.discard(SET).value(), (Json{{"discarded", true}}));
    EXPECT_TRUE(std::filesystem::is_symlink(folder));
    EXPECT_EQ(test_support::read_file(target / "keep.txt"), "kept");
}

TEST(DesignVariantDiscard, ExpiresPendingApprovalsOfTheSetInFileAndMemory) {
    Fixture f;
    // The closing hyphen belongs to the match: without it, approval d, whose task has a 0 right
    // after SET, would count as part of this set.
    const std::string prefix = std::string("variant-") + SET + "-";
    Json stored = Json::array({
        approval("a", "pending", prefix + "1"),
        approval("b", "approved", prefix + "2"),
        approval("c", "pending", std::string("variant-") + OTHER_SET + "-1"),
        approval("d", "pending", std::string("variant-") + SET + "0-1"),  // same start, other set
        approval("e", "pending", "task-1"),
        approval("f", "pending", prefix + "3"),
    });
    test_support::write_file(f.approvals_file(), core::dump_pretty(stored));
    {
        // The inner block gives the table back before discard is called, because discard has to
        // change the same table.
        auto table = f.studio.inner().task_table.lock();
        (*table)["p1"].document = Json{{"status", "idle"},
                                       {"approvals", Json::array({approval("a", "pending", prefix + "1"),
                                                                  approval("c", "pending", "x")})}};
    }
    // There is no variant folder here, so expiring approvals is enough for discarded to be true.
    EXPECT_EQ(f.discard(SET).value(), (Json{{"discarded", true}}));

    std::vector<std::string> statuses;
    for (const Json& a : f.approvals()) statuses.push_back(a["status"]);
    // In file order a to f, only a and f change: b belongs to the set but is no longer pending,
    // and c, d and e belong to other tasks.
    EXPECT_EQ(statuses, (std::vector<std::string>{"expired", "approved", "pending", "pending",
                                                  "pending", "expired"}));
    auto table = f.studio.inner().task_table.lock();
    EXPECT_EQ((*table)["p1"].document["approvals"][0]["status"], "expired");
    EXPECT_EQ((*table)["p1"].document["approvals"][1]["status"], "pending");
}

TEST(DesignVariantDiscard, ApprovalsFileThatIsNotAnArrayIsLeftAlone) {
    Fixture f;
    test_support::write_file(f.approvals_file(), R"({"not":"a list"})");
    // Valid JSON of the wrong shape counts as nothing to discard, while text that does not parse,
    // as below, is an error.
    EXPECT_EQ(f.discard(SET).value(), (Json{{"discarded", false}}));
    EXPECT_EQ(test_support::read_file(f.approvals_file()), R"({"not":"a list"})");

    test_support::write_file(f.approvals_file(), "[broken");
    EXPECT_EQ(f.error_of(f.discard(SET)), core::files::INVALID_STORED_DATA);
}

TEST(DesignVariantDiscard, ConcurrentApprovalsAreNotLost) {
    // An approval writer that, as the approval commands do, rewrites the file under the
    // project lock, racing discards of a set whose approvals keep arriving.
    Fixture f;
    const std::string prefix = std::string("variant-") + SET + "-";
    test_support::write_file(f.approvals_file(), "[]");
    constexpr int ROUNDS = 120;
    std::thread writer([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            // The lock must cover both the read and the write. If a discard wrote the file in
            // between, this thread would put back its older copy and undo the expiry.
            std::lock_guard lock(f.studio.inner().project_lock);
            Json list = core::files::json_read(f.approvals_file(), Json::array()).value();
            list.push_back(approval("w" + std::to_string(i), "pending", prefix + std::to_string(i)));
            list.push_back(approval("o" + std::to_string(i), "pending", "task-" + std::to_string(i)));
            // A failed ASSERT returns from this lambda only, so the other thread and the checks
            // after the joins still run.
            ASSERT_TRUE(core::files::json_write(f.approvals_file(), list).ok());
        }
    });
    std::thread discarder([&] {
        for (int i = 0; i < ROUNDS; ++i) ASSERT_TRUE(f.discard(SET).ok());
    });
    writer.join();
    discarder.join();
    // The discarder may finish its rounds before the writer does, so one more discard expires what
    // arrived after its last round.
    ASSERT_TRUE(f.discard(SET).ok());

    Json list = f.approvals();
    // Each round adds one approval of the set and one of another task, so 120 rounds must leave
    // 240 entries; fewer means that a write was lost.
    ASSERT_EQ(list.size(), 2u * ROUNDS);
    for (const Json& a : list) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        bool of_set = a["taskId"].get<std::string>().rfind(prefix, 0) == 0;
        EXPECT_EQ(a["status"], of_set ? "expired" : "pending") << a.dump();
    }
}
