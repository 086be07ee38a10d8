/*
 * Records checkpoints of a temporary theme folder and checks each result from two sides: the JSON
 * record that comes back, with its manifest of paths and digests, and the bytes kept in a git
 * store, read with the git command line. The later tests change files, cache or store between or
 * during recordings, to show that reusing earlier reads never puts stale content into a
 * checkpoint. Those tests depend on their order of steps: a pause lets file times grow old enough
 * for reuse, and the cache in memory must be forgotten before the one on disk is consulted.
 */
#include "studio-core/checkpoints.hpp"

#include "studio-core/files.hpp"
#include "studio-core/git_checkpoint.hpp"
#include "support/git_cli.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace files = studio_core::files;
namespace git_checkpoint = studio_core::git_checkpoint;
using studio_core::Json;
using test_support::git_output;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// A project folder with an empty theme inside. The theme path is built from dir, so dir has to
// stay declared first.
struct Project {
    TempDir dir;
    fs::path theme = dir / "theme";
    Project() { fs::create_directories(theme); }

    // Paths are relative to the theme folder, not to the project folder that the checkpoint calls
    // take.
    void put(const std::string& rel, std::string_view bytes) const { write_file(theme / rel, bytes); }
    // A failed recording is reported here and gives back a null Json. ASSERT cannot be used,
    // because it returns without a value.
    Json checkpoint(const std::string& message = "Manual checkpoint") const {
        auto record = files::checkpoint_with(dir.path(), message, std::nullopt, std::nullopt);
        EXPECT_TRUE(record.ok()) << record.error();
        return record.ok() ? *record : Json();
    }
    // Asks git itself for "commit:path", so the stored bytes are checked without going through the
    // reading code of the library.
    std::string show(const Json& record, const std::string& rel) const {
        return git_output(git_checkpoint::store_path(dir.path()),
                          "show " + record["commitId"].get<std::string>() + ":" + rel);
    }
};

// Gives the keys in the order the object holds them, which lets the tests check the order of
// fields as well as their presence.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key);
    return out;
}

// Rewrites a file in place (same inode), the way an editor without atomic saves does.
void overwrite_in_place(const fs::path& path, std::string_view bytes) {
    // There is no O_CREAT, so the file must already exist. That is what guarantees the same inode.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    // A short write counts as a failure too. ASSERT only leaves this helper; the calling test runs
    // on.
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

}  // namespace

// Four files are put down but only two are recorded: the hidden folder and node_modules are left
// out of the count and the manifest.
TEST(Checkpoints, ManifestRecordsEveryListedFileAndIsWrittenAsReturned) {
    Project p;
    p.put("layout.jinja", "<html>");
    p.put("sections/hero.jinja", "hero");
    p.put(".hidden/x.css", "hidden");
    p.put("node_modules/y.js", "dep");
    auto record = files::checkpoint_step(p.dir.path(), "Before approved edit", std::string("  Make it blue \n"),
                                         Json{{"source", "agent"}});
    ASSERT_TRUE(record.ok()) << record.error();

    // The order is part of the check: the fixed fields come first, then the note, then the extra
    // step field at the end.
    EXPECT_EQ(keys(*record), (std::vector<std::string>{"id", "createdAt", "message", "files", "manifest",
                                                      "commitId", "backend", "note", "step"}));
    EXPECT_EQ((*record)["message"], "Before approved edit");
    // The note went in as "  Make it blue \n", so white space is trimmed from both ends.
    EXPECT_EQ((*record)["note"], "Make it blue");
    EXPECT_EQ((*record)["files"], 2);
    EXPECT_EQ((*record)["manifest"], (Json{{"layout.jinja", files::hash("<html>")},
                                          {"sections/hero.jinja", files::hash("hero")}}));
    EXPECT_EQ((*record)["backend"], files::CHECKPOINT_BACKEND);
    EXPECT_EQ((*record)["step"], (Json{{"source", "agent"}}));
    std::string id = (*record)["id"];
    EXPECT_EQ(id.size(), 36u);
    // The manifest file on disk holds the whole record, not just its list of digests.
    EXPECT_EQ(*files::json_read(files::checkpoint_manifest_path(p.dir.path(), id), nullptr), *record);
    EXPECT_EQ(p.show(*record, "sections/hero.jinja"), "hero");
    // The commit text is the message, a blank line and a line with the id, which ties the commit
    // back to its record. The note does not appear in it.
    EXPECT_EQ(git_output(git_checkpoint::store_path(p.dir.path()), "log -1 --format=%B"),
              "Before approved edit\n\nStudio checkpoint: " + id + "\n");
}

// The cases share one project with an empty theme, so only the optional arguments differ between
// the records.
TEST(Checkpoints, OptionalFieldsFollowTheirRules) {
    Project p;
    struct Case {
        std::optional<std::string> note;
        std::optional<std::string> undo_to;
        Json extra;
        std::vector<std::string> tail;  // the keys after "backend"
    };
    // A note of blanks is dropped, while an empty undo_to is kept as "undoTo": for the note the
    // trimmed text decides, for undo_to whether a value was given.
    for (const Case& c : std::vector<Case>{
             {std::string("   "), std::nullopt, Json::object(), {}},
             {std::nullopt, std::string(""), Json::object(), {"undoTo"}},
             {std::string("n"), std::string("x"), Json{{"restoredTo", "y"}}, {"note", "undoTo", "restoredTo"}},
             // A field of an existing name keeps its place.
             {std::nullopt, std::nullopt, Json{{"message", "replaced"}, {"step", 1}}, {"step"}},
         }) {
        auto record = files::checkpoint_with(p.dir.path(), "m", c.note, c.undo_to, c.extra);
        ASSERT_TRUE(record.ok()) << record.error();
        std::vector<std::string> all = keys(*record);
        // The first seven keys are id, createdAt, message, files, manifest, commitId and backend.
        // What follows them is the optional tail.
        EXPECT_EQ(std::vector<std::string>(all.begin() + 7, all.end()), c.tail);
        if (c.undo_to) {
            EXPECT_EQ((*record)["undoTo"], *c.undo_to);
        }
        if (c.extra.contains("message")) {
            EXPECT_EQ((*record)["message"], "replaced");
            // Index 2 is the usual place of "message", after id and createdAt. Replacing the value
            // must not move the key to the end.
            EXPECT_EQ(all[2], "message");
        }
    }
}

// A theme without files is a valid state to record, and having nothing new is no reason to skip a
// checkpoint.
TEST(Checkpoints, EmptyAndUnchangedThemesStillGetNewCheckpoints) {
    Project p;
    Json empty = p.checkpoint();
    EXPECT_EQ(empty["files"], 0);
    // The manifest is an empty object and not null, so readers can loop over it without a special
    // case.
    EXPECT_EQ(empty["manifest"], Json::object());

    p.put("a.css", "a");
    Json one = p.checkpoint();
    Json two = p.checkpoint();
    EXPECT_NE(one["id"], two["id"]);
    // The commit message holds the checkpoint id, and git hashes the message with the rest of the
    // commit. Equal files therefore still give different commits.
    EXPECT_NE(one["commitId"], two["commitId"]);
    EXPECT_EQ(one["manifest"], two["manifest"]);
}

// Tries each limit at its exact value and one byte above. A file or theme that is too large fails
// the whole checkpoint instead of being left out.
TEST(Checkpoints, SizeLimitsAreInclusive) {
    Project p;
    // Half of this limit is 8 MiB, so one full file is 16 MiB.
    std::string limit(files::MAX_CHECKPOINT_FILE_BYTES, 'x');
    p.put("big.css", limit);
    EXPECT_EQ(p.checkpoint()["files"], 1);
    p.put("big.css", limit + "x");
    EXPECT_EQ(files::checkpoint_with(p.dir.path(), "m", std::nullopt, std::nullopt).error(),
              files::FILE_EXCEEDS_CHECKPOINT_LIMIT);

    // Twelve full files and one of 8 MiB are exactly the theme limit; one more byte is not.
    p.put("big.css", limit);
    // Eleven more files join big.css, which makes twelve: 12 x 16 MiB = 192 MiB, and half.css
    // brings the sum to 200 MiB.
    for (int i = 1; i < 12; ++i) p.put("big" + std::to_string(i) + ".css", limit);
    p.put("half.css", std::string(files::MAX_CHECKPOINT_FILE_BYTES / 2, 'x'));
    EXPECT_EQ(p.checkpoint()["files"], 13);
    // This file is far below the limit for one file, so only the sum can be the reason for the
    // refusal.
    p.put("z.css", "x");
    EXPECT_EQ(files::checkpoint_with(p.dir.path(), "m", std::nullopt, std::nullopt).error(),
              files::THEME_EXCEEDS_CHECKPOINT_LIMIT);
}

// Reads each recorded file in two ways, through git and through checkpoint_file, and holds both
// against the digest in the manifest.
TEST(Checkpoints, EveryRecordedCheckpointReadsBackByteForByte) {
    Project p;
    // The length is given because the text contains zero bytes. Without it the string would end
    // before the first of them, with 8 bytes instead of 11.
    std::string binary("\x89PNG\r\n\x1a\n\0\0\xff", 11);
    p.put("assets/logo.png", binary);
    p.put("sections/hero.jinja", "v1");
    Json first = p.checkpoint();
    p.put("sections/hero.jinja", "v2 longer");
    p.put("sections/new.jinja", "new");
    Json second = p.checkpoint();

    // Both records are read only after the second one was made, so the first must have survived a
    // later recording.
    for (const Json& record : {first, second}) {
        for (const auto& [rel, digest] : record["manifest"].items()) {
            std::string shown = p.show(record, rel);
            EXPECT_EQ(files::hash(shown), digest) << rel;
            // The expected digest is passed along with the path, so the caller states which
            // content it wants.
            auto read = git_checkpoint::checkpoint_file(p.dir.path(), record, rel, digest.get<std::string>());
            ASSERT_TRUE(read.ok()) << read.error();
            EXPECT_EQ(*read, shown);
        }
    }
    EXPECT_EQ(p.show(first, "sections/hero.jinja"), "v1");
    EXPECT_EQ(p.show(second, "sections/hero.jinja"), "v2 longer");
    // The binary file did not change between the checkpoints and must come back with its zero
    // bytes and line ends untouched.
    EXPECT_EQ(p.show(first, "assets/logo.png"), binary);
}

// Reuse saves reading files that look unchanged. Both edits keep the length at four bytes, so size
// alone cannot reveal them.
TEST(Checkpoints, FilesReusedFromTheLastCheckpointAreStillCurrent) {
    Project p;
    p.put("a.css", "aaaa");
    p.put("b.css", "bbbb");
    p.checkpoint();
    // Let the reads become old enough to be reused, then change files in every way that keeps
    // the size: in place (same inode) with the old modification time put back, and by replace.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // Recording again after the pause leaves remembered reads that qualify for reuse. Without this
    // step the next checkpoint might read the files anyway and prove nothing.
    p.checkpoint();
    // The times must be taken before the overwrite, since writing moves the modification time.
    struct stat before {};
    ASSERT_EQ(::stat((p.theme / "a.css").c_str(), &before), 0);
    overwrite_in_place(p.theme / "a.css", "AAAA");
    // Size, inode and modification time now match the old state. The change time cannot be set
    // through this call and still moves, so it can give the edit away.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (p.theme / "a.css").c_str(), times, 0), 0);
    ASSERT_TRUE(files::write(p.theme / "b.css", "BBBB").ok());

    Json after = p.checkpoint();
    // Checks the digest here and the stored bytes below, because a stale read could spoil either
    // of them.
    EXPECT_EQ(after["manifest"]["a.css"], files::hash("AAAA"));
    EXPECT_EQ(after["manifest"]["b.css"], files::hash("BBBB"));
    EXPECT_EQ(p.show(after, "a.css"), "AAAA");
}

// The cache file lives beside the store and outlasts the process, so its content has to prove
// itself before a digest from it is used.
TEST(Checkpoints, TheCacheOfAnEarlierRunIsCheckedBeforeUse) {
    Project p;
    p.put("a.css", "aaaa");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // A new run of the application finds no cache in memory and writes the file at its first
    // recording; its entries are old enough to be reused.
    files::forget_read_cache(p.dir.path());
    p.checkpoint();
    fs::path cache = p.dir / ".kiv-studio/checkpoints/read-cache";
    // The digest of a.css stands in the cache as plain text, which is how the test finds the place
    // to alter.
    std::string text = test_support::read_file(cache);
    std::size_t at = text.find(files::hash("aaaa"));
    ASSERT_NE(at, std::string::npos);

    // A forged digest fails the cache's own digest line, so the file is read.
    text.replace(at, 64, files::hash("forged"));
    write_file(cache, text);
    // Without this the copy in memory would answer and the altered file would never be looked at.
    files::forget_read_cache(p.dir.path());
    EXPECT_EQ(p.checkpoint()["manifest"]["a.css"], files::hash("aaaa"));

    // A cache whose commit the store no longer holds (the store was replaced) is not used,
    // from memory or from the file: the new store gets every blob.
    fs::remove_all(git_checkpoint::store_path(p.dir.path()));
    // The cache in memory still knows a.css here, but the blob went away with the store. Trusting
    // the cache would leave a commit that cannot show the file.
    Json fresh = p.checkpoint();
    EXPECT_EQ(p.show(fresh, "a.css"), "aaaa");
    // Now the same with the copy on disk: memory is emptied first, then the store is removed
    // again.
    files::forget_read_cache(p.dir.path());
    fs::remove_all(git_checkpoint::store_path(p.dir.path()));
    fresh = p.checkpoint();
    EXPECT_EQ(p.show(fresh, "a.css"), "aaaa");
}

// A writer thread keeps rewriting busy.css while checkpoints are taken. A recording may fail, but
// one that succeeds must hold bytes that match its digest.
TEST(Checkpoints, AFileChangingDuringTheRecordingLandsWholeOrFailsIt) {
    Project p;
    std::string small(1000, 's');
    std::string large(300000, 'L');
    p.put("busy.css", small);
    p.put("calm.css", "calm");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        bool flip = false;
        while (!stop) {
            int fd = ::open((p.theme / "busy.css").c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0) continue;
            const std::string& bytes = flip ? large : small;
            // Writing in pieces of 4096 bytes widens the window for being caught half way: the
            // large text takes 74 writes, the small one a single write.
            for (std::size_t done = 0; done < bytes.size(); done += 4096) {
                std::size_t n = std::min<std::size_t>(4096, bytes.size() - done);
                if (::write(fd, bytes.data() + done, n) < 0) break;
            }
            ::close(fd);
            // Each pass writes one letter only, 's' or 'L', so a mixture of two passes can be
            // recognised later.
            flip = !flip;
        }
    });
    int recorded = 0;
    for (int i = 0; i < 40; ++i) {
        auto record = files::checkpoint_with(p.dir.path(), "m", std::nullopt, std::nullopt);
        if (!record.ok()) {
            // This is the one error accepted here; another one would mean the recording broke in a
            // different way.
            EXPECT_EQ(record.error(), files::FILE_FAILURE);
            continue;
        }
        ++recorded;
        // What was recorded is the file at one moment (a writer without atomic saves may be
        // caught half way), and the stored bytes are exactly the ones digested.
        std::string digest = (*record)["manifest"]["busy.css"];
        auto bytes = git_checkpoint::checkpoint_file(p.dir.path(), *record, "busy.css", digest);
        ASSERT_TRUE(bytes.ok()) << bytes.error();
        // Looks for a byte that differs from the first one. A partial "LLLL" passes, "ssLL" does
        // not, and an empty file passes because there is nothing to find.
        EXPECT_EQ(bytes->find_first_not_of(bytes->empty() ? 's' : (*bytes)[0]), std::string::npos) << i;
    }
    // The flag has to be set before the join, since the writer loops until it sees it.
    stop = true;
    writer.join();
    // How many recordings succeed depends on timing, so the number is reported and not checked.
    RecordProperty("recorded", recorded);
}

TEST(Checkpoints, WalkRefusalsPassThroughAndWriteNothing) {
    Project p;
    p.put("a.css", "a");
    // The link points to a regular file in the same folder and is refused all the same.
    fs::create_symlink("a.css", p.theme / "link.css");
    EXPECT_EQ(files::checkpoint_with(p.dir.path(), "m", std::nullopt, std::nullopt).error(),
              files::REMOVE_SYMLINKS);
    // The walk comes before the writing, so a refusal leaves no manifests folder behind.
    EXPECT_FALSE(fs::exists(p.dir / ".kiv-studio/checkpoints/manifests"));

    TempDir missing;
    // This folder has no theme inside, which is a failure, unlike a theme that exists and is
    // empty.
    EXPECT_EQ(files::checkpoint_with(missing.path(), "m", std::nullopt, std::nullopt).error(),
              files::FILE_FAILURE);
}
