/*
 * Drives the approval and checkpoint commands by name through studio.invoke, as one story in a
 * single project. An edit is proposed, listed and allowed, and only then does the file change; a
 * checkpoint of the result follows. The refusals come last, because the running task set up for
 * them would block the earlier checkpoint.
 */
#include "studio-core/projects.hpp"

#include "approvals_fixture.hpp"

#include <gtest/gtest.h>

namespace projects = studio_core::projects;
using approvals_test::Project;
using studio_core::Json;

TEST(ProjectCommands, ApprovalAndCheckpointCommandsReachTheCore) {
    Project p;
    p.put("a.css", "a");
    auto proposed = p.studio.invoke("edit_propose", Json{{"projectId", p.id}, {"path", "a.css"}, {"content", "b"},
                                                         {"source", "manual"}});
    ASSERT_TRUE(proposed.ok()) << proposed.error();
    auto listed = p.studio.invoke("approval_list", Json{{"projectId", p.id}});
    ASSERT_TRUE(listed.ok()) << listed.error();
    // The list returns the very document that edit_propose gave, so its "id" can be used to
    // resolve the approval.
    EXPECT_EQ(*listed, Json::array({*proposed}));
    auto decided = p.studio.invoke("approval_resolve", Json{{"projectId", p.id}, {"approvalId", (*proposed)["id"]},
                                                            {"decision", "allow-once"}});
    ASSERT_TRUE(decided.ok()) << decided.error();
    EXPECT_EQ(p.get("a.css"), "b");

    auto checkpoint = p.studio.invoke("snapshot_create", Json{{"projectId", p.id}});
    ASSERT_TRUE(checkpoint.ok()) << checkpoint.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : checkpoint->items()) keys.push_back(key);
    // Compares the order of the keys as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "createdAt", "message", "files"}));
    EXPECT_EQ((*checkpoint)["message"], projects::MANUAL_CHECKPOINT);
    EXPECT_EQ((*checkpoint)["files"], 1);
    auto messages = p.checkpoints();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), projects::MANUAL_CHECKPOINT);

    // The result of lock() is a temporary that ends with this statement, so it is not held during
    // the invoke calls below.
    p.studio.inner().task_table.lock()->operator[](p.id).document = Json{{"status", "running"}};
    EXPECT_EQ(p.studio.invoke("snapshot_create", Json{{"projectId", p.id}}).error(), studio_core::STOP_RUNNING_TASK);
    EXPECT_EQ(p.studio.invoke("approval_list", Json::object()).error(), "Missing input: projectId");
    // Restoring is refused with NOT_AVAILABLE even though the project is registered.
    EXPECT_EQ(p.studio.invoke("snapshot_restore", Json{{"projectId", p.id}}).error(), projects::NOT_AVAILABLE);
}
