// A registered project with a theme folder, a fake engine for reviews and small readers of
// what the approvals left behind; shared by the approval tests.
#pragma once

#include "studio-core/approvals.hpp"
#include "studio-core/files.hpp"
#include "studio-core/git_checkpoint.hpp"
#include "studio-core/studio.hpp"
#include "support/git_cli.hpp"
#include "support/scripted_engine.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <sstream>

namespace approvals_test {

namespace fs = std::filesystem;
using studio_core::Json;
using studio_core::Studio;

// A review that lets the edits through.
inline Json clean_review() {
    return Json{{"adoptionReady", true}, {"unverified", false}, {"uncheckedFiles", Json::array()},
                {"introduced", Json::array()}, {"passed", true}};
}

// While alive, no file of this process may grow past `bytes`: writes beyond fail (as on a full
// disk) instead of raising a signal. Tests run as root, so permissions cannot make writes fail.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
};

struct Project {
    test_support::TempDir dir;
    Studio studio = std::move(Studio::create(dir / "data")).value();
    Json record;
    fs::path root;
    fs::path theme;
    std::string id;
    test_support::ScriptedEngine engine{dir / "engine"};

    explicit Project(Json extra = Json::object()) {
        std::signal(SIGPIPE, SIG_IGN);
        id = studio_core::files::id();
        root = dir / ("project-" + id);
        theme = root / "theme";
        fs::create_directories(theme);
        fs::create_directories(root / ".kiv-studio");
        record = Json{{"id", id}, {"name", "Shop"}, {"root", root.string()}, {"dirty", false}};
        for (auto& [key, value] : extra.items()) record[key] = value;
        EXPECT_TRUE(studio.save_projects({record}).ok());
        review(clean_review());
    }

    void put(const std::string& rel, std::string_view bytes) const { test_support::write_file(theme / rel, bytes); }
    std::string get(const std::string& rel) const { return test_support::read_file(theme / rel); }
    bool has(const std::string& rel) const { return fs::exists(theme / rel); }

    // The engine answers reviews with `replies` in turn (the last repeats; none: it answers
    // nothing, which is a failed run); `write` names theme files it changes while it reviews.
    void reviews(const Json& replies, const Json& write = Json::object()) {
        fs::remove_all(engine.dir);
        fs::create_directories(engine.dir);
        engine = test_support::ScriptedEngine(dir / "engine");
        engine.reply(replies.empty() ? "" : studio_core::dump_compact(replies.back()));
        for (std::size_t run = 0; run < replies.size(); ++run) {
            engine.reply(studio_core::dump_compact(replies[run]), static_cast<int>(run) + 1);
        }
        std::string hook;
        int copies = 0;
        for (auto& [rel, text] : write.items()) {
            fs::path copy = dir / "engine" / ("write-" + std::to_string(++copies));
            test_support::write_file(copy, text.get<std::string>());
            hook += "cp '" + copy.string() + "' '" + (theme / rel).string() + "'\n";
        }
        if (!hook.empty()) engine.hook(hook);
        studio.set_runtime(engine.node(), engine.script());
    }
    void review(const Json& reply) { reviews(Json::array({reply})); }
    // The requests the engine received, oldest first.
    std::vector<Json> review_requests() const {
        std::vector<Json> out;
        for (int run = 1; run <= engine.runs(); ++run) out.push_back(engine.request(run));
        return out;
    }

    std::vector<Json> list() {
        auto stored = studio.approvals(root);
        EXPECT_TRUE(stored.ok()) << stored.error();
        return stored.ok() ? *stored : std::vector<Json>();
    }
    Json stored(const Json& id) {
        std::vector<Json> all = list();
        Json* found = studio_core::approvals::find(all, id);
        return found ? *found : Json();
    }

    Json propose(const std::string& rel, const std::string& content, const std::string& source = "manual") {
        auto made = studio.propose(Json{{"projectId", id}, {"path", rel}, {"content", content}, {"source", source}});
        EXPECT_TRUE(made.ok()) << made.error();
        return made.ok() ? *made : Json();
    }
    // Agent proposals of one turn: {path: content}.
    std::vector<Json> agent(const Json& edits, const std::string& task = "turn-1") {
        Json list = Json::array();
        for (auto& [rel, content] : edits.items()) list.push_back(Json{{"path", rel}, {"content", content}});
        auto made = studio.propose_worker_batch(id, task, list);
        EXPECT_TRUE(made.ok()) << made.error();
        return made.ok() ? *made : std::vector<Json>();
    }

    studio_core::Result<Json> resolve(const Json& approval_id, const std::string& decision) {
        return studio.resolve_approval(Json{{"projectId", id}, {"approvalId", approval_id}, {"decision", decision}});
    }
    studio_core::Result<Json> resolve_group(const std::vector<Json>& records, const std::string& decision) {
        Json ids = Json::array();
        for (const Json& r : records) ids.push_back(r["id"]);
        return studio.resolve_approval(
            Json{{"projectId", id}, {"approvalId", ids[0]}, {"approvalIds", ids}, {"decision", decision}});
    }

    // Messages of the recorded checkpoints, oldest first, read back through git.
    std::vector<std::string> checkpoints() const {
        std::string log = test_support::git_output(studio_core::git_checkpoint::store_path(root),
                                                   "log --reverse --format=%s");
        std::vector<std::string> out;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
    Json registry_record() {
        auto found = studio.project(Json{{"projectId", id}});
        return found.ok() ? *found : Json();
    }
};

}  // namespace approvals_test
