/*
 * Exercises the stored project list through a Studio opened on a data folder inside a temporary
 * directory. The fixture saves records with save_projects and builds a matching project folder, so
 * the lookups, updates, folder checks and upload counts under test read real files back from disk.
 * Tests then damage, duplicate or leave out parts of that layout and compare the returned value or
 * error text. The closing test needs no files, because it checks the upload sentence as a plain
 * function of two numbers.
 */
#include "studio-core/registry.hpp"

#include "studio-core/files.hpp"
#include "studio-core/studio.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

using studio_core::Json;
using studio_core::Studio;
using test_support::TempDir;
using test_support::write_file;
namespace registry = studio_core::registry;

namespace {

struct Fixture {
    // Must stay ahead of studio: members are built in declaration order and studio's initializer
    // already uses dir.
    TempDir dir;
    Studio studio = std::move(Studio::create(dir / "data")).value();

    // A registered project whose folder holds a theme folder.
    Json add_project(const std::string& id, bool uploaded = false) {
        auto folder = dir / ("projects/project-" + id);
        std::filesystem::create_directories(folder / "theme");
        // This file is what makes a project count as uploaded in observed_uploads; without it the
        // project still counts towards the total.
        if (uploaded) {
            write_file(folder / ".kiv-studio/project.json",
                       R"({"working_copy": {"server_version": "v3"}})");
        }
        Json record = {{"id", id}, {"name", "Shop"}, {"root", folder.string()}, {"dirty", false}};
        // Reads the whole list, appends and saves it back without looking for an equal id, so
        // adding the same id twice stores two records in call order.
        std::vector<Json> list = studio.projects().value();
        list.push_back(record);
        EXPECT_TRUE(studio.save_projects(list).ok());
        return record;
    }
};

}  // namespace

TEST(Registry, MissingFileIsAnEmptyList) {
    Fixture f;
    EXPECT_TRUE(f.studio.projects()->empty());
    auto found = f.studio.project(Json{{"projectId", "x"}});
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error(), registry::NOT_REGISTERED);
    EXPECT_EQ(f.studio.project(Json::object()).error(), "Missing input: projectId");
    EXPECT_EQ(f.studio.observed_uploads()->at(0), registry::NO_UPLOADS);
}

TEST(Registry, DamagedFilesGiveTheirMessages) {
    Fixture f;
    struct Case {
        const char* text;
        std::string_view error;
    };
    // "{}" parses but is not an array, while "[" does not parse at all, and the two get different
    // messages. Neither is treated like a missing file, which reads as an empty list.
    for (Case c : {Case{"{}", registry::REGISTRY_DAMAGED},
                   Case{"[", studio_core::files::INVALID_STORED_DATA}}) {
        write_file(f.dir / "data/projects.json", c.text);
        EXPECT_EQ(f.studio.project(Json{{"projectId", "a"}}).error(), c.error) << c.text;
        EXPECT_EQ(f.studio.observed_uploads().error(), c.error) << c.text;
    }
}

TEST(Registry, LookupAndUpdateActOnTheFirstRecordWithTheId) {
    Fixture f;
    f.add_project("a");
    Json second = f.add_project("a");
    second["name"] = "Second";
    auto found = f.studio.project(Json{{"projectId", "a"}});
    ASSERT_TRUE(found.ok());
    EXPECT_EQ((*found)["name"], "Shop");

    // Only the id of the passed record matters: extra is not taken over, and the name missing here
    // comes from the stored record.
    Json passed = {{"id", "a"}, {"extra", "not stored"}};
    auto updated = f.studio.update(passed);
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ((*updated)["dirty"], true);
    EXPECT_FALSE(updated->contains("extra"));
    EXPECT_EQ((*updated)["name"], "Shop");
    // Existing members keep their place; the record is the stored one.
    std::vector<std::string> keys;
    // updatedAt is new to the record and so lands last. The comparison relies on Json keeping
    // insertion order; a sorted object would start with dirty.
    for (auto& [key, value] : updated->items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "root", "dirty", "updatedAt"}));
    auto stored = f.studio.projects().value();
    EXPECT_EQ(stored[0], *updated);
    // The duplicate at index 1 stays untouched, which shows that update stops at the first match.
    EXPECT_EQ(stored[1]["dirty"], false);

    EXPECT_EQ(f.studio.update(Json{{"id", "zz"}}).error(), registry::PROJECT_MISSING);
}

TEST(Registry, ProjectFolderChecks) {
    Fixture f;
    Json record = f.add_project("a");
    auto folder = f.studio.root(record);
    ASSERT_TRUE(folder.ok());
    EXPECT_EQ(*folder, std::filesystem::path(record["root"].get<std::string>()));

    EXPECT_EQ(f.studio.root(Json{{"id", "a"}}).error(), "Missing input: root");
    // root works from the record it is given, not from the registered list, so these unregistered
    // records are enough to reach each folder check.
    EXPECT_EQ(f.studio.root(Json{{"root", (f.dir / "nowhere").string()}}).error(),
              registry::FOLDER_UNAVAILABLE);

    auto linked = f.dir / "linked";
    std::filesystem::create_directories(f.dir / "real-theme");
    std::filesystem::create_directories(linked);
    // The link leads to a real directory, so a plain existence check would accept it; the refusal
    // depends on looking at the link itself.
    std::filesystem::create_directory_symlink(f.dir / "real-theme", linked / "theme");
    EXPECT_EQ(f.studio.root(Json{{"root", linked.string()}}).error(), registry::THEME_IS_LINK);
}

TEST(Registry, ApprovalsMustBeAnArray) {
    Fixture f;
    auto folder = f.dir / "p";
    // Nothing exists under p yet, and a missing approvals file reads as an empty list, not as an
    // error.
    EXPECT_TRUE(f.studio.approvals(folder)->empty());
    write_file(folder / ".kiv-studio/approvals.json", R"([{"id": 1}])");
    EXPECT_EQ(f.studio.approvals(folder)->size(), 1u);
    write_file(folder / ".kiv-studio/approvals.json", R"({"id": 1})");
    EXPECT_EQ(f.studio.approvals(folder).error(), registry::APPROVALS_DAMAGED);
}

TEST(Registry, ObservedUploadsCountsOnlyReadableUploadedProjects) {
    Fixture f;
    f.add_project("a", true);
    f.add_project("b");
    Json damaged = f.add_project("c");
    // Project a has an upload, b has no state file and c has one that does not parse. The
    // unreadable one is not an error: it counts as not uploaded but stays in the total, giving 1
    // of 3.
    write_file(std::filesystem::path(damaged["root"].get<std::string>()) / ".kiv-studio/project.json", "{");
    EXPECT_EQ(f.studio.observed_uploads()->at(0), registry::observed_line(1, 3));
}

TEST(Registry, ObservedLineCountsInBothLanguages) {
    struct Case {
        std::size_t uploaded, total;
        std::string line;
    };
    // The Arabic noun follows the total, with separate forms for 1, 2, 3 to 10 and above, hence
    // totals of 1, 2, 10 and 12. English changes only between 1 and the rest. Zero uploads gives
    // the fixed NO_UPLOADS text whatever the total is.
    std::vector<Case> cases = {
        {1, 12,
         "رُفعت نسخة عمل إلى كيڤ من 1 من أصل 12 مشروعًا على هذا الجهاز. / A working copy was uploaded to Kiv from 1 of 12 projects on this device."},
        {2, 2,
         "رُفعت نسخة عمل إلى كيڤ من 2 من أصل مشروعين على هذا الجهاز. / A working copy was uploaded to Kiv from 2 of 2 projects on this device."},
        {1, 1,
         "رُفعت نسخة عمل إلى كيڤ من 1 من أصل مشروع واحد على هذا الجهاز. / A working copy was uploaded to Kiv from 1 of 1 project on this device."},
        {3, 10,
         "رُفعت نسخة عمل إلى كيڤ من 3 من أصل 10 مشاريع على هذا الجهاز. / A working copy was uploaded to Kiv from 3 of 10 projects on this device."},
        {0, 5, std::string(registry::NO_UPLOADS)},
    };
    for (const Case& c : cases) EXPECT_EQ(registry::observed_line(c.uploaded, c.total), c.line);
}
