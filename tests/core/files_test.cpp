/*
 * Runs the file helpers against a real temporary directory: atomic writes, JSON storage and
 * reading, identifiers, time text, digests and the shared failure message. Most write tests call
 * files::write or files::json_write and then inspect the disk itself, meaning contents, mode bits
 * and leftover temporary names, so they don't rely on the returned result alone. Failures are
 * provoked with real states such as a directory at the target, a read-only folder or a process
 * file-size limit. Folder permissions and process limits are put back before the first assertion
 * that could end the test early.
 */
#include "studio-core/files.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <set>

namespace files = studio_core::files;
using studio_core::Json;
using studio_core::Result;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Names in the folder that an interrupted or failed atomic write would leave behind.
std::vector<std::string> temp_leftovers(const std::filesystem::path& folder) {
    std::vector<std::string> found;
    for (auto& entry : std::filesystem::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // rfind with position 0 can only match at the start, so this is a prefix test: ".studio-1"
        // counts and "x.studio-1" doesn't. Subfolders aren't scanned, so callers pass the target's
        // own parent folder.
        if (name.rfind(".studio-", 0) == 0) found.push_back(name);
    }
    return found;
}

}  // namespace

TEST(AtomicWrite, CreatesMissingFoldersAndStoresWithOwnerOnlyMode) {
    TempDir dir;
    // None of a, b and c exists yet, so one write has to create three levels of folders.
    auto target = dir / "a/b/c/file.txt";
    ASSERT_TRUE(files::write(target, "hello").ok());
    EXPECT_EQ(read_file(target), "hello");
    EXPECT_EQ(mode_of(target), 0600u);

    // Empty contents must still produce a file, with the same mode as any other.
    ASSERT_TRUE(files::write(dir / "empty", "").ok());
    EXPECT_EQ(read_file(dir / "empty"), "");
    EXPECT_EQ(mode_of(dir / "empty"), 0600u);
}

TEST(AtomicWrite, ReplacingNarrowsPermissionsTo0600) {
    TempDir dir;
    auto target = dir / "f.json";
    write_file(target, "old");
    // The old file starts with read bits for group and others, so 0600 afterwards proves that the
    // mode isn't carried over from the file being replaced.
    std::filesystem::permissions(target, std::filesystem::perms(0644));
    ASSERT_TRUE(files::write(target, "new").ok());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST(AtomicWrite, ReplacesALinkAtTheTargetInsteadOfFollowingIt) {
    TempDir dir;
    write_file(dir / "outside.txt", "keep me");
    std::filesystem::create_symlink(dir / "outside.txt", dir / "link.txt");
    ASSERT_TRUE(files::write(dir / "link.txt", "new").ok());
    // is_symlink examines the name itself without following it. Had the write followed the link,
    // the name would still be a link and outside.txt would hold "new".
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.txt"));
    EXPECT_EQ(read_file(dir / "link.txt"), "new");
    EXPECT_EQ(read_file(dir / "outside.txt"), "keep me");
}

TEST(AtomicWrite, FailureLeavesTargetAndNoTemporaryFile) {
    TempDir dir;
    // The inner folder makes the target a non-empty directory. Checking it afterwards also catches
    // a write that clears the directory to make room for the file.
    std::filesystem::create_directories(dir / "folder/inner");
    Result<void> onto_folder = files::write(dir / "folder", "x");
    ASSERT_FALSE(onto_folder.ok());
    EXPECT_EQ(onto_folder.error(), files::FILE_FAILURE);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "folder/inner"));
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

TEST(AtomicWrite, UnwritableFolderGivesFileFailureAndKeepsTarget) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes through folder permissions";
    TempDir dir;
    write_file(dir / "ro/target", "before");
    // 0500 keeps read and search but removes write, so no new name can be created in the folder
    // while the target stays readable.
    std::filesystem::permissions(dir / "ro", std::filesystem::perms(0500));
    Result<void> result = files::write(dir / "ro/target", "after");
    // Restored before the assertions because ASSERT returns from the test on failure, and entries
    // of a folder without write permission can't be removed.
    std::filesystem::permissions(dir / "ro", std::filesystem::perms(0700));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), files::FILE_FAILURE);
    EXPECT_EQ(read_file(dir / "ro/target"), "before");
    EXPECT_TRUE(temp_leftovers(dir / "ro").empty());
}

TEST(AtomicWrite, PathWithoutParentIsInvalidDestination) {
    // parent_path() of "/" is "/" itself, while that of "" is empty, so a test for an empty parent
    // alone would not cover both cases.
    for (const char* target : {"/", ""}) {
        Result<void> result = files::write(target, "x");
        ASSERT_FALSE(result.ok()) << target;
        EXPECT_EQ(result.error(), "Invalid destination") << target;
    }
}

TEST(JsonWrite, StoredLayoutByteForByte) {
    struct Case {
        Json value;
        std::string stored;
    };
    // zeta is inserted before alpha on purpose: the stored text must keep insertion order, where
    // sorting would swap them.
    Json ordered = Json::object();
    ordered["zeta"] = 1;
    ordered["alpha"] = Json::array({true, nullptr});
    ordered["empty"] = Json::object();
    ordered["none"] = Json::array();
    std::vector<Case> cases = {
        {Json::object(), "{}"},
        {Json::array(), "[]"},
        {Json{{"a", 1}}, "{\n  \"a\": 1\n}"},
        {ordered,
         "{\n  \"zeta\": 1,\n  \"alpha\": [\n    true,\n    null\n  ],\n  \"empty\": {},\n"
         "  \"none\": []\n}"},
        {Json("مرحبا/x"), "\"مرحبا/x\""},
        {Json(std::string("q\"b\\\b\t\n\f\r\x01\x1f", 11)),
         "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // The same path is used for every case, so from the second case on the write also replaces
        // a longer or shorter document, and remains of the old one would show.
        auto target = dir / "doc.json";
        ASSERT_TRUE(files::json_write(target, c.value).ok());
        EXPECT_EQ(read_file(target), c.stored);
    }
}

TEST(JsonWrite, InvalidUtf8IsReplacedNotFatal) {
    TempDir dir;
    // Byte 0xff can't occur in UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The literals
    // are split before "b" because b is a hex digit and would otherwise be read as part of the
    // escape.
    ASSERT_TRUE(files::json_write(dir / "x.json", Json(std::string("a\xff" "b"))).ok());
    EXPECT_EQ(read_file(dir / "x.json"), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(JsonRead, DefaultsErrorsAndMemberOrder) {
    TempDir dir;
    // An absent file is no error: the caller's second argument is returned as the value.
    Result<Json> missing = files::json_read(dir / "missing.json", Json::array());
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(*missing, Json::array());

    // The link exists but its target doesn't, and this counts as absent too, giving the fallback
    // 7.
    std::filesystem::create_symlink(dir / "nowhere", dir / "dangling.json");
    Result<Json> dangling = files::json_read(dir / "dangling.json", Json(7));
    ASSERT_TRUE(dangling.ok());
    EXPECT_EQ(*dangling, Json(7));

    // A file that exists but is empty is invalid data, not an absent file, so the fallback must
    // not hide it. The same goes for text after a complete value and for a document cut short.
    for (const char* text : {"", "{} trailing", "{\"a\":", "nope"}) {
        write_file(dir / "bad.json", text);
        Result<Json> bad = files::json_read(dir / "bad.json", Json());
        ASSERT_FALSE(bad.ok()) << text;
        EXPECT_EQ(bad.error(), "Stored project data is invalid; restore from a checkpoint.");
    }

    // A directory is present but can't be read as a file, so the result is neither the fallback
    // nor the invalid-data message.
    std::filesystem::create_directory(dir / "folder.json");
    Result<Json> folder = files::json_read(dir / "folder.json", Json());
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error(), files::FILE_FAILURE);

    // White space after the value is accepted, unlike the trailing text above. Finding "z" first
    // shows that members keep their stored order.
    write_file(dir / "ordered.json", "{\"z\": 1, \"a\": 2}  \n");
    Result<Json> ordered = files::json_read(dir / "ordered.json", Json());
    ASSERT_TRUE(ordered.ok());
    EXPECT_EQ(ordered->begin().key(), "z");
}

TEST(Identifiers, AreVersion4Uuids) {
    // Accepts the 8-4-4-4-12 layout in lower case only. Index 14 holds the version digit and index
    // 19 the variant digit, which is 8, 9, a or b. The length is tested first, so the indexing
    // after it stays in range.
    auto well_formed = [](const std::string& id) {
        if (id.size() != 36 || id[14] != '4' || std::string("89ab").find(id[19]) == std::string::npos) {
            return false;
        }
        for (std::size_t i = 0; i < id.size(); ++i) {
            bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            char c = id[i];
            if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        }
        return true;
    };
    // A set drops duplicates, so 100 entries at the end mean that no two identifiers were equal.
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = files::id();
        EXPECT_TRUE(well_formed(id)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(TimeStamps, FractionHasFewestOf0369Digits) {
    using namespace std::chrono;
    struct Case {
        nanoseconds offset;
        std::string text;
    };
    // 2026-12-18T09:05:03 UTC
    sys_seconds base = sys_days{year{2026} / 12 / 18} + hours{9} + minutes{5} + seconds{3};
    // The fraction grows in whole groups of three digits: 120 ms prints as .120 rather than .12,
    // 120500 µs needs six digits, and a single nanosecond needs nine. A zero fraction drops the
    // point as well.
    std::vector<Case> cases = {
        {nanoseconds{0}, "2026-12-18T09:05:03+00:00"},
        {milliseconds{120}, "2026-12-18T09:05:03.120+00:00"},
        {microseconds{120500}, "2026-12-18T09:05:03.120500+00:00"},
        {nanoseconds{1}, "2026-12-18T09:05:03.000000001+00:00"},
        {nanoseconds{999999999}, "2026-12-18T09:05:03.999999999+00:00"},
    };
    for (const Case& c : cases) {
        // The cast goes to the clock's own tick. On a platform with a coarser tick than a
        // nanosecond it would cut off digits, and the last two cases would fail.
        system_clock::time_point when(duration_cast<system_clock::duration>(base.time_since_epoch() + c.offset));
        EXPECT_EQ(files::format_time(when), c.text);
    }
    std::string now = files::now();
    EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
}

TEST(Digest, Sha256LowerHex) {
    // Published SHA-256 results are used, so the digest is compared with the standard and not with
    // the code's own output.
    EXPECT_EQ(files::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(files::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileFailure, EveryLowLevelErrorGivesTheOneMessage) {
    // An error code and an exception both lose their own detail here: callers get the same fixed
    // text for either.
    EXPECT_EQ(files::err(std::make_error_code(std::errc::io_error)).text, files::FILE_FAILURE);
    EXPECT_EQ(files::err(std::runtime_error("json")).text, files::FILE_FAILURE);
    // size() counts bytes, so this fails on an edit to the message that changes its length.
    EXPECT_EQ(files::FILE_FAILURE.size(), 153u);
}

TEST(AtomicWrite, FailedWriteAfterTheTemporaryFileLeavesTargetWhole) {
    TempDir dir;
    write_file(dir / "target.json", "before");
    // A file-size limit makes the write itself fail after the temporary file exists.
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write call returns an error instead, and that is the path under test.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be
    // restored without privileges.
    small.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &small);
    Result<void> result = files::write(dir / "target.json", "longer than four bytes");
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Both the limit and the handler apply to the whole process, so they are reset before any
    // assertion; otherwise later tests couldn't write more than four bytes to a file.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), files::FILE_FAILURE);
    EXPECT_EQ(read_file(dir / "target.json"), "before");
    EXPECT_TRUE(temp_leftovers(dir.path()).empty());
}

TEST(AtomicWrite, ParentThatIsAFileGivesFileFailure) {
    TempDir dir;
    write_file(dir / "plain", "x");
    // The parent name is taken by a regular file, so the folder can't be created, and that file
    // must not be replaced to make way for one.
    Result<void> result = files::write(dir / "plain/child.json", "y");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), files::FILE_FAILURE);
    EXPECT_EQ(read_file(dir / "plain"), "x");
}
