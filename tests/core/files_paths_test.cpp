/*
 * Checks the path rules, the listing and the read, write and remove calls of studio_core::files
 * against real folder trees, with a fresh temporary folder wherever the disk is touched. The tests
 * run from pure string rules, through resolving a path under a root and listing a tree, to the
 * moment a file is used. Many of them are tables of inputs with the expected error, looped over by
 * one body. Two settings in files::detail, kernel_beneath and on_folder_opened, outlive a single
 * call, so the helpers that change them put them back, and tests using them must not overlap in
 * one process.
 */
#include "studio-core/files.hpp"
#include "studio-core/files_walk.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

namespace files = studio_core::files;
namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// "" stands for "accepted".
struct Refusal {
    std::string rel;
    // A view, not a copy: it has to point at a literal or at one of the message constants in
    // files, which outlive the table.
    std::string_view error;
};

// Gives a path of exactly `bytes` bytes made of short components, so a test of the total length
// does not also depend on how long a single name may be.
std::string long_path(std::size_t bytes) {
    // For 1024 the loop stops at 1020 bytes and four 'f' follow; for 1025 it also stops at 1020
    // and five follow. The strict comparison leaves at least one byte for the last component, so a
    // nonzero length never ends in a slash.
    std::string path;
    while (path.size() + 10 < bytes) path += "abcdefghi/";
    path += std::string(bytes - path.size(), 'f');
    return path;
}

// Turns success into the empty string, so a result can be compared directly with Refusal::error,
// whichever outcome the case expects.
std::string error_of(const studio_core::Result<fs::path>& result) {
    return result.ok() ? std::string() : result.error();
}

// "theme" holding real/a.json, a link "out" to the folder "outside" beside it (which holds its
// own a.json) and a link "alias" to real.
fs::path theme_with_links(const TempDir& dir) {
    fs::path root = dir / "theme";
    // The two files are written first because that also creates the folders; the links need
    // `theme` to exist before they can be placed in it.
    write_file(root / "real/a.json", "inside");
    write_file(dir / "outside/a.json", "outside");
    fs::create_symlink(dir / "outside", root / "out");
    fs::create_symlink(root / "real", root / "alias");
    return root;
}

// Runs a test body once with the kernel's beneath-resolution and once with the walk of
// O_NOFOLLOW opens that replaces it on kernels without openat2.
void in_both_open_modes(const std::function<void(const char*)>& body) {
    // Relies on kernel_beneath being true on entry. A failed ASSERT in `body` returns from `body`
    // alone, so the second mode still runs and the flag is still set back afterwards.
    body("openat2");
    files::detail::kernel_beneath = false;
    body("component walk");
    files::detail::kernel_beneath = true;
}

// Runs `hook` each time the listing has opened a folder, for the life of the object.
class OnFolderOpened {
public:
    explicit OnFolderOpened(std::function<void(const std::string& rel)> hook) {
        // There is a single slot: a second object alive at the same time would replace the first
        // one's hook, and whichever is destroyed first would clear the slot for both.
        files::detail::on_folder_opened = std::move(hook);
    }
    // Hooks capture locals of the test by reference, so the slot must be emptied before those
    // locals go away. Declare the object after whatever its hook uses.
    ~OnFolderOpened() { files::detail::on_folder_opened = nullptr; }
};

// The order in which a depth-first walk meets the entries below `folder`, each folder read in
// the order the system gives.
void walk_order(const fs::path& root, const fs::path& folder, std::vector<std::string>& order) {
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        // A folder is recorded before its contents, and the relative name is computed from the
        // text of the paths alone, without following links on disk.
        order.push_back(entry.path().lexically_relative(root).string());
        // is_directory() follows links, so the symlink test is what keeps the walk from entering a
        // linked folder.
        if (entry.is_directory() && !entry.is_symlink()) walk_order(root, entry.path(), order);
    }
}

// Counts the entries of /proc/self/fd, which needs Linux. The iterator's own descriptor is
// included in the count, so the number is meaningful only when compared with another call, where
// that extra one cancels out.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

}  // namespace

// An accepted path must come back byte for byte: "a//b.json" keeps both slashes and "templates/"
// keeps its trailing one.
TEST(RelSafe, RefusalsInRuleOrderAndAcceptedPathsUnchanged) {
    // Many cases sit on either side of a limit: 1024 bytes pass and 1025 do not, "com1.txt" is
    // reserved while "com0.txt" and "com10.txt" are not, and U+009F is refused while U+00A0 is
    // accepted. A "." component is refused at the start but accepted further in. "a\xc2" ends in
    // the middle of a two-byte UTF-8 sequence.
    std::vector<Refusal> cases = {
        {"sections/hero.jinja", ""},
        {"a//b.json", ""},
        {"a/./b.json", ""},
        {"templates/", ""},
        {".env", ""},
        {"قوالب/الصفحة.json", ""},
        {"console.json", ""},
        {"com10.txt", ""},
        {"com0.txt", ""},
        {"connect", ""},
        {"a\u00A0b", ""},  // first character above the C1 controls
        {long_path(1024), ""},
        {"", files::UNSAFE_PATH},
        {long_path(1025), files::UNSAFE_PATH},
        {"a\\b", files::UNSAFE_PATH},
        {"c:x", files::UNSAFE_PATH},
        {"a\tb", files::UNSAFE_PATH},
        {"a\x1f", files::UNSAFE_PATH},
        {"a\x7f", files::UNSAFE_PATH},
        {"a\u0085b", files::UNSAFE_PATH},
        {"a\u009F", files::UNSAFE_PATH},
        {"\xff.json", files::UNSAFE_PATH},
        {"a\xc2", files::UNSAFE_PATH},
        {"../x", files::PATH_TRAVERSAL},
        {"/etc/x", files::PATH_TRAVERSAL},
        {"./x", files::PATH_TRAVERSAL},
        {".", files::PATH_TRAVERSAL},
        {"a/../b", files::PATH_TRAVERSAL},
        {"a/..", files::PATH_TRAVERSAL},
        {"con", files::RESERVED_NAME},
        {"Con.json", files::RESERVED_NAME},
        {"aux.tar.gz", files::RESERVED_NAME},
        {"com1.txt", files::RESERVED_NAME},
        {"LPT9", files::RESERVED_NAME},
        {"com\u00B2", files::RESERVED_NAME},
        {"lpt\u00B9.txt", files::RESERVED_NAME},
        {"assets/nul", files::RESERVED_NAME},
        {"name.", files::RESERVED_NAME},
        {"...", files::RESERVED_NAME},
        {"folder /x.json", files::RESERVED_NAME},
        // The first failing rule decides, and components are judged in order.
        {"a:b/../x", files::UNSAFE_PATH},
        {"con/../x", files::RESERVED_NAME},
        {"../con", files::PATH_TRAVERSAL},
    };
    for (const Refusal& c : cases) {
        studio_core::Result<std::string> result = files::rel_safe(c.rel);
        if (c.error.empty()) {
            // ASSERT rather than EXPECT, so a refused path ends the test before the value is read
            // from a result that has none.
            ASSERT_TRUE(result.ok()) << c.rel << ": " << result.error();
            EXPECT_EQ(*result, c.rel);
        } else {
            ASSERT_FALSE(result.ok()) << c.rel;
            EXPECT_EQ(result.error(), c.error) << c.rel;
        }
    }
}

// The two predicates are independent, so each case states both answers; a path that matches
// neither rule, including the empty one, gives false twice.
TEST(ProtectedAndSensitive, WholePathAndComponentRules) {
    struct Case {
        std::string_view rel;
        bool is_protected;
        bool sensitive;
    };
    // Near misses show how far a rule reaches. Agent notes are protected at the top ("AGENTS.md")
    // but not in "docs/agents.md", while "node_modules" counts at any depth and in any case.
    // "id.key" matches by extension, but a file called just "key" does not. "package.json" is
    // sensitive at the top only, "package-lock.json" in a subfolder too, and "scripts" needs
    // something below it.
    std::vector<Case> cases = {
        {".env", true, false},
        {".git/config", true, false},
        {"assets/.cache/a.js", true, false},
        {".kiv-studio/state.json", true, false},
        {"node_modules/x.js", true, false},
        {"Node_Modules/x", true, false},
        {"lib/node_modules/y/package.json", true, false},
        {"certs/server.PEM", true, false},
        {"id.key", true, false},
        {"store.p12", true, false},
        {"AGENTS.md", true, false},
        {"Claude.md", true, false},
        {"gemini.md", true, false},
        {"./x", true, false},
        {"docs/agents.md", false, false},
        {"assets/keyboard.js", false, false},
        {"key", false, false},
        {"node_modules_old/x", false, false},
        {"agents.md.bak", false, false},
        {"", false, false},
        {"Package.JSON", false, true},
        {"pnpm-lock.yaml", false, true},
        {"package-lock.json", false, true},
        {"yarn.lock", false, true},
        {"sub/package-lock.json", false, true},
        {"vite.config.ts", false, true},
        {"tailwind.config.js", false, true},
        {"postcss.config.cjs", false, true},
        {"scripts/build.js", false, true},
        {"tools/run.sh", false, true},
        {"setup.ps1", false, true},
        {"run.cmd", false, true},
        {"theme/package.json", false, false},
        {"src/vite.config.ts", false, false},
        {"scripts", false, false},
        {"sections/hero.jinja", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(files::is_protected(c.rel), c.is_protected) << c.rel;
        EXPECT_EQ(files::sensitive(c.rel), c.sensitive) << c.rel;
    }
}

TEST(Resolve, ExistingAndNewFilesUnderTheCanonicalRoot) {
    TempDir dir;
    // `templates` stays empty, so the three paths below cover a new file in an existing folder, an
    // existing file, and a file whose parent folders do not exist yet.
    fs::create_directories(dir / "theme/templates");
    write_file(dir / "theme/sections/hero.jinja", "x");
    // Naming the root through a link is allowed: the link is resolved away, and the refusal of
    // links applies to what lies below the root.
    fs::create_symlink(dir / "theme", dir / "via-link");
    // The expected paths start from the canonical root because the temporary folder may itself be
    // reached through a link.
    fs::path canonical = fs::canonical(dir / "theme");

    for (const fs::path& root : {dir / "theme", dir / "via-link"}) {
        for (std::string_view rel :
             {"templates/new-page.jinja", "sections/hero.jinja", "new/deeper/file.json"}) {
            studio_core::Result<fs::path> result = files::resolve(root, rel);
            ASSERT_TRUE(result.ok()) << rel << ": " << result.error();
            EXPECT_EQ(*result, canonical / rel) << rel;
        }
    }
}

TEST(Resolve, RefusesWhatCouldReachOutsideTheRoot) {
    TempDir dir;
    fs::path root = theme_with_links(dir);
    // A dangling link, since `nowhere` is never created. It must be refused as a link and not be
    // taken for a name that is still free.
    fs::create_symlink(root / "nowhere", root / "gone");
    fs::create_symlink(root / "real/a.json", root / "file-link.json");
    write_file(root / "linked.json", "twice");
    // The second name lies outside the root, so changing linked.json in place would change a file
    // outside as well.
    fs::create_hard_link(root / "linked.json", dir / "outside/second-name.json");

    // Where a link leads picks the message: "out" leaves the theme, while "alias" stays inside and
    // is refused just for being a link. Components in the middle are checked too, so
    // "linked.json/below" fails because of linked.json. The text rules come earlier still:
    // "real/../out/x" is a traversal although it also names the link.
    std::vector<Refusal> cases = {
        {"out/a.json", files::PATH_LEAVES_THEME},
        {"out/new.json", files::PATH_LEAVES_THEME},
        {"alias/a.json", files::NO_SYMLINKS},
        {"gone", files::NO_SYMLINKS},
        {"gone/new.json", files::NO_SYMLINKS},
        {"file-link.json", files::NO_SYMLINKS},
        {"linked.json", files::NO_HARD_LINKS},
        {"linked.json/below", files::NO_HARD_LINKS},
        {".env", files::PROTECTED_FILE},
        {"real/../out/x", files::PATH_TRAVERSAL},
        {"aux.json", files::RESERVED_NAME},
        // A folder always has several links; only files are refused for them.
        {"real/a.json", ""},
        {"real", ""},
        {"real/a.json/below", ""},  // names nothing yet; the use of it fails later
    };
    for (const Refusal& c : cases) {
        EXPECT_EQ(error_of(files::resolve(root, c.rel)), c.error) << c.rel;
    }
    EXPECT_EQ(error_of(files::resolve(dir / "missing", "a.json")), files::FILE_FAILURE);
    // The root is missing here as well, yet the traversal is reported, which shows that the path
    // text is judged before the root is looked up.
    EXPECT_EQ(error_of(files::resolve(dir / "missing", "../a.json")), files::PATH_TRAVERSAL);
}

TEST(Listing, SkipsProtectedEntriesWithoutEnteringThemAndSortsByteWise) {
    TempDir dir;
    fs::path root = dir / "theme";
    for (const char* rel : {"Templates/a.json", "assets/a.css", "a.json", "a.json.bak",
                            "قوالب/ب.json", "sections/deep/hero.jinja"}) {
        write_file(root / rel, rel);
    }
    write_file(root / ".git/HEAD", "ref");
    write_file(root / ".kiv-studio/state.json", "{}");
    write_file(root / "node_modules/pkg/index.js", "x");
    // `certs` is not protected itself, so the walk does enter it and has to skip this one file.
    write_file(root / "certs/server.pem", "pem");
    // Looks like a temporary file left behind by an interrupted write; its leading dot keeps it
    // out of the listing.
    write_file(root / ".studio-0b7e1f3c-0000-4000-8000-000000000000.tmp", "leftover");
    write_file(root / "AGENTS.md", "notes");
    // Links below skipped folders would end the listing if the walk went in there.
    fs::create_symlink(dir.path(), root / ".git/escape");
    fs::create_symlink(dir.path(), root / "node_modules/escape");
    // A named pipe is neither a file nor a folder: it must be left out without failing the
    // listing, and opening it for reading could block.
    ASSERT_EQ(::mkfifo((root / "assets/pipe").c_str(), 0600), 0);

    fs::path canonical = fs::canonical(root);
    studio_core::Result<std::vector<files::Entry>> listing = files::files(root);
    ASSERT_TRUE(listing.ok()) << listing.error();
    std::vector<std::string> rels;
    for (const files::Entry& entry : *listing) {
        rels.push_back(entry.rel);
        // Entry::path is built on the canonical root and Entry::rel is relative to it, so joining
        // the two must give the same path.
        EXPECT_EQ(entry.path, canonical / entry.rel);
    }
    // Upper-case letters before lower-case ones, a prefix before its extensions, Arabic
    // (bytes above 0x7f) last.
    std::vector<std::string> expected = {"Templates/a.json", "a.json", "a.json.bak",
                                         "assets/a.css", "sections/deep/hero.jinja",
                                         "قوالب/ب.json"};
    EXPECT_EQ(rels, expected);
}

TEST(Listing, OneBadEntryFailsTheWholeListing) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& root, const fs::path& outside)> add;
        std::string_view error;
    };
    // Each case adds one fault to an otherwise good tree. Some put it at the top and some in a
    // subfolder, so a check made at one level alone would not be enough.
    std::vector<Case> cases = {
        {"reserved name", [](auto& root, auto&) { write_file(root / "aux.json", "x"); },
         files::RESERVED_NAME},
        {"name ending in a dot", [](auto& root, auto&) { write_file(root / "a/b.", "x"); },
         files::RESERVED_NAME},
        {"link to a file inside",
         [](auto& root, auto&) { fs::create_symlink(root / "ok.json", root / "l.json"); },
         files::REMOVE_SYMLINKS},
        {"link to a folder outside",
         [](auto& root, auto& outside) { fs::create_symlink(outside, root / "sub/out"); },
         files::REMOVE_SYMLINKS},
        {"hard-linked file",
         [](auto& root, auto& outside) {
             write_file(root / "twice.json", "x");
             fs::create_hard_link(root / "twice.json", outside / "other.json");
         },
         files::NO_HARD_LINKS},
        // "/" is the only separator here: a backslash or bytes that are not UTF-8 in a name
        // cannot be given back as a checked relative path.
        {"backslash in a name", [](auto& root, auto&) { write_file(root / "a\\b.json", "x"); },
         files::UNSAFE_PATH},
        {"name not UTF-8", [](auto& root, auto&) { write_file(root / "sub/\xff.json", "x"); },
         files::UNSAFE_PATH},
    };
    for (const Case& c : cases) {
        // A new tree for each case, so a fault from an earlier one cannot decide the answer.
        TempDir dir;
        fs::path root = dir / "theme";
        write_file(root / "ok.json", "x");
        // Besides being a good file, this creates `sub`, which the case with the outside link
        // needs in place before it can add its link.
        write_file(root / "sub/ok.json", "x");
        fs::create_directories(dir / "outside");
        c.add(root, dir / "outside");
        studio_core::Result<std::vector<files::Entry>> listing = files::files(root);
        ASSERT_FALSE(listing.ok()) << c.what;
        EXPECT_EQ(listing.error(), c.error) << c.what;
    }

    TempDir dir;
    studio_core::Result<std::vector<files::Entry>> missing = files::files(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), files::FILE_FAILURE);
}

TEST(Listing, TenThousandFilesAtMost) {
    TempDir dir;
    fs::path root = dir / "theme";
    // 100 folders of 100 files make exactly 10000, which must still pass. The folders do not count
    // towards the limit, or this first listing would already be over it.
    for (int folder = 0; folder < 100; ++folder) {
        fs::path sub = root / ("f" + std::to_string(folder));
        fs::create_directories(sub);
        for (int file = 0; file < 100; ++file) write_file(sub / (std::to_string(file) + ".js"), "");
    }
    studio_core::Result<std::vector<files::Entry>> full = files::files(root);
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->size(), 10000u);

    write_file(root / "one-more.js", "");
    studio_core::Result<std::vector<files::Entry>> over = files::files(root);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), files::TOO_MANY_FILES);
}

// Large folders have their files checked on several threads; the failure reported is still
// the one a walk checking each entry in turn meets first, every time.
TEST(Listing, TheFirstBadEntryInWalkOrderDecidesWhicheverThreadFindsIt) {
    TempDir dir;
    fs::path root = dir / "theme";
    // 20 folders of 50 files give 1000 good files, the number expected once all the bad entries
    // are gone.
    for (int folder = 0; folder < 20; ++folder) {
        fs::path sub = root / ("f" + std::to_string(folder));
        for (int file = 0; file < 50; ++file) {
            write_file(sub / (std::to_string(file) + ".json"), "");
        }
    }
    // Found by the walk itself (the link) or by the checks of the files (the rest).
    std::map<std::string, std::string_view> bad = {
        {"f3/link.json", files::REMOVE_SYMLINKS}, {"f7/aux.json", files::RESERVED_NAME},
        {"f11/a\\b.json", files::UNSAFE_PATH},    {"f13/twice.json", files::NO_HARD_LINKS},
        {"f13/name.", files::RESERVED_NAME},      {"f17/twice.json", files::NO_HARD_LINKS},
    };
    fs::create_symlink(root / "f0/0.json", root / "f3/link.json");
    for (const char* rel : {"f7/aux.json", "f11/a\\b.json", "f13/name."}) {
        write_file(root / rel, "");
    }
    // The outside file has three names once both links are made. Removing one of the two inside
    // still leaves a count of two, so the other one stays refused until it is removed as well.
    write_file(dir / "outside/twice.json", "");
    fs::create_hard_link(dir / "outside/twice.json", root / "f13/twice.json");
    fs::create_hard_link(dir / "outside/twice.json", root / "f17/twice.json");

    // Taken once, with all bad entries in place. The test relies on the listing reading folders in
    // this same order, and on a removal not reordering the entries that remain.
    std::vector<std::string> order;
    walk_order(root, root, order);
    for (const std::string& rel : order) {
        auto found = bad.find(rel);
        if (found == bad.end()) continue;
        // Repeated because thread timing differs between runs; a result that depended on which
        // thread finished first could pass once by luck.
        for (int run = 0; run < 3; ++run) {
            studio_core::Result<std::vector<files::Entry>> listing = files::files(root);
            ASSERT_FALSE(listing.ok()) << rel;
            EXPECT_EQ(listing.error(), found->second) << rel << ", run " << run;
        }
        // Removing it leaves the next one in walk order to be met first.
        fs::remove(root / rel);
    }
    studio_core::Result<std::vector<files::Entry>> listing = files::files(root);
    ASSERT_TRUE(listing.ok()) << listing.error();
    EXPECT_EQ(listing->size(), 1000u);
}

// Once the listing holds a folder open it reads and checks the files through that folder: a
// link put in its place is never followed, so nothing outside the root is listed or looked at.
// The files of the link's target carry second hard links, so a check that followed the link
// would fail with the hard-link refusal.
TEST(Listing, AFolderSwappedForALinkAfterItIsOpenedIsNeverFollowed) {
    // One small and one large folder, because large ones have their files checked on several
    // threads and both ways must hold.
    for (int count : {3, 300}) {
        TempDir dir;
        fs::path root = dir / "theme";
        write_file(root / "top.json", "");
        std::vector<std::string> inside = {"top.json"};
        for (int file = 0; file < count; ++file) {
            std::string name = std::to_string(file) + ".json";
            write_file(root / "templates" / name, "inside");
            inside.push_back("templates/" + name);
            write_file(dir / "outside" / name, "outside");
            fs::create_hard_link(dir / "outside" / name, dir / "outside" / ("second-" + name));
        }
        // The listing is sorted byte by byte, and std::string compares the same way, so
        // "templates/10.json" comes before "templates/2.json" on both sides.
        std::sort(inside.begin(), inside.end());

        // Runs inside files::files, at the point where `templates` is already open but its files
        // may not have been read or checked yet.
        OnFolderOpened swap([&](const std::string& rel) {
            if (rel != "templates") return;
            // The open folder keeps referring to the same directory after the rename, so its files
            // remain reachable through it although the path now leads to `outside`.
            fs::rename(root / "templates", dir / "moved");
            fs::create_symlink(dir / "outside", root / "templates");
        });
        studio_core::Result<std::vector<files::Entry>> listing = files::files(root);
        // Both outcomes are right: a refusal because the link was noticed, or a full listing of
        // the original files. What must not appear is the hard-link error, which would mean the
        // link had been followed.
        if (!listing.ok()) {
            // A walk that meets the link itself refuses it.
            EXPECT_TRUE(listing.error() == files::REMOVE_SYMLINKS ||
                        listing.error() == files::NO_SYMLINKS ||
                        listing.error() == files::PATH_LEAVES_THEME)
                << count << ": " << listing.error();
            continue;
        }
        std::vector<std::string> rels;
        for (const files::Entry& entry : *listing) rels.push_back(entry.rel);
        EXPECT_EQ(rels, inside) << count;
    }
}

// Listings running at once share the helper threads; each still gets its own answer.
TEST(Listing, ListingsAtOnceOnSeveralThreadsEachGetTheirOwnAnswer) {
    TempDir dir;
    std::vector<fs::path> roots = {dir / "good", dir / "hard-linked"};
    for (const fs::path& root : roots) {
        for (int folder = 0; folder < 10; ++folder) {
            fs::path sub = root / ("f" + std::to_string(folder));
            for (int file = 0; file < 100; ++file) {
                write_file(sub / (std::to_string(file) + ".css"), "");
            }
        }
    }
    // One file in the middle of the second tree gets another name outside it, so that tree must
    // always be refused while the first lists its 10 times 100 files.
    fs::create_hard_link(roots[1] / "f5/50.css", dir / "second-name.css");

    constexpr int RUNS = 5;
    // One slot per thread, sized before the threads start. Each thread appends to its own slot
    // only, so no lock is needed.
    std::vector<std::vector<std::string>> answers(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // `i` is captured by value because the loop goes on changing it; the rest is captured by
        // reference and stays alive until the joins. Threads 0 and 2 list the good root, 1 and 3
        // the hard-linked one.
        threads.emplace_back([&, i] {
            for (int run = 0; run < RUNS; ++run) {
                studio_core::Result<std::vector<files::Entry>> listing = files::files(roots[i % 2]);
                answers[i].push_back(listing.ok() ? std::to_string(listing->size())
                                                  : listing.error());
            }
        });
    }
    // The answers may be read only after all threads have been joined. The comparison below then
    // checks both the number of runs and each single answer.
    for (std::thread& thread : threads) thread.join();
    for (std::size_t i = 0; i < answers.size(); ++i) {
        std::string expected = i % 2 == 0 ? "1000" : std::string(files::NO_HARD_LINKS);
        EXPECT_EQ(answers[i], std::vector<std::string>(RUNS, expected)) << roots[i % 2];
    }
}

TEST(Listing, ClosesEveryFolderItOpens) {
    TempDir dir;
    fs::path root = dir / "theme";
    for (int folder = 0; folder < 200; ++folder) {
        for (int file = 0; file < 3; ++file) {
            write_file(root / ("f" + std::to_string(folder)) / (std::to_string(file) + ".js"), "");
        }
    }
    // Taken after the tree is built and before the first listing, so a folder left open by either
    // listing would show up as a higher count.
    std::size_t before = open_descriptors();
    studio_core::Result<std::vector<files::Entry>> full = files::files(root);
    ASSERT_TRUE(full.ok()) << full.error();
    EXPECT_EQ(full->size(), 600u);
    EXPECT_EQ(open_descriptors(), before);

    // Also when the walk stops early.
    fs::create_symlink(dir.path(), root / "f100/link");
    // The link sits in one of 200 folders, so the walk can fail while other folders are still open
    // or waiting; those have to be closed too.
    studio_core::Result<std::vector<files::Entry>> failed = files::files(root);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), files::REMOVE_SYMLINKS);
    EXPECT_EQ(open_descriptors(), before);
}

TEST(UseTime, ReadWriteRemoveBeneathTheRoot) {
    in_both_open_modes([](const char* mode) {
        TempDir dir;
        fs::path root = dir / "theme";
        fs::create_directories(root);

        // Neither `sections` nor `new` exists yet: writing creates the missing parent folders.
        ASSERT_TRUE(files::write_under(root, "sections/new/hero.jinja", "first").ok()) << mode;
        EXPECT_EQ(read_file(root / "sections/new/hero.jinja"), "first") << mode;
        EXPECT_EQ(mode_of(root / "sections/new/hero.jinja"), 0600u) << mode;
        // Writing to an existing file replaces its content, which the read below confirms by
        // expecting "second".
        ASSERT_TRUE(files::write_under(root, "sections/new/hero.jinja", "second").ok()) << mode;
        ASSERT_TRUE(files::write_under(root, "top.json", "{}").ok()) << mode;

        studio_core::Result<std::string> read = files::read_under(root, "sections/new/hero.jinja");
        ASSERT_TRUE(read.ok()) << mode << ": " << read.error();
        EXPECT_EQ(*read, "second") << mode;

        ASSERT_TRUE(files::remove_under(root, "sections/new/hero.jinja").ok()) << mode;
        EXPECT_FALSE(fs::exists(root / "sections/new/hero.jinja")) << mode;
        // Removing a file leaves its parent folder in place, even when that folder is now empty.
        EXPECT_TRUE(fs::is_directory(root / "sections/new")) << mode;
        for (auto& entry : fs::recursive_directory_iterator(root)) {
            // rfind with position 0 gives 0 exactly when the name starts with ".studio-", so this
            // fails if a write or a remove left a temporary file behind.
            EXPECT_NE(entry.path().filename().string().rfind(".studio-", 0), 0u) << mode;
        }

        // Failures of the operation itself give the file-failure message.
        EXPECT_EQ(files::read_under(root, "missing.json").error(), files::FILE_FAILURE) << mode;
        EXPECT_EQ(files::remove_under(root, "missing.json").error(), files::FILE_FAILURE) << mode;
        EXPECT_EQ(files::read_under(root, "sections").error(), files::FILE_FAILURE) << mode;
        // The destination is an existing folder, and in the next line a parent is a file; both
        // pass the path checks and fail when the write is attempted.
        EXPECT_EQ(files::write_under(root, "sections", "x").error(), files::FILE_FAILURE) << mode;
        EXPECT_EQ(files::write_under(root, "top.json/x", "x").error(), files::FILE_FAILURE) << mode;
        // A trailing slash is accepted by rel_safe but leaves no file name to write to, so it has
        // an error of its own.
        EXPECT_EQ(files::write_under(root, "sections/", "x").error(), files::INVALID_DESTINATION)
            << mode;
        EXPECT_EQ(files::write_under(dir / "missing", "a.json", "x").error(), files::FILE_FAILURE)
            << mode;
    });
}

TEST(UseTime, TheChecksOfResolveComeFirst) {
    TempDir dir;
    fs::path root = theme_with_links(dir);

    std::vector<Refusal> cases = {
        {"out/a.json", files::PATH_LEAVES_THEME},
        {"alias/a.json", files::NO_SYMLINKS},
        {".env", files::PROTECTED_FILE},
        {"../outside/a.json", files::PATH_TRAVERSAL},
    };
    for (const Refusal& c : cases) {
        EXPECT_EQ(files::read_under(root, c.rel).error(), c.error) << c.rel;
        EXPECT_EQ(files::write_under(root, c.rel, "changed").error(), c.error) << c.rel;
        EXPECT_EQ(files::remove_under(root, c.rel).error(), c.error) << c.rel;
    }
    // "out/a.json" was tried with write and remove as well, so the unchanged content shows that
    // the refusals came before anything was touched.
    EXPECT_EQ(read_file(dir / "outside/a.json"), "outside");
    EXPECT_FALSE(fs::exists(root / ".env"));
}

TEST(UseTime, ALinkSwappedInAfterTheCheckLeadsNowhere) {
    using Swap = std::function<void(const fs::path& root, const fs::path& outside)>;
    struct Case {
        const char* what;
        Swap swap;
    };
    // In the third swap the link stays inside the root, so a check for leaving the root would let
    // it pass; it must be refused all the same.
    std::vector<Case> swaps = {
        {"folder becomes a link to a folder outside",
         [](auto& root, auto& outside) {
             fs::rename(root / "templates", root / "templates.old");
             fs::create_symlink(outside, root / "templates");
         }},
        {"file becomes a link to a file outside",
         [](auto& root, auto& outside) {
             fs::remove(root / "templates/page.json");
             fs::create_symlink(outside / "page.json", root / "templates/page.json");
         }},
        {"folder becomes a link inside the root",
         [](auto& root, auto&) {
             fs::rename(root / "templates", root / "elsewhere");
             // The target is relative, so it is resolved from the folder holding the link and
             // names root/elsewhere.
             fs::create_symlink("elsewhere", root / "templates");
         }},
    };
    using Operation = std::function<std::string(const fs::path& canonical_root)>;
    // These call the functions in files::detail directly, because read_under and its siblings
    // would run the checks of resolve again after the swap and refuse the link there.
    std::vector<std::pair<const char*, Operation>> operations = {
        {"read",
         [](auto& croot) { return files::detail::read_beneath(croot, "templates/page.json").error(); }},
        {"write",
         [](auto& croot) {
             return files::detail::write_beneath(croot, "templates/page.json", "changed").error();
         }},
        {"remove",
         [](auto& croot) { return files::detail::remove_beneath(croot, "templates/page.json").error(); }},
    };
    in_both_open_modes([&](const char* mode) {
        for (const Case& swap : swaps) {
            for (const auto& [name, operation] : operations) {
                // Each of the 3 swaps, 3 operations and 2 modes gets its own tree, 18 in all,
                // since a swap cannot be applied twice to the same one.
                TempDir dir;
                fs::path root = dir / "theme";
                write_file(root / "templates/page.json", "inside");
                write_file(dir / "outside/page.json", "outside");
                // The path must be good before the swap; otherwise the refusal below would prove
                // nothing about a link that appears after the check.
                ASSERT_TRUE(files::resolve(root, "templates/page.json").ok());

                swap.swap(root, dir / "outside");
                EXPECT_EQ(operation(fs::canonical(root)), files::NO_SYMLINKS)
                    << mode << ", " << swap.what << ", " << name;
                EXPECT_EQ(read_file(dir / "outside/page.json"), "outside")
                    << mode << ", " << swap.what << ", " << name;
                // symlink_status does not follow a link in the last place, so when the file itself
                // was swapped this checks that the link is still there and that remove did not
                // delete it.
                EXPECT_TRUE(fs::exists(fs::symlink_status(root / "templates/page.json")))
                    << mode << ", " << swap.what << ", " << name;
            }
        }
    });
}
