#include "studio-core/files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace files = studio_core::files;

namespace {

struct Case {
    std::string text;
    bool secret;
};

std::string alnum(std::size_t n) {
    static constexpr std::string_view pool = "aB3dE5gH7jK9mN1pQ2sT4vW6yZ8";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(pool[i % pool.size()]);
    return out;
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

void expect_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(files::has_secret(c.text), c.secret) << c.text;
}

}  // namespace

TEST(SecretDetection, PrivateKeyHeaders) {
    expect_cases({
        {"", false},
        {"-----BEGIN PRIVATE KEY-----", true},
        {"-----BEGIN RSA PRIVATE KEY-----", true},
        {"-----BEGIN EC PRIVATE KEY-----", true},
        {"-----BEGIN DSA PRIVATE KEY-----", true},
        {"-----BEGIN ENCRYPTED PRIVATE KEY-----", true},
        {"config = 1\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n", true},
        {"-----begin private key-----", false},
        {"-----BEGIN PUBLIC KEY-----", false},
        {"-----BEGIN CERTIFICATE-----", false},
        {"-----BEGIN DH PRIVATE KEY-----", false},
    });
}

TEST(SecretDetection, ProviderTokensAtTheirBoundaryLengths) {
    std::vector<Case> cases = {
        {"ghp_" + alnum(19), false},
        {"ghp_" + alnum(20), true},
        {"ghp_" + alnum(20) + "_x", false},  // no word boundary after the body
        {"ghx_" + alnum(20), false},
        {"github_pat_" + alnum(10) + "_" + alnum(8), false},
        {"github_pat_" + alnum(10) + "_" + alnum(9), true},
        {"AKIA" + repeat('Q', 15), false},
        {"AKIA" + repeat('Q', 16), true},
        {"AKIA" + repeat('Q', 17), false},
        {"AKIA" + repeat('q', 16), false},
        {"key: AKIA2E0A8F3B244C9986.", true},
        {"AIza" + alnum(20) + "-_abc", false},
        {"AIza" + alnum(20) + "-_abcd", true},
        {"sk_live_" + alnum(15), false},
        {"sk_live_" + alnum(16), true},
        {"sk_test_" + alnum(16), true},
        {"rk_live_" + alnum(16), true},
        {"rk_test_" + alnum(16), true},
        {"sk_prod_" + alnum(16), false},
        {"xoxb-" + repeat('1', 9), false},
        {"xoxb-" + repeat('1', 10), true},
        {"xoxz-" + repeat('1', 10), false},
        {"Ghp_" + alnum(20), false},
        {"xghp_" + alnum(20), false},
    };
    for (std::string prefix : {"gho_", "ghu_", "ghs_", "ghr_"}) cases.push_back({prefix + alnum(20), true});
    for (char type : std::string("abposr")) cases.push_back({std::string("xox") + type + "-12345-67890", true});
    expect_cases(cases);
}

TEST(SecretDetection, AiProviderKeysAreWeighed) {
    expect_cases({
        {"sk-abcdefgh-ijklmnop", false},
        {"sk-abcdefgh-ijklmnopqrstu-vwxyz", false},
        {"sk-abcdefgh-Ijklmnop1", true},
        {"sk-1bcdefghijklmnoP", true},
        {"sk-Abcdefghijklmn1", false},  // body of 15 characters
        {"sk-proj-abcdefghijklmnop", true},
        {"sk-svcacct-abcdefghijklmnop", true},
        {"sk-admin-abcdefghijklmnop", true},
        {"sk-ant-api-abcdefghijklmnop", true},
        {"Sk-proj-abcdefghijklmnop", false},
        {"task-abcdefghijklmnopQ1", false},
        // A match that does not count is passed over; a later one still counts.
        {"sk-only-lower-case-words sk-Real-Key-With-Digit-9", true},
    });
}

TEST(SecretDetection, BearerCredentialsNeedADigit) {
    expect_cases({
        {"Authorization: Bearer " + repeat('a', 20), false},
        {"Authorization: Bearer " + repeat('a', 19) + "1", true},
        {"Bearer " + repeat('a', 18) + "1", false},
        {"BEARER\t" + repeat('x', 25) + "7==", true},
        {"bearer\u00A0" + repeat('x', 25) + "7", true},  // Unicode white space
        {"bearer abc.def~ghi+jkl/mno-pqr_0", true},
        {"bearer abc.def~ghi+jkl/mno-pqr!0", false},  // "!" ends the credential
        {"xbearer " + repeat('a', 20) + "1", false},
        {"bearer:" + repeat('a', 20) + "1", false},
    });
}

TEST(SecretDetection, QuotedAssignmentsToKeyLikeNames) {
    std::vector<Case> cases = {
        {"api_key = \"" + alnum(11) + "\"", false},
        {"api_key = \"" + alnum(12) + "\"", true},
        {"'api_key': '" + alnum(12) + "'", true},
        {"api_key='" + alnum(12) + "\"", true},  // closing quote of the other kind
        {"api_key = 123456789012345", false},
        {"api_key = \"" + alnum(6) + "\n" + alnum(6) + "\"", false},
        {"api_key = \"{{ settings.stripe_key_value }}\"", false},
        {"api_key: \"{%- assign k = settings.key -%}\"", false},
        {"api_key = \"{{ settings.value }}\"\naccess_token = \"" + alnum(12) + "\"", true},
        {"api keys are documented here", false},
    };
    for (const char* name : {"apiKey", "API-KEY", "api_key", "ApiKey", "access_token",
                             "accessToken", "access-token", "clientSecret", "client_secret",
                             "Authorization"}) {
        cases.push_back({std::string(name) + ": \"" + alnum(12) + "\"", true});
        cases.push_back({"\"" + std::string(name) + "\" = '" + alnum(12) + "'", true});
    }
    expect_cases(cases);
}

TEST(SecretDetection, ArabicTextAndInvalidUtf8AroundCredentials) {
    std::string token = "ghp_" + alnum(20);
    expect_cases({
        {"المفتاح " + token + " لا تنشره", true},
        {"إعدادات: api_key = \"" + alnum(12) + "\" انتهى", true},
        {"التوكن Bearer " + repeat('a', 19) + "1 هنا", true},
        // Arabic letters are word characters: glued to the token there is no word boundary.
        {"مفتاح" + token, false},
        {"\xff\xfe " + token + " \xc3", true},
        {"\xff" + token + "\xff", true},
        {"\xed\xa0\x80" "AKIA" + repeat('Z', 16) + "\xf0\x9f\x98", true},
        {"\xff\xfe plain text \xc3", false},
    });
}

TEST(SecretDetection, LargeTextsWithoutSecretsAreScannedToTheEnd) {
    std::string near_misses;
    while (near_misses.size() < (4u << 20)) {
        near_misses += "api_key = \"short\" Bearer abcdefghijklmnopqrstuvwxyz sk-lowercase-only-key ";
    }
    EXPECT_FALSE(files::has_secret(near_misses));
    EXPECT_TRUE(files::has_secret(near_misses + " ghp_" + alnum(20)));

    // One long line that opens a quoted value and never closes it.
    std::string unclosed = "api_key = \"" + repeat('a', 1u << 20);
    EXPECT_FALSE(files::has_secret(unclosed));
}

TEST(SecretGuards, RefusalTexts) {
    std::string secret = "token: ghp_" + alnum(30);
    EXPECT_TRUE(files::no_secret("plain text").ok());
    EXPECT_TRUE(files::no_secret_in("assets/app.js", "plain text").ok());

    studio_core::Result<void> refused = files::no_secret(secret);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "قد يحتوي الملف سرًا. أزل المفتاح قبل المتابعة. / Possible secret detected; remove it "
              "before continuing.");

    studio_core::Result<void> named = files::no_secret_in("assets/app.js", "\xff" + secret);
    ASSERT_FALSE(named.ok());
    EXPECT_EQ(named.error(),
              "قد يحتوي الملف assets/app.js سرًا. أزل المفتاح قبل المتابعة. / assets/app.js may "
              "contain a secret; remove it before continuing.");
}

TEST(Utf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement) {
    struct Conversion {
        std::string bytes;
        std::string text;
    };
    std::vector<Conversion> cases = {
        {"", ""},
        {"plain", "plain"},
        {"مرحبا 😀", "مرحبا 😀"},
        {"a\xff" "b", "a\uFFFD" "b"},
        {"\xf0\x9f\x98", "\uFFFD"},              // truncated four-byte sequence
        {"\xe2\x82x", "\uFFFDx"},                // truncated three-byte sequence
        {"\xc0\xaf", "\uFFFD\uFFFD"},            // overlong form
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\x80\xbf", "\uFFFD\uFFFD"},
    };
    for (const Conversion& c : cases) EXPECT_EQ(files::utf8_lossy(c.bytes), c.text) << c.bytes;
}
