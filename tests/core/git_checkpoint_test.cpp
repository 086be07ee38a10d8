/*
 * Writes checkpoints through Recording and reads them back in two ways, with the module's own
 * functions and with git commands, so that git itself judges the stored objects. A recording runs
 * from begin through add for the files to commit, which moves HEAD only if it still points at the
 * parent seen by begin. The reading tests cover access by commit id and by content digest, and tie
 * each kind of bad input to its own error. Every test works in temporary project folders, with the
 * store at the place store_path gives.
 */
#include "studio-core/git_checkpoint.hpp"

#include "studio-core/files.hpp"
#include "support/git_cli.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace git_checkpoint = studio_core::git_checkpoint;
namespace files = studio_core::files;
using studio_core::Json;
using test_support::git_output;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Records the given (path, bytes) pairs as one checkpoint; gives the commit id.
std::string record(const fs::path& project,
                   const std::vector<std::pair<std::string, std::string>>& list,
                   const std::string& id = "id-1", const std::string& message = "Manual checkpoint") {
    // EXPECT is used throughout because ASSERT works only in functions returning void. A failed
    // commit therefore gives an empty string, which the caller's comparisons then reject.
    auto recording = git_checkpoint::Recording::begin(project);
    EXPECT_TRUE(recording.ok()) << recording.error();
    for (const auto& [rel, bytes] : list) EXPECT_TRUE(recording->add(rel, bytes).ok());
    auto commit = recording->commit(id, message);
    EXPECT_TRUE(commit.ok()) << commit.error();
    return commit.ok() ? *commit : std::string();
}

// git ends its printed ids with a line feed, which has to go before comparing them with the ids
// that commit returns.
std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

TEST(GitCheckpoint, CommitsFormOneChainThatGitReads) {
    TempDir dir;
    fs::path store = git_checkpoint::store_path(dir.path());
    std::string first = record(dir.path(), {{"layout.jinja", "<html>"}}, "id-1", "Project created");
    EXPECT_EQ(git_output(store, "rev-parse --is-bare-repository"), "true\n");
    std::string second = record(dir.path(), {{"layout.jinja", "<html>2"}}, "id-2", "Approved edit");

    ASSERT_EQ(first.size(), 40u);
    EXPECT_EQ(trimmed(git_output(store, "rev-parse HEAD")), second);
    // rev-list --parents prints a commit followed by its parents. Two ids mean exactly one parent,
    // and a lone id on the next check means that the first checkpoint is a root commit.
    EXPECT_EQ(trimmed(git_output(store, "rev-list --parents -n1 " + second)), second + " " + first);
    EXPECT_EQ(trimmed(git_output(store, "rev-list --parents -n1 " + first)), first);
    // The format prints the message, a "--" separator, then name and email of the author and again
    // of the committer, so both identities are checked.
    EXPECT_EQ(git_output(store, "log -1 --format=%B%n--%n%an%n%ae%n%cn%n%ce " + second),
              "Approved edit\n\nStudio checkpoint: id-2\n--\nVelmora\n" +
                  std::string(git_checkpoint::AUTHOR_EMAIL) + "\nVelmora\n" +
                  std::string(git_checkpoint::AUTHOR_EMAIL) + "\n");
    // The stored message is exactly the message, two line feeds and the trailer.
    std::string raw = git_output(store, "cat-file commit " + first);
    // In a raw commit the headers end at the first blank line, so skipping two characters from
    // there leaves the message alone. The comparison is exact and would show an extra line feed at
    // the end.
    EXPECT_EQ(raw.substr(raw.find("\n\n") + 2), "Project created\n\nStudio checkpoint: id-1");
    EXPECT_EQ(git_output(store, "show " + first + ":layout.jinja"), "<html>");
    // fsck prints its complaints, so empty output means that git found nothing to report even
    // under its stricter rules.
    EXPECT_EQ(git_output(store, "fsck --strict"), "");
}

TEST(GitCheckpoint, TreesAreBuiltFromTheListWithPlainFileEntries) {
    TempDir dir;
    fs::path store = git_checkpoint::store_path(dir.path());
    // The length is passed explicitly because the content starts with a NUL byte, where a plain C
    // string would end. The 0xff byte and the CR LF would reveal any text conversion.
    std::string bytes("\0\xff\xfe binary\r\n", 13);
    std::string a = record(dir.path(), {{"a.css", "x"}, {"sections/deep/hero.jinja", bytes}});
    // With -t the folders are listed too, which shows that the flat path sections/deep/hero.jinja
    // became two nested tree objects. Files get mode 100644.
    EXPECT_EQ(git_output(store, "ls-tree -r -t " + a + " --format='%(objectmode) %(objecttype) %(path)'"),
              "100644 blob a.css\n040000 tree sections\n040000 tree sections/deep\n"
              "100644 blob sections/deep/hero.jinja\n");
    EXPECT_EQ(git_output(store, "show " + a + ":sections/deep/hero.jinja"), bytes);

    // The same list again gives a new commit with the same tree; a shorter list drops files
    // even though the parent held them.
    std::string again = record(dir.path(), {{"a.css", "x"}, {"sections/deep/hero.jinja", bytes}}, "id-2");
    // The commits must differ because their messages and parents do, while ^{tree} resolves each
    // commit to its tree, and those ids match only if the contents are identical.
    EXPECT_NE(again, a);
    EXPECT_EQ(git_output(store, "rev-parse " + a + "^{tree}"), git_output(store, "rev-parse " + again + "^{tree}"));
    std::string shorter = record(dir.path(), {{"a.css", "x"}}, "id-3");
    EXPECT_EQ(git_output(store, "ls-tree -r --name-only " + shorter), "a.css\n");
}

TEST(GitCheckpoint, HeadMovesOnlyFromTheParentARecordingStartedFrom) {
    TempDir dir;
    std::string base = record(dir.path(), {{"a.css", "0"}});
    // Both recordings begin before either commits, so both hold base as their parent.
    auto one = git_checkpoint::Recording::begin(dir.path());
    auto two = git_checkpoint::Recording::begin(dir.path());
    ASSERT_TRUE(one.ok() && two.ok());
    EXPECT_EQ(one->parent(), base);
    ASSERT_TRUE(one->add("a.css", "1").ok());
    ASSERT_TRUE(two->add("a.css", "2").ok());
    auto won = one->commit("id-1", "first");
    ASSERT_TRUE(won.ok());
    // HEAD has moved from base to the first commit by now, so the second recording no longer
    // matches and is refused. Accepting it would drop the first commit out of the chain.
    auto lost = two->commit("id-2", "second");
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error(), files::FILE_FAILURE);
    EXPECT_EQ(trimmed(git_output(git_checkpoint::store_path(dir.path()), "rev-parse HEAD")), *won);

    // Two first recordings in a new store: only one creates the branch.
    TempDir fresh;
    auto a = git_checkpoint::Recording::begin(fresh.path());
    auto b = git_checkpoint::Recording::begin(fresh.path());
    ASSERT_TRUE(a.ok() && b.ok());
    // An empty parent stands for a store without commits. Here b still expects no branch when it
    // commits, but a has created one. Neither recording adds a file, so an empty list can be
    // committed too.
    EXPECT_TRUE(a->parent().empty());
    EXPECT_TRUE(a->commit("id-a", "a").ok());
    EXPECT_EQ(b->commit("id-b", "b").error(), files::FILE_FAILURE);
}

TEST(GitCheckpoint, ReadFileChecksItsArgumentsAndTheEntry) {
    TempDir dir;
    std::string commit = record(dir.path(), {{"templates/home.json", "{}"}});
    // Ids are accepted in either letter case, so the upper-case form must read the same file.
    std::string upper = commit;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string commit;
        std::string rel;
        std::string expected;  // the bytes, or the error
        bool ok;
    };
    // An id of 39 digits and one of 40 characters ending in "g" both fail on form. Forty zeros are
    // well formed but name no stored commit, so that case gets past the form check and ends in the
    // general file failure. A folder and a missing name are told apart by separate errors.
    for (const Case& c : std::vector<Case>{
             {commit, "templates/home.json", "{}", true},
             {upper, "templates/home.json", "{}", true},
             {commit.substr(0, 39), "templates/home.json", std::string(git_checkpoint::INVALID_COMMIT), false},
             {commit.substr(0, 39) + "g", "templates/home.json", std::string(git_checkpoint::INVALID_COMMIT), false},
             {commit, "templates", std::string(git_checkpoint::NOT_REGULAR), false},
             {commit, "templates/missing.json", std::string(git_checkpoint::FILE_MISSING), false},
             {commit, "../templates/home.json", std::string(files::PATH_TRAVERSAL), false},
             {std::string(40, '0'), "templates/home.json", std::string(files::FILE_FAILURE), false},
         }) {
        auto read = git_checkpoint::read_file(dir.path(), c.commit, c.rel);
        // Fatal, because the next line takes the value or the error according to c.ok and needs
        // the result to be of that kind.
        ASSERT_EQ(read.ok(), c.ok) << c.commit << " " << c.rel;
        EXPECT_EQ(c.ok ? *read : read.error(), c.expected) << c.commit << " " << c.rel;
    }

    // The commit id is checked before the store is opened, so no store appears.
    TempDir empty;
    EXPECT_EQ(git_checkpoint::read_file(empty.path(), "xyz", "a").error(), git_checkpoint::INVALID_COMMIT);
    EXPECT_FALSE(fs::exists(git_checkpoint::store_path(empty.path())));
}

TEST(GitCheckpoint, OversizedBlobsAreRefusedOnRead) {
    TempDir dir;
    std::string limit(git_checkpoint::MAX_FILE_BYTES, 'a');
    // One file is exactly at the limit and the other one byte over. Recording accepts both, so the
    // size rule shows only when the file is read.
    std::string commit = record(dir.path(), {{"big.css", limit}, {"bigger.css", limit + "a"}});
    EXPECT_EQ(git_checkpoint::read_file(dir.path(), commit, "big.css")->size(), limit.size());
    EXPECT_EQ(git_checkpoint::read_file(dir.path(), commit, "bigger.css").error(), git_checkpoint::FILE_TOO_LARGE);
}

TEST(GitCheckpoint, CheckpointFilesAreProvenAgainstTheirDigest) {
    TempDir dir;
    std::string commit = record(dir.path(), {{"a.css", "body{}"}});
    std::string digest = files::hash("body{}");
    // An entry with a commitId is read from that commit by path. The entry without one is read
    // from the objects folder, where the file name is the digest, so the same bytes are stored in
    // both places.
    Json current = {{"id", "c"}, {"commitId", commit}};
    Json legacy = {{"id", "old"}};
    write_file(dir / ".kiv-studio/checkpoints/objects" / digest, "body{}");

    EXPECT_EQ(*git_checkpoint::checkpoint_file(dir.path(), current, "a.css", digest), "body{}");
    EXPECT_EQ(*git_checkpoint::checkpoint_file(dir.path(), legacy, "a.css", digest), "body{}");
    // Dropping a character leaves 63 hex digits, which is refused for its form. A well-formed
    // digest of other content gives the damage error instead.
    EXPECT_EQ(git_checkpoint::checkpoint_file(dir.path(), current, "a.css", digest.substr(1)).error(),
              git_checkpoint::INVALID_DIGEST);
    EXPECT_EQ(git_checkpoint::checkpoint_file(dir.path(), current, "a.css", files::hash("other")).error(),
              git_checkpoint::CONTENT_DAMAGED);

    // One added space changes the content under an unchanged file name, so only hashing the bytes
    // again can notice it.
    write_file(dir / ".kiv-studio/checkpoints/objects" / digest, "body{ }");
    EXPECT_EQ(git_checkpoint::checkpoint_file(dir.path(), legacy, "a.css", digest).error(),
              git_checkpoint::CONTENT_DAMAGED);
    // No object has this name, so the read itself fails before there is anything to compare with
    // the digest.
    EXPECT_EQ(git_checkpoint::checkpoint_file(dir.path(), legacy, "a.css", files::hash("x")).error(),
              files::FILE_FAILURE);
}

TEST(GitCheckpoint, AStoreThatIsALinkIsRefused) {
    TempDir dir;
    TempDir elsewhere;
    // The linked store is a valid one with a commit in it, so the refusal can only be due to the
    // link.
    record(elsewhere.path(), {{"a.css", "x"}});
    fs::create_directories(dir / ".kiv-studio");
    fs::create_directory_symlink(git_checkpoint::store_path(elsewhere.path()),
                                 git_checkpoint::store_path(dir.path()));
    EXPECT_EQ(git_checkpoint::repo(dir.path()).error(), git_checkpoint::STORE_IS_LINK);
    EXPECT_EQ(git_checkpoint::Recording::begin(dir.path()).error(), git_checkpoint::STORE_IS_LINK);
}
