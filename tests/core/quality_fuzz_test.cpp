// Random crash-report events through the scrubber: whatever the event's shape and wherever a
// credential, an e-mail address, a home-folder user name or a link's query is planted in its
// free text, none of it leaves. And a location text reads the same whether the scrubber takes
// it byte by byte or, forced by a non-ASCII space at its end, character by character, and a long
// message whether its credential rules start over its beginning or its whole text. The input
// bytes drive the construction, so the same properties run under libFuzzer (built with
// -DVELMORA_FUZZ=ON and Clang) and, replayed from the corpus beside this file and from seeded
// inputs, as an ordinary test.
#include "studio-core/quality_scrub.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#ifndef VELMORA_LIBFUZZER
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#endif

namespace {

using studio_core::Json;

// Reads choices from the input; zeros once the bytes run out.
class Choices {
public:
    Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::size_t below(std::size_t n) {
        std::size_t value = (std::size_t(byte()) << 8) | byte();
        return n == 0 ? 0 : value % n;
    }
    bool coin() { return byte() & 1; }
    bool exhausted() const { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr const char* ALNUM = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr const char* UPPER_DIGITS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr const char* LOWER = "abcdefghijklmnopqrstuvwxyz";

std::string run(Choices& in, const char* alphabet, std::size_t min, std::size_t spread) {
    std::string alphabet_text = alphabet;
    std::size_t length = min + in.below(spread + 1);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += alphabet_text[in.below(alphabet_text.size())];
    return out;
}

// A planted text and the part of it that must not survive.
struct Planted {
    std::string text;
    std::string body;
};

Planted plant(Choices& in) {
    // Every body holds a long random run, so finding it afterwards cannot be a coincidence.
    std::string tag = run(in, ALNUM, 22, 8);
    switch (in.below(14)) {
        case 0: return {"ghp_" + tag + "Z9", "ghp_" + tag + "Z9"};
        case 1: {
            std::string token = "github_pat_" + tag + "_" + run(in, ALNUM, 8, 8);
            return {token, token};
        }
        case 2: {
            std::string key = "AKIA" + run(in, UPPER_DIGITS, 16, 0);
            return {key, key};
        }
        case 3: return {"AIza" + tag + "abcdefghij", "AIza" + tag + "abcdefghij"};
        case 4: return {"sk_live_" + tag, "sk_live_" + tag};
        case 5: return {"xoxb-" + tag, "xoxb-" + tag};
        case 6: return {"sk-proj-" + tag, "sk-proj-" + tag};
        case 7: {
            std::string jwt = "eyJ" + tag + "." + run(in, ALNUM, 10, 4) + "." + run(in, ALNUM, 6, 4);
            return {jwt, jwt};
        }
        case 8: return {"Bearer " + tag + "xyz0123", tag + "xyz0123"};
        case 9: return {"password=\"" + tag + " and more\"", tag};
        case 10: return {"-----BEGIN RSA PRIVATE KEY-----\n" + tag + "\n" + run(in, ALNUM, 20, 20) +
                             (in.coin() ? "\n-----END RSA PRIVATE KEY-----" : ""),
                         tag};
        case 11: {
            std::string user = run(in, LOWER, 12, 4);
            return {user + "@" + run(in, LOWER, 3, 5) + ".com", user};
        }
        case 12: {
            std::string user = run(in, LOWER, 12, 4);
            return {"/home/" + user + "/stores/theme/" + run(in, LOWER, 1, 6) + ".liquid", user};
        }
        default: return {"https://shop.example.com/admin?access=" + tag, tag};
    }
}

std::string filler(Choices& in) {
    static const char* const PIECES[] = {
        "failed",  "to",  " ",     "  ",      "\t",    "\n",    ".",       ",",     ":",
        "/",       "\\",  "\"",    "'",       "(",     ")",     "[",       "]",     "=",
        "12345",   "42",  "فشل",   "الملف",   "بسبب", "éàü",   "path/to",  "a.b.c", "\x01",
        "\xc3",    "\xff", "www.", "x://",    "token", "BEGIN", "-----",    "@",     "~/"};
    std::string out;
    std::size_t count = in.below(12);
    for (std::size_t i = 0; i < count; ++i) out += PIECES[in.below(std::size(PIECES))];
    return out;
}

// A free text: filler around zero or more planted secrets, each set apart by a space.
std::string text(Choices& in, std::vector<Planted>& planted) {
    std::string out = filler(in);
    std::size_t secrets = in.below(3);
    for (std::size_t i = 0; i < secrets; ++i) {
        Planted p = plant(in);
        out += " " + p.text + " " + filler(in);
        planted.push_back(std::move(p));
    }
    return out;
}

Json frames(Choices& in, std::vector<Planted>& planted) {
    Json list = Json::array();
    std::size_t count = in.below(4);
    static const char* const FIELDS[] = {"function", "symbol",  "module",      "package",
                                         "filename", "abs_path", "context_line", "raw_function"};
    for (std::size_t i = 0; i < count; ++i) {
        Json frame = Json::object();
        std::size_t fields = 1 + in.below(3);
        for (std::size_t f = 0; f < fields; ++f) frame[FIELDS[in.below(std::size(FIELDS))]] = text(in, planted);
        if (in.coin()) frame["pre_context"] = Json::array({text(in, planted)});
        if (in.coin()) frame["vars"] = Json{{"v", text(in, planted)}};
        frame["lineno"] = in.below(1000);
        list.push_back(std::move(frame));
    }
    return Json{{"frames", std::move(list)}, {"registers", {{"rip", text(in, planted)}}}};
}

Json event(Choices& in, std::vector<Planted>& planted) {
    Json event = Json::object();
    event["event_id"] = "0123456789abcdef0123456789abcdef";
    event["level"] = "error";
    event["platform"] = "native";
    std::size_t parts = 1 + in.below(10);
    for (std::size_t i = 0; i < parts && !in.exhausted(); ++i) {
        switch (in.below(16)) {
            case 0: event["message"] = text(in, planted); break;
            case 1: event["logentry"] = {{"message", text(in, planted)}, {"params", {text(in, planted)}}}; break;
            case 2: event["culprit"] = text(in, planted); break;
            case 3: event["fingerprint"] = Json::array({text(in, planted), text(in, planted)}); break;
            case 4: {
                Json exception = {{"type", text(in, planted)}, {"value", text(in, planted)},
                                  {"module", text(in, planted)},
                                  {"mechanism", {{"type", text(in, planted)}, {"description", text(in, planted)},
                                                 {"help_link", text(in, planted)}, {"data", {{"d", text(in, planted)}}}}},
                                  {"stacktrace", frames(in, planted)}};
                event["exception"] = {{"values", Json::array({exception})}};
                break;
            }
            case 5:
                event["threads"] = {{"values", Json::array({{{"id", 1}, {"name", text(in, planted)},
                                                             {"stacktrace", frames(in, planted)}}})}};
                break;
            case 6: event["stacktrace"] = frames(in, planted); break;
            case 7:
                event["debug_meta"] = {{"images", Json::array({{{"type", in.coin() ? "elf" : "apple"},
                                                                {"code_file", text(in, planted)},
                                                                {"debug_file", text(in, planted)},
                                                                {"name", text(in, planted)}}})}};
                break;
            case 8: {
                Json quality = {{"step", text(in, planted)}, {"list", Json::array({text(in, planted), text(in, planted)})}};
                // Keys are short plain words; a key shaped like a cloud key must still go.
                std::string key = in.coin() ? "AKIA" + run(in, UPPER_DIGITS, 16, 0)
                                            : "AIza" + run(in, ALNUM, 26, 2);
                quality[key] = "x";
                planted.push_back({key, key});
                event["contexts"] = {{"quality", quality}, {"os", {{"name", text(in, planted)}}}};
                break;
            }
            case 9: {
                Planted operation = plant(in);
                planted.push_back(operation);
                event["tags"] = {{"component", text(in, planted)}, {"operation", operation.text},
                                 {"other", text(in, planted)}};
                break;
            }
            case 10: event["user"] = {{"email", text(in, planted)}}; break;
            case 11: event["request"] = {{"url", text(in, planted)}}; break;
            case 12: event["extra"] = {{"x", text(in, planted)}}; break;
            case 13: event["breadcrumbs"] = {{"values", Json::array({{{"message", text(in, planted)}}})}}; break;
            case 14: event["server_name"] = text(in, planted); break;
            default: event["unknown_" + std::to_string(i)] = text(in, planted); break;
        }
    }
    return event;
}

// The first planted body found in the scrubbed event, with the event, or nothing.
std::optional<std::string> leaked_secret(const std::uint8_t* data, std::size_t size) {
    using namespace studio_core::quality_reports;
    Choices in(data, size);
    std::vector<Planted> planted;
    Json input = event(in, planted);
    static const BuildInfo BUILD = BuildInfo::create("1.0.8", BuildChannel::stable, "x86_64-unknown-linux-gnu");
    std::string out = studio_core::dump_compact(scrub_event(input, BUILD));
    for (const Planted& p : planted) {
        if (out.find(p.body) != std::string::npos) {
            return "leaked " + p.body + "\nplanted as " + p.text + "\nin " + studio_core::dump_compact(input) +
                   "\nout " + out;
        }
    }
    return std::nullopt;
}

// A no-break space at the end makes the scrubber read the whole text as Unicode; it becomes one
// more "[text]" at the end and changes nothing before it.
std::optional<std::string> readings_differ(const std::uint8_t* data, std::size_t size) {
    using namespace studio_core::quality_reports;
    Choices in(data, size);
    std::vector<Planted> planted;
    std::string sample = bounded(text(in, planted), 300);
    // A key block without its end runs to the end of the text, the added space included.
    if (sample.find("-----BEGIN ") != std::string::npos) return std::nullopt;
    std::string as_bytes = scrub_location(sample);
    std::string as_unicode = scrub_location(sample + " \u00A0");
    if (as_bytes == REDACTED_MARK || as_unicode == REDACTED_MARK) return std::nullopt;
    if (as_unicode == as_bytes + " " + std::string(TEXT_MARK)) return std::nullopt;
    return "text " + sample + "\nbytes   " + as_bytes + "\nunicode " + as_unicode;
}

// A long message gives the same result whether its credential rules start over its beginning
// or over the whole of it.
std::optional<std::string> beginnings_differ(const std::uint8_t* data, std::size_t size) {
    using namespace studio_core::quality_reports;
    Choices in(data, size);
    std::vector<Planted> planted;
    std::size_t beginning = LOCATION_LIMIT + in.below(2 * LOCATION_LIMIT);
    // The input's texts, over and over, until the message is long enough.
    std::vector<std::string> pieces;
    while (!in.exhausted() && pieces.size() < 64) pieces.push_back(text(in, planted));
    std::string message;
    for (std::size_t i = 0; message.size() < 3 * LOCATION_LIMIT && i < 64 * pieces.size(); ++i) {
        message += pieces[i % pieces.size()];
    }
    std::string early = detail::scrub_message(message, beginning);
    std::string whole = detail::scrub_message(message, MESSAGE_LIMIT);
    if (early == whole) return std::nullopt;
    return "message " + message + "\nbeginning " + std::to_string(beginning) + "\nearly " + early +
           "\nwhole " + whole;
}

}  // namespace

#ifdef VELMORA_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (auto check : {leaked_secret, readings_differ, beginnings_differ}) {
        if (auto failure = check(data, size)) {
            std::fprintf(stderr, "%s\n", failure->c_str());
            std::abort();
        }
    }
    return 0;
}

#else

TEST(QualityScrubFuzz, CorpusLeaksNothingAndReadsAlike) {
    std::filesystem::path corpus = test_support::source_dir() / "tests" / "core" / "quality_fuzz_corpus";
    std::size_t inputs = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::string bytes = test_support::read_file(entry.path());
        auto data = reinterpret_cast<const std::uint8_t*>(bytes.data());
        auto leak = leaked_secret(data, bytes.size());
        EXPECT_FALSE(leak) << entry.path().filename() << "\n" << *leak;
        auto differ = readings_differ(data, bytes.size());
        EXPECT_FALSE(differ) << entry.path().filename() << "\n" << *differ;
        auto early = beginnings_differ(data, bytes.size());
        EXPECT_FALSE(early) << entry.path().filename() << "\n" << *early;
        ++inputs;
    }
    EXPECT_GT(inputs, 0u);
}

TEST(QualityScrubFuzz, SeededInputsLeakNothingAndReadAlike) {
    std::mt19937 random(20261218);
    for (int i = 0; i < 3000; ++i) {
        std::vector<std::uint8_t> bytes(64 + random() % 512);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        auto leak = leaked_secret(bytes.data(), bytes.size());
        ASSERT_FALSE(leak) << "input " << i << "\n" << *leak;
        auto differ = readings_differ(bytes.data(), bytes.size());
        ASSERT_FALSE(differ) << "input " << i << "\n" << *differ;
        auto early = beginnings_differ(bytes.data(), bytes.size());
        ASSERT_FALSE(early) << "input " << i << "\n" << *early;
    }
}

#endif
