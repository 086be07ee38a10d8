/*
 * Covers what happens between process start and exit: finding the runtime files, choosing the data
 * folder, running the setup hook and reacting to run events. The file lookups work on a Layout
 * whose folders lie in a temporary directory, so each case decides which candidates exist. The
 * hook tests steer the data folder through XDG_DATA_HOME and HOME, and read the outcome from a
 * HeadlessApp, which records windows, presented labels and exits. A hook that fails must leave no
 * window behind, and the exit event must be harmless after a failure as well as when it comes
 * twice.
 */
#include "desktop-app/setup.hpp"

#include "app/headless_app.hpp"
#include "desktop-app/deep_links.hpp"
#include "desktop-app/preview.hpp"
#include "studio-core/files.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace setup = kiv_studio::setup;
namespace fs = std::filesystem;
using setup::Build;
using studio_core::Json;
using test_support::HeadlessApp;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// A throwaway installation: three roots for resources, executable and sources, all inside one
// temporary folder. It starts as a development build, where the source tree counts as a place to
// look; tests switch layout.build to release to rule it out.
struct Tree {
    TempDir dir;
    setup::Layout layout;
    Tree() {
        layout.resource_dir = dir / "res";
        layout.exe_dir = dir / "bin";
        layout.source_dir = dir / "src";
        layout.build = Build::development;
    }
    // Writes a dummy file and returns its full path. The mode is set with chmod afterwards, so the
    // process umask cannot take away the write bits that some tests rely on.
    fs::path file(const std::string& rel, unsigned mode = 0755) {
        fs::path path = dir / rel;
        test_support::write_file(path, "x");
        ::chmod(path.c_str(), mode);
        return path;
    }
};

}  // namespace

TEST(RuntimeFiles, NodeCandidatesInOrderOfPreference) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        std::string path_env;
        Build build;
        std::string expected;  // relative to the tree; empty: none found
    };
    // Rows with several files put the expected winner beside candidates of lower rank, so a wrong
    // order shows. The row "path:." would find path/node from inside the tree if relative entries
    // were followed, hence its empty expectation.
    const Case cases[] = {
        {"resource folder first", {"res/node", "res/resources/node", "bin/node"}, "", Build::development, "res/node"},
        {"then its resources folder", {"res/resources/node", "bin/node"}, "", Build::development, "res/resources/node"},
        {"then beside the executable", {"bin/node", "src/resources/node"}, "", Build::development, "bin/node"},
        {"source tree in a development build", {"src/resources/node", "path/node"}, "@path", Build::development,
         "src/resources/node"},
        {"never in a release build", {"src/resources/node"}, "", Build::release, ""},
        {"system node on PATH last", {"path/node"}, "@empty:@path", Build::release, "path/node"},
        {"relative PATH entries are skipped", {"path/node"}, "path:.", Build::release, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Tree t;
        fs::create_directories(t.dir / "empty");
        for (const auto& f : c.files) t.file(f);
        std::string path_env = c.path_env;
        // Puts real folders in place of the markers: "@empty:@path" becomes
        // "<tree>/empty:<tree>/path", with substr(1) dropping the "@". The search restarts from
        // the beginning after each replacement, so the inserted path must not contain the marker
        // itself.
        for (std::string token : {"@path", "@empty"}) {
            for (auto at = path_env.find(token); at != std::string::npos; at = path_env.find(token)) {
                path_env.replace(at, token.size(), (t.dir / token.substr(1)).string());
            }
        }
        t.layout.path_env = path_env;
        t.layout.build = c.build;
        // Relative entries would resolve against the working folder: stand in the tree.
        fs::path cwd = fs::current_path();
        fs::current_path(t.dir.path());
        auto node = setup::find_node(t.layout);
        // The working folder belongs to the whole process. It is put back before the checks,
        // because a failing ASSERT_TRUE leaves the test at once and later tests would run in a
        // folder that is gone.
        fs::current_path(cwd);
        if (c.expected.empty()) {
            EXPECT_FALSE(node) << *node;
        } else {
            ASSERT_TRUE(node);
            EXPECT_EQ(*node, t.dir / c.expected);
        }
    }
}

// Fills the candidate places with files that must be refused, one reason each, then adds an
// acceptable one on PATH. That the last lookup succeeds shows that refused candidates are skipped
// and do not end the search.
TEST(RuntimeFiles, OnlyRegularFilesOwnedByUsOrRootAndWritableByNoOneElse) {
    Tree t;
    // Mode 0777 lets everyone write and 0775 lets the group write. Either is enough for a refusal,
    // even though the owner is right.
    fs::path shared = t.file("res/node", 0777);
    fs::path group = t.file("res/resources/node", 0775);
    fs::path foreign = t.file("bin/node", 0755);
    // Giving a file to another user needs privileges on Linux, so the test stops here when it runs
    // without them. The user id 12345 must not be the one running the tests.
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
    fs::create_directories(t.dir / "src/resources/node");  // a folder, not a file
    EXPECT_FALSE(setup::trusted_file(shared));
    EXPECT_FALSE(setup::trusted_file(group));
    EXPECT_FALSE(setup::trusted_file(foreign));
    EXPECT_FALSE(setup::trusted_file(t.dir / "src/resources/node"));
    EXPECT_FALSE(setup::find_node(t.layout));

    fs::path real = t.file("elsewhere/node-18", 0755);
    fs::create_directories(t.dir / "path");
    // A symbolic link on Linux has mode 0777 of its own, so the check has to judge the target,
    // here 0755. The result keeps the path of the link and is not resolved to elsewhere/node-18.
    fs::create_symlink(real, t.dir / "path/node");
    t.layout.path_env = (t.dir / "path").string();
    EXPECT_EQ(setup::find_node(t.layout), t.dir / "path/node");
}

TEST(RuntimeFiles, EngineCandidatesAndBothOrNothing) {
    Tree t;
    t.file("bin/node");
    // A runtime is a pair. With only the node file present, find_runtime returns nothing rather
    // than half a result.
    EXPECT_FALSE(setup::find_runtime(t.layout)) << "a runtime without an engine script is not registered";
    // Mode 0644 is enough for the engine script, which needs no execute bit.
    t.file("src/resources/engine.mjs", 0644);
    EXPECT_EQ(setup::find_engine(t.layout), t.dir / "src/resources/engine.mjs");
    // The same tree loses its engine when the build changes to release, because the source folder
    // no longer counts.
    t.layout.build = Build::release;
    EXPECT_FALSE(setup::find_engine(t.layout));
    t.file("res/resources/engine.mjs", 0644);
    EXPECT_EQ(setup::find_engine(t.layout), t.dir / "res/resources/engine.mjs");
    // The file directly in the resource folder now wins over the one in its resources subfolder.
    // Node and engine are looked up independently, so they may come from different folders.
    t.file("res/engine.mjs", 0644);
    auto runtime = setup::find_runtime(t.layout);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->node, t.dir / "bin/node");
    EXPECT_EQ(runtime->engine, t.dir / "res/engine.mjs");
}

TEST(SetupHook, DataFolderFollowsXdgDataHome) {
    {
        ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
        EXPECT_EQ(*setup::data_folder(), fs::path("/data/home/com.velmora.studio"));
    }
    {
        // A relative XDG_DATA_HOME is treated as if it were not set, and the folder falls back to
        // .local/share under HOME.
        ScopedEnv xdg("XDG_DATA_HOME", "relative/ignored");
        ScopedEnv home("HOME", "/home/merchant");
        EXPECT_EQ(*setup::data_folder(), fs::path("/home/merchant/.local/share/com.velmora.studio"));
    }
    {
        ScopedEnv xdg("XDG_DATA_HOME", nullptr);
        ScopedEnv home("HOME", nullptr);
        // With neither variable there is no fallback such as the working folder; the caller gets
        // an error.
        EXPECT_EQ(setup::data_folder().error(), setup::NO_DATA_FOLDER);
    }
}

TEST(SetupHook, RegistersTheStateAndCreatesTheMainWindowWithItsHooks) {
    TempDir dir;
    ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
    auto app = std::make_shared<HeadlessApp>();
    auto done = setup::hook(app, studio_core::quality_reports::QualityReports::disabled());
    ASSERT_TRUE(done.ok()) << done.error();

    auto studio = app->state().studio();
    ASSERT_TRUE(studio);
    EXPECT_EQ(studio->data_dir(), dir / "com.velmora.studio");
    // The data folder is created with access for its owner alone.
    EXPECT_EQ(test_support::mode_of(dir / "com.velmora.studio"), 0700u);
    EXPECT_TRUE(app->state().barrier());
    EXPECT_TRUE(app->state().update_host());
    EXPECT_FALSE(app->state().update_host()->is_busy());

    ASSERT_EQ(app->windows.size(), 1u);
    const auto& [window, hooks] = app->windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "Velmora");
    EXPECT_EQ(window.page, "index.html");
    EXPECT_EQ(std::make_pair(window.width, window.height), std::make_pair(1440, 900));
    EXPECT_EQ(std::make_pair(window.min_width, window.min_height), std::make_pair(1100, 700));
    // Navigation may stay on the application's own address but not leave it. A new window is
    // refused even for that address.
    EXPECT_TRUE(hooks.navigation("kiv-studio://localhost/index.html"));
    EXPECT_FALSE(hooks.navigation("https://example.com/"));
    EXPECT_FALSE(hooks.new_window("kiv-studio://localhost/index.html"));
    // No answer means that the request is left to the interface assets. Only the preview prefix is
    // answered here, and an unknown document there gives 404.
    EXPECT_FALSE(hooks.resource({"GET", "/index.html"}));
    auto expired = hooks.resource({"GET", "/__kiv_preview__/00000000-0000-4000-8000-000000000000.html"});
    ASSERT_TRUE(expired);
    EXPECT_EQ(expired->status, 404);
}

TEST(SetupHook, FailsWithoutADataFolder) {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", nullptr);
    auto app = std::make_shared<HeadlessApp>();
    EXPECT_EQ(setup::hook(app, studio_core::quality_reports::QualityReports::disabled()).error(),
              setup::NO_DATA_FOLDER);
    EXPECT_TRUE(app->windows.empty());
    // Nothing registered, nothing to shut down.
    setup::on_event(app, setup::RunEvent::exit);
}

// Runs the hook twice on separate apps. With unreadable links the error must come through
// unchanged and before a window exists. With a readable link the window is created and the link
// waits to be fetched.
TEST(SetupHook, TakesInTheStartUpLinksBeforeTheWindowAndFailsWhenTheyCannotBeRead) {
    TempDir dir;
    ScopedEnv xdg("XDG_DATA_HOME", dir.path().c_str());
    auto unreadable = std::make_shared<HeadlessApp>();
    unreadable->startup = studio_core::fail("start-up links are unreadable");
    auto done = setup::hook(unreadable, studio_core::quality_reports::QualityReports::disabled());
    EXPECT_EQ(done.ok() ? "<ok>" : done.error(), "start-up links are unreadable");
    EXPECT_TRUE(unreadable->windows.empty());

    // This link must come back unaltered from conversation_link_pending, as a list with one entry
    // whose id is "link-1".
    std::string link = "rivevader://conversation/0f8fad5b-d9cb-469f-a165-70867728950e/"
                       "conversation-7c9e6679-7425-40de-944b-e07fc1f90ae7";
    auto app = std::make_shared<HeadlessApp>();
    app->startup = std::vector<std::string>{link};
    ASSERT_TRUE(setup::hook(app, studio_core::quality_reports::QualityReports::disabled()).ok());
    ASSERT_EQ(app->windows.size(), 1u);
    // Waiting for the page's first call.
    EXPECT_EQ(*kiv_studio::deep_links::conversation_link_pending(*app, "main", Json::object()),
              (Json{{{"id", "link-1"}, {"url", link}}}));
}

TEST(RunEvents, ExitShutsTheCoreDownAndClosingTheMainWindowExitsWithZero) {
    TempDir dir;
    auto app = std::make_shared<HeadlessApp>();
    app->state().set_studio(std::move(studio_core::Studio::create(dir / "data")).value());
    setup::on_event(app, setup::RunEvent::exit_requested);
    // A regular end is recorded on disk as running false. Written already on exit_requested, the
    // mark is there before the exit event itself.
    auto lifecycle = studio_core::files::json_read(dir / "data/quality-lifecycle.json", Json());
    ASSERT_TRUE(lifecycle.ok());
    EXPECT_EQ(*lifecycle, (Json{{"running", false}}));
    // A second shutdown (the exit itself) is harmless.
    setup::on_event(app, setup::RunEvent::exit);

    // Closing the sign-in window must not end the application; closing "main" does, with code 0.
    setup::on_event(app, setup::RunEvent::window_destroyed, "kiv-signin");
    setup::on_event(app, setup::RunEvent::window_destroyed, "main");
    EXPECT_EQ(app->wait_exit(), 0);
    // The exits are read under the app's mutex. Exactly one is expected, so neither the sign-in
    // window nor the two exit events before it may have added another.
    std::lock_guard lock(app->mutex);
    EXPECT_EQ(app->exits.size(), 1u);
}

TEST(RunEvents, SecondLaunchBringsTheMainWindowForward) {
    HeadlessApp app;
    setup::second_launch(app);
    EXPECT_EQ(app.presented, std::vector<std::string>{"main"});
}
