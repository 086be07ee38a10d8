// A registered project with a theme folder, and small builders for the conversation tests.
#pragma once

#include "studio-core/conversations.hpp"
#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace conversation_test {

using studio_core::Json;
namespace conversations = studio_core::conversations;
namespace fs = std::filesystem;

// Members are initialised in the order declared: studio needs dir, and root needs dir and id, so
// they cannot be reordered freely. On destruction studio goes before dir, while its folder still
// exists.
struct Project {
    test_support::TempDir dir;
    studio_core::Studio studio = std::move(studio_core::Studio::create(dir / "data")).value();
    std::string id = studio_core::files::id();
    fs::path root = dir / ("project-" + id);
    Json record;

    // Registers the project with the studio, so that commands can find it by projectId. No
    // conversation exists until a command makes one.
    Project() {
        fs::create_directories(root / "theme");
        record = {{"id", id}, {"root", root.string()}};
        EXPECT_TRUE(studio.save_projects({record}).ok());
    }

    // Values in extra win over the default, so a test can pass its own projectId.
    Json input(Json extra = Json::object()) const {
        Json in{{"projectId", id}};
        for (auto it = extra.begin(); it != extra.end(); ++it) in[it.key()] = *it;
        return in;
    }

    // Runs a command that must succeed.
    Json run(std::string_view name, Json extra = Json::object()) {
        auto result = studio.invoke(name, input(std::move(extra)));
        EXPECT_TRUE(result.ok()) << name << ": " << (result.ok() ? "" : result.error());
        // A failed command is reported, and the test goes on with a null Json.
        return result.ok() ? std::move(result).value() : Json();
    }

    // Runs a command that must fail and gives its error.
    std::string refusal(std::string_view name, Json extra = Json::object()) {
        auto result = studio.invoke(name, input(std::move(extra)));
        EXPECT_FALSE(result.ok()) << name;
        // The marker matches no real error text, so an unexpected success also fails the caller's
        // comparison.
        return result.ok() ? std::string("<ok>") : result.error();
    }

    fs::path store() const { return root / ".kiv-studio" / "conversations"; }
    // Holds the task of the active conversation; saved() names the file a conversation's task is
    // kept in once another is entered.
    fs::path task_path() const { return root / ".kiv-studio" / "task.json"; }
    fs::path saved(const std::string& conversation) const {
        return store() / "tasks" / (conversation + ".json");
    }

    Json read_json(const fs::path& path) const {
        return Json::parse(test_support::read_file(path));
    }
    void write_json(const fs::path& path, const Json& value) const {
        test_support::write_file(path, studio_core::dump_pretty(value));
    }

    // Reads the disk on each call, so it shows what was really stored. A valid index.json must
    // exist already, which running conversation_list ensures.
    conversations::Index index() const {
        return *conversations::index_from_json(read_json(store() / "index.json"));
    }
    std::string active() const { return index().active_id; }

    // The in-memory task of the project (null when there is none).
    Json memory_task() {
        auto table = studio.inner().task_table.lock();
        auto it = table->find(id);
        // The document is copied while the lock is held, so the caller can change the result
        // without touching the table.
        return it == table->end() ? Json(nullptr) : it->second.document;
    }
};

inline Json message(const std::string& id, const std::string& role, const std::string& content,
                    const std::string& created = "2026-01-01T00:00:00+00:00") {
    return Json{{"id", id}, {"role", role}, {"content", content}, {"createdAt", created}, {"kind", "message"}};
}

inline Json task_with(const std::string& project_id, Json messages, std::string status = "complete") {
    Json task = conversations::blank_task(project_id);
    task["status"] = status;
    task["messages"] = std::move(messages);
    return task;
}

inline conversations::Conversation record(const std::string& project_id, const std::string& id,
                                          const std::string& updated = "2026-01-01T00:00:00+00:00") {
    // One timestamp serves as both creation and update time, and the final false turns automatic
    // titles off.
    return conversations::Conversation{id, project_id, "Chat", false, false, updated, updated, false};
}

// Prefix and fresh id together have the form that valid_id() accepts.
inline std::string new_id() { return std::string(conversations::ID_PREFIX) + studio_core::files::id(); }

}  // namespace conversation_test
