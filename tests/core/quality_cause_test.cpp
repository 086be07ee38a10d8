/*
 * Checks two readers of free error text. local_cause sorts a message into a short cause name,
 * falling back to "unclassified", and app_code_of picks out an application code that opens the
 * message. Both are tested with tables, where many rows hold two clues at once to fix which one
 * wins.
 */
#include "studio-core/files.hpp"
#include "studio-core/quality_cause.hpp"

#include <gtest/gtest.h>

using namespace studio_core::quality_reports;

TEST(QualityCause, LocalCause) {
    struct Case {
        const char* text;
        const char* cause;
    };
    // A valid HTTP status beats "timed out", but 603, 50 and 099 are not statuses, so the other
    // words decide. Only the first "HTTP" is looked at. "file not found" wins over "timed out",
    // and "tls" is found even inside a longer word. System error numbers are compared whole, so 1,
    // 16 and 112 stay apart.
    const Case cases[] = {
        {"", "unclassified"},
        {"تعذّر الحفظ", "unclassified"},
        {"write failed: No space left on device (os error 28)", "io-disk-full"},
        {"Permission denied (os error 13)", "io-permission"},
        {"failed (os error 1)", "io-permission"},
        {"failed (os error 16)", "io-in-use"},
        {"failed (os error 112)", "io-disk-full"},
        {"failed (os error 2)", "io-not-found"},
        {"request timed out; file not found", "io-not-found"},
        {"DNS lookup failed", "network-dns"},
        {"fetch through mytlsgate failed", "network-tls"},
        {"connection refused", "network-refused"},
        {"connection reset by peer", "network-reset"},
        {"could not connect", "network"},
        {"HTTP 503 Service Unavailable: timed out", "http-503"},
        {"http 404 not found", "http-404"},
        {"HTTP 603 timed out", "timeout"},
        {"HTTP 50 timed out", "timeout"},
        {"HTTP 099 failed", "unclassified"},
        {"HTTP abc then HTTP 500", "unclassified"},
        {"Kiv returned an empty page", "kiv-answer-incomplete"},
        {"the answer: Kiv returned nothing", "unclassified"},
        {"Kiv returned unreadable data", "bad-response"},
        {"Please sign in again", "session-missing"},
        {"codex is not installed", "process-start"},
        {"worker exited with status 1", "process-exit"},
        {"a request is already running", "busy"},
        {"file too large", "over-limit"},
        {"Unsupported format", "invalid-input"},
        {"keyring locked", "io-in-use"},
    };
    for (const Case& c : cases) EXPECT_EQ(local_cause(c.text), c.cause) << c.text;
}

TEST(QualityCause, AppCodeOf) {
    struct Case {
        const char* text;
        std::optional<std::string> code;
    };
    // A code is two to eight capitals, "-E" and one to three digits. Spaces may come before it;
    // after it may come the end, a colon, space, full stop or line break. A comma, tab or hyphen
    // there refuses it.
    const Case cases[] = {
        {"AUTH-E13", "AUTH-E13"},
        {"   AUTH-E13", "AUTH-E13"},
        {"AUTH-E13: the session ended", "AUTH-E13"},
        {"AUTH-E13 the session ended", "AUTH-E13"},
        {"AUTH-E13.", "AUTH-E13"},
        {"AUTH-E13\nmore", "AUTH-E13"},
        {"AB-E1", "AB-E1"},
        {"ABCDEFGH-E999", "ABCDEFGH-E999"},
        {"AUTH-E13,", std::nullopt},
        {"AUTH-E13\tx", std::nullopt},
        {"A-E13", std::nullopt},
        {"ABCDEFGHI-E13", std::nullopt},
        {"AUTH-E1234", std::nullopt},
        {"auth-e13", std::nullopt},
        {"AU_TH-E13", std::nullopt},
        {"AUTH-E13X", std::nullopt},
        {"AUTH-E13-", std::nullopt},
        {"UPDATE_BUSY", std::nullopt},
        {"", std::nullopt},
        {"failed: AUTH-E13", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(app_code_of(c.text), c.code) << c.text;
}

TEST(QualityCause, CauseIsAlwaysASlug) {
    // Includes bytes that are not valid UTF-8, which must still give a usable name.
    for (const char* text : {"", "x", "HTTP 200", "Kiv returned", "\xff\xfe", "LIMIT"}) {
        std::string cause = local_cause(text);
        ASSERT_FALSE(cause.empty());
        // 21 is the length of "kiv-answer-incomplete".
        EXPECT_LE(cause.size(), 21u);
        EXPECT_TRUE(cause[0] >= 'a' && cause[0] <= 'z') << cause;
    }
}
