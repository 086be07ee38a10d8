/*
 * Checks how a project's approval mode is read, set and kept, mostly through the "approval_mode"
 * command and, where a test needs to hand over a record itself, through a direct call. The tests
 * compare what the command answers with what the registry record holds, because one mode lives
 * only in memory and another is written to disk. A second Studio on the same data folder plays the
 * part of a restart and so tells the two apart. The last test lets several threads change the
 * registry at once and looks for lost changes.
 */
#include "studio-core/approval_mode.hpp"

#include "approvals_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

namespace mode = studio_core::approval_mode;
using approvals_test::Project;
using studio_core::Json;
using studio_core::Studio;

namespace {

// Leaving out "mode" turns the command into a read. A failed answer is reported here and becomes
// an empty string, so the Result is not dereferenced while it holds an error.
std::string read_mode(Studio& studio, const std::string& id) {
    auto answer = studio.invoke("approval_mode", Json{{"projectId", id}});
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? (*answer)["mode"].get<std::string>() : std::string();
}

// Takes Json rather than text so that a test can send null or a number, and returns the raw Result
// so that it can check the refusal.
studio_core::Result<Json> set(Studio& studio, const std::string& id, Json requested) {
    return studio.invoke("approval_mode", Json{{"projectId", id}, {"mode", std::move(requested)}});
}

// A second run of the application on the same data folder.
Studio restart(const Project& p) { return std::move(Studio::create(p.dir / "data")).value(); }

// A changed inode shows that the registry was replaced by a new file, so an equal inode stands for
// "not saved again". The struct is zeroed so that a failed stat gives 0 and not an indeterminate
// value.
ino_t registry_inode(const Project& p) {
    struct stat st {};
    ::stat((p.dir / "data/projects.json").c_str(), &st);
    return st.st_ino;
}

}  // namespace

TEST(ApprovalMode, AcceptEditsLastsForThisRunOnly) {
    Project p;
    EXPECT_EQ(read_mode(p.studio, p.id), mode::ASK);
    auto set_accept = set(p.studio, p.id, std::string(mode::ACCEPT_EDITS));
    ASSERT_TRUE(set_accept.ok()) << set_accept.error();
    EXPECT_EQ(*set_accept, (Json{{"mode", "accept-edits"}}));
    EXPECT_EQ(read_mode(p.studio, p.id), mode::ACCEPT_EDITS);
    // The mode just read came from memory. If the key were also on disk, the restart below would
    // bring the mode back.
    EXPECT_FALSE(p.registry_record().contains(mode::REGISTRY_KEY));
    Studio again = restart(p);
    EXPECT_EQ(read_mode(again, p.id), mode::ASK);
}

TEST(ApprovalMode, AlwaysEditsIsKeptInTheRegistry) {
    Project p;
    ASSERT_TRUE(set(p.studio, p.id, std::string(mode::ALWAYS_EDITS)).ok());
    EXPECT_EQ(p.registry_record()[mode::REGISTRY_KEY], mode::ALWAYS_EDITS);
    Studio again = restart(p);
    EXPECT_EQ(read_mode(again, p.id), mode::ALWAYS_EDITS);

    // Setting it twice writes the registry once.
    ino_t before = registry_inode(p);
    ASSERT_TRUE(set(p.studio, p.id, std::string(mode::ALWAYS_EDITS)).ok());
    EXPECT_EQ(registry_inode(p), before);

    // Leaving it clears the key; "accept-edits" then holds for this run.
    ASSERT_TRUE(set(again, p.id, std::string(mode::ACCEPT_EDITS)).ok());
    EXPECT_FALSE(p.registry_record().contains(mode::REGISTRY_KEY));
    EXPECT_EQ(read_mode(again, p.id), mode::ACCEPT_EDITS);
    // Passes through all three modes in one run: the earlier accept-edits must not resurface once
    // the persisted mode is given up for "ask".
    ASSERT_TRUE(set(again, p.id, std::string(mode::ALWAYS_EDITS)).ok());
    ASSERT_TRUE(set(again, p.id, std::string(mode::ASK)).ok());
    EXPECT_FALSE(p.registry_record().contains(mode::REGISTRY_KEY));
    EXPECT_EQ(read_mode(again, p.id), mode::ASK);
}

TEST(ApprovalMode, UnknownModesChangeNothing) {
    Project p;
    ASSERT_TRUE(set(p.studio, p.id, std::string(mode::ACCEPT_EDITS)).ok());
    // A null mode is a request and is refused, unlike an absent one, which only reads. "Ask" shows
    // that letter case counts.
    for (const Json& requested : {Json("Ask"), Json(nullptr), Json(3), Json("always")}) {
        EXPECT_EQ(set(p.studio, p.id, requested).error(), mode::UNKNOWN_MODE) << requested.dump();
    }
    EXPECT_EQ(read_mode(p.studio, p.id), mode::ACCEPT_EDITS);

    // A record that has left the registry cannot take the persisted mode.
    Json record = p.registry_record();
    // The record was copied before the registry is emptied, so the next call gets a well-formed id
    // that matches no entry.
    ASSERT_TRUE(p.studio.save_projects({}).ok());
    Json always = std::string(mode::ALWAYS_EDITS);
    EXPECT_EQ(p.studio.project_approval_mode(record, &always).error(), "Project missing");
    EXPECT_EQ(p.studio.project_approval_mode(Json::object(), nullptr).error(), "Missing input: id");
}

TEST(ApprovalMode, RegistryChangesMadeAtTheSameTimeAreAllKept) {
    // Marking projects changed and setting a mode race on the one registry file.
    Project p;
    // The fixture's project must stay at index 0, with the others at 1 to 7; the index arithmetic
    // and the final loop depend on it.
    std::vector<Json> records{p.registry_record()};
    for (int i = 0; i < 7; ++i) records.push_back(Json{{"id", "other-" + std::to_string(i)}, {"root", "/none"}});
    ASSERT_TRUE(p.studio.save_projects(records).ok());
    std::vector<std::thread> threads;
    for (int i = 0; i < 7; ++i) {
        // The index is captured by value because the loop moves on while the thread runs. The + 1
        // skips the fixture's project: i = 0 updates "other-0".
        threads.emplace_back([&, i] { EXPECT_TRUE(p.studio.update(records[static_cast<std::size_t>(i) + 1]).ok()); });
    }
    threads.emplace_back([&] { EXPECT_TRUE(set(p.studio, p.id, std::string(mode::ALWAYS_EDITS)).ok()); });
    for (std::thread& thread : threads) thread.join();
    // Eight writers each changed one record. If reading and saving the list were not one step, a
    // later save would drop an earlier change and one of these checks would fail.
    std::vector<Json> stored = *p.studio.projects();
    EXPECT_EQ(stored[0][mode::REGISTRY_KEY], mode::ALWAYS_EDITS);
    for (std::size_t i = 1; i < stored.size(); ++i) EXPECT_EQ(stored[i]["dirty"], true) << i;
}
