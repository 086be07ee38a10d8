/*
 * Checks how design asset files are recognised, read and listed. Small builders make just enough
 * of each binary format for the recogniser to judge, with parameters that can spoil one field at a
 * time. Separate tests cover recognition by content, reading under a size limit, and the rule that
 * ties an entry's path to its role and digest. The last test writes a record with its asset files,
 * compares the status listing as exact JSON text, then alters a file and the record to see the
 * answer change.
 */
#include "studio-core/design_assets.hpp"

#include "studio-core/files.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace da = studio_core::design_assets;
namespace files = studio_core::files;
using studio_core::dump_compact;
using studio_core::Json;
using test_support::TempDir;
using test_support::write_file;

namespace {

// Most significant byte first, as PNG, TrueType and WOFF store numbers. Each cast keeps the low
// eight bits: 20000 is 0x4E20 and gives 00 00 4E 20.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// Least significant byte first, as a RIFF size needs: 32 gives 20 00 00 00.
std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
// Bits above the low 16 are dropped, so a value over 65535 would be stored wrongly.
std::string be16(std::uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }

std::string png(std::uint32_t width, std::uint32_t height) {
    // The explicit length of 16 is needed because the literal contains zero bytes, where a plain C
    // string would end. It covers the signature, the chunk length and the IHDR tag, so the width
    // starts at byte 16 and the height at byte 20. Five zero bytes complete the 13 bytes of IHDR
    // data, for 29 bytes in all.
    return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32(width) + be32(height) + std::string(5, '\0');
}

// `size` is the length of the whole file: three opening bytes, the filler and two closing bytes.
// It must be at least 5, or the unsigned subtraction wraps around.
std::string jpeg(std::size_t size) { return "\xFF\xD8\xFF" + std::string(size - 5, 'j') + "\xFF\xD9"; }

std::string webp(std::size_t size, int skew) {
    // The RIFF size field leaves out the first 8 bytes, so a 40-byte file stores 32, and a skew of
    // -1 makes it 31 while the real length stays 40. `size` must be at least 12 for the filler
    // length to hold.
    return "RIFF" + le32(static_cast<std::uint32_t>(size - 8 + skew)) + "WEBP" + std::string(size - 12, 'w');
}

// A TrueType file with the given tables, each of the given length, placed after the directory.
std::string ttf(std::vector<std::pair<std::string, std::uint32_t>> tables) {
    std::uint32_t n = static_cast<std::uint32_t>(tables.size());
    // A 12-byte header: four bytes of version, two for the table count and six zero bytes in place
    // of the search fields.
    std::string out = std::string("\0\1\0\0", 4) + be16(n) + std::string(6, '\0');
    // Table data begins after the header and one 16-byte entry per table; two tables give 12 + 32
    // = 44.
    std::uint32_t offset = 12 + 16 * n;
    std::string data;
    for (auto& [tag, length] : tables) {
        // The entry is tag, zero checksum, offset and length. Tags must have four characters, or
        // the entry would not fill the 16 bytes counted above. With head at 54 bytes, cmap starts
        // at 44 + 54 = 98, so tables follow each other without padding.
        out += tag + be32(0) + be32(offset) + be32(length);
        offset += length;
        data += std::string(length, 't');
    }
    return out + data;
}

std::string woff(std::uint32_t compressed, std::uint32_t original) {
    // A 44-byte header, two 20-byte directory entries and two data blocks: `woff(10, 60)` gives 44
    // + 40 + 20 = 104, which is also written into the header as the file's length.
    std::uint32_t size = 44 + 20 * 2 + 2 * compressed;
    std::string out = "wOFF" + be32(0) + be32(size) + be16(2) + std::string(30, '\0');
    // 84 is 44 + 40, the first byte after the directory. The cmap block follows directly, at 94
    // when `compressed` is 10.
    out += "head" + be32(84) + be32(compressed) + be32(original) + be32(0);
    out += "cmap" + be32(84 + compressed) + be32(compressed) + be32(original) + be32(0);
    return out + std::string(2 * compressed, 'c');
}

}  // namespace

TEST(DesignAssetsSupported, RecognisesEachFormatByItsContent) {
    // Left open so that each row can add its own body and closing tag. The row with a plain path
    // passes, so the namespace URLs and the xlink declaration are no ground for refusal, while
    // using `xlink:href` is.
    const std::string svg_ns = "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">";
    // Content and extension do not decide alone: a valid PNG fails as a font and an SVG fails as a
    // product image. Limits are tried close to the edge: a width of 20000 passes but a height of
    // 20001 fails, and a head table needs 54 bytes, not 53.
    struct Case {
        std::string name;
        std::string bytes;
        std::string extension;
        std::string role;
        bool expected;
    } cases[] = {
        {"png 20000 wide", png(20000, 1), "png", "product-images", true},
        {"png 0 wide", png(0, 1), "png", "logo", false},
        {"png 20001 high", png(1, 20001), "png", "logo", false},
        {"png as font", png(1, 1), "png", "font", false},
        {"jpeg of 33 bytes", jpeg(33), "jpg", "logo", true},
        {"jpeg of 32 bytes", jpeg(32), "jpeg", "logo", false},
        {"webp", webp(40, 0), "webp", "brand-guide", true},
        {"webp size one short", webp(40, -1), "webp", "brand-guide", false},
        {"svg with namespaces", svg_ns + "<path d=\"M0 0\"/></svg>", "svg", "logo", true},
        {"svg for a product image", svg_ns + "</svg>", "svg", "product-images", false},
        {"svg xlink:href", svg_ns + "<use xlink:href=\"#a\"/></svg>", "svg", "logo", false},
        {"svg onload in capitals", "<svg OnLoad =\"x()\"></svg>", "svg", "logo", false},
        {"svg doctype in capitals", "<!DOCTYPE svg><svg></svg>", "svg", "logo", false},
        {"svg script in capitals", "<svg><SCRIPT>x</SCRIPT></svg>", "svg", "logo", false},
        {"not an svg", "<html></html>", "svg", "logo", false},
        {"pdf", "%PDF-1.7 body %%EOF", "pdf", "brand-guide", true},
        {"pdf without end", "%PDF-1.7 body only here", "pdf", "brand-guide", false},
        {"pdf as logo", "%PDF-1.7 body %%EOF", "pdf", "logo", false},
        {"ttf", ttf({{"head", 54}, {"cmap", 4}}), "ttf", "font", true},
        {"ttf without head", ttf({{"cmap", 4}}), "ttf", "font", false},
        {"ttf short head", ttf({{"head", 53}, {"cmap", 4}}), "ttf", "font", false},
        {"ttf as otf", ttf({{"head", 54}, {"cmap", 4}}), "otf", "font", false},
        {"woff", woff(10, 60), "woff", "font", true},
        {"woff zero compressed", woff(0, 60), "woff", "font", false},
        {"woff compressed over original", woff(70, 60), "woff", "font", false},
    };
    for (const Case& c : cases) EXPECT_EQ(da::supported(c.bytes, c.extension, c.role), c.expected) << c.name;
}

TEST(DesignAssetsRead, ReadsOnlyAPlainUnsharedFileWithinTheLimit) {
    TempDir dir;
    write_file(dir / "exact", std::string(da::MAX_ASSET_BYTES, 'x'));
    write_file(dir / "over", std::string(da::MAX_ASSET_BYTES + 1, 'x'));
    write_file(dir / "empty", "");
    write_file(dir / "shared", "bytes");
    // The hard link raises the link count of `shared` to two while its content stays ordinary;
    // that is enough for the read to be refused.
    ASSERT_EQ(::link((dir / "shared").c_str(), (dir / "second").c_str()), 0);
    // The target can be read under its own name, so the refusal of `link` is due to the symlink
    // itself.
    std::filesystem::create_symlink(dir / "exact", dir / "link");
    EXPECT_EQ(da::read_regular(dir / "exact", da::MAX_ASSET_BYTES)->size(), da::MAX_ASSET_BYTES);
    // The file `over` appears twice because the refusal depends on the limit passed in: TOO_LARGE
    // with the asset limit, UNSUPPORTED with the record limit. A missing file is reported apart
    // from both, as FILE_FAILURE.
    struct Case {
        const char* name;
        std::size_t limit;
        std::string_view expected;
    } cases[] = {
        {"over", da::MAX_ASSET_BYTES, da::TOO_LARGE},     {"over", da::MAX_RECORD_BYTES, da::UNSUPPORTED},
        {"empty", da::MAX_ASSET_BYTES, da::UNSUPPORTED},  {"shared", da::MAX_ASSET_BYTES, da::UNSUPPORTED},
        {"link", da::MAX_ASSET_BYTES, da::UNSUPPORTED},   {"missing", da::MAX_ASSET_BYTES, files::FILE_FAILURE},
    };
    for (const Case& c : cases) {
        auto result = da::read_regular(dir / c.name, c.limit);
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.expected) << c.name;
    }
}

TEST(DesignAssetsEntries, PathMustFollowFromRoleAndDigest) {
    const std::string sha(64, 'a');
    // The directory must fit the role, so a brand guide is refused under `design-intake`. The file
    // name must equal the digest, and 64 capital letters fail even when path and digest agree.
    struct Case {
        std::string role, path, sha256;
        bool valid;
    } cases[] = {
        {"logo", "assets/design-intake/" + sha + ".svg", sha, true},
        {"brand-guide", ".kiv-studio/brand-assets/" + sha + ".pdf", sha, true},
        {"brand-guide", "assets/design-intake/" + sha + ".pdf", sha, false},
        {"logo", "assets/other/" + sha + ".png", sha, false},
        {"logo", "assets/design-intake/" + std::string(64, 'b') + ".png", sha, false},
        {"logo", "assets/design-intake/" + std::string(64, 'A') + ".png", std::string(64, 'A'), false},
        {"logo", "assets/design-intake/" + sha + ".gif", sha, false},
        {"Logo", "assets/design-intake/" + sha + ".png", sha, false},
    };
    for (const Case& c : cases) {
        Json entry = {{"role", c.role}, {"path", c.path}, {"sha256", c.sha256}};
        EXPECT_EQ(da::entry_path(entry).has_value(), c.valid) << c.role << " " << c.path;
    }
}

TEST(DesignAssetsStatus, ReChecksEveryAssetAgainstItsFile) {
    TempDir dir;
    std::filesystem::create_directories(dir / ".kiv-studio/brand-assets");
    // A project without a record file gives an empty listing, not an error.
    EXPECT_EQ(dump_compact(*da::status(dir.path(), "p1")), R"({"projectId":"p1","assets":[],"choices":{}})");

    std::string image = png(10, 10);
    std::string sha = files::hash(image);
    std::string guide = "%PDF-1.4 guide %%EOF";
    std::string guide_sha = files::hash(guide);
    write_file(dir / "theme/assets/design-intake" / (sha + ".png"), image);
    write_file(dir / ".kiv-studio/brand-assets" / (guide_sha + ".pdf"), guide);
    Json record = Json::parse(R"({"version": 1, "assets": [], "choices": {"logo": "defer"}})");
    // `bytes` and `name` are taken as JSON so that an entry can hold a double size or an unusual
    // name.
    auto entry = [&](std::string role, std::string path, std::string digest, Json bytes, Json name, std::string source) {
        return Json{{"role", role}, {"path", path}, {"sha256", digest}, {"name", name}, {"bytes", bytes},
                    {"importedAt", "2026-01-01T00:00:00+00:00"}, {"source", source}};
    };
    std::string image_path = "assets/design-intake/" + sha + ".png";
    // The source `kiv-product` is not passed through; the listing shows `merchant-upload` for this
    // entry.
    record["assets"].push_back(entry("product-images", image_path, sha, image.size(), "Mug", "kiv-product"));
    // Points to the same image and digest as the entry above, but with the size as a double and a
    // name of 181 characters. The listing puts "Asset" for the name and reports `changed`,
    // although the first entry is `present`.
    record["assets"].push_back(entry("logo", image_path, sha, static_cast<double>(image.size()), std::string(181, 'n'), "gpt-generation"));
    // The line break also turns the name into "Asset". For this role the listing leaves out the
    // path and adds `private` and `contentStatus` instead.
    record["assets"].push_back(entry("brand-guide", ".kiv-studio/brand-assets/" + guide_sha + ".pdf", guide_sha, guide.size(), "Line\nbreak", "merchant-upload"));
    write_file(dir / ".kiv-studio/brand-assets.json", dump_compact(record));

    auto view = da::status(dir.path(), "p1");
    ASSERT_TRUE(view.ok()) << view.error();
    // The whole text is compared, so key order and number format count: the 29-byte image prints
    // as 29 from the integer and 29.0 from the double.
    std::string expected =
        R"({"projectId":"p1","assets":[)"
        R"({"role":"product-images","sha256":")" + sha + R"(","name":"Mug","bytes":)" + std::to_string(image.size()) +
        R"(,"source":"merchant-upload","status":"present","path":")" + image_path + R"("},)"
        R"({"role":"logo","sha256":")" + sha + R"(","name":"Asset","bytes":)" + std::to_string(image.size()) +
        R"(.0,"source":"gpt-generation","status":"changed","path":")" + image_path + R"("},)"
        R"({"role":"brand-guide","sha256":")" + guide_sha + R"(","name":"Asset","bytes":)" + std::to_string(guide.size()) +
        R"(,"source":"merchant-upload","status":"present","private":true,"contentStatus":"uploaded-not-parsed"}],)"
        R"("choices":{"logo":"defer"}})";
    EXPECT_EQ(dump_compact(*view), expected);

    // The replacement is a well-formed PNG of the same 29 bytes in length, so the size cannot
    // reveal the change and the content has to.
    write_file(dir / "theme/assets/design-intake" / (sha + ".png"), png(11, 10));
    EXPECT_EQ((*da::status(dir.path(), "p1"))["assets"][0]["status"], "changed");

    // Each record is damaged in its own way: the version, the type of `choices`, an entry without
    // path and digest, or text that is not JSON. One bad entry fails the whole status call instead
    // of being skipped.
    for (const char* damaged : {R"({"version": 2, "assets": [], "choices": {}})", R"({"version": 1, "assets": [], "choices": []})",
                                R"({"version": 1, "assets": [{"role": "logo"}], "choices": {}})", "not json"}) {
        write_file(dir / ".kiv-studio/brand-assets.json", damaged);
        auto result = da::status(dir.path(), "p1");
        ASSERT_FALSE(result.ok()) << damaged;
        EXPECT_EQ(result.error(), da::METADATA_DAMAGED) << damaged;
    }
}
