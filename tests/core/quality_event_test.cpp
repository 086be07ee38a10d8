/*
 * Tests the events of a quality report and the build details that go with them. An EventInput is
 * filled by assignment, by setters or from JSON, and valid() is the separate step that judges the
 * shape of its optional values, so an event can be read and still be invalid. Setters drop values
 * that do not qualify, while reading JSON checks the keys, types and labels. to_json writes the
 * wire form, which event_from_json turns back into an equal event. BuildInfo replaces a malformed
 * version or target with "unknown".
 */
#include "studio-core/quality_build.hpp"
#include "studio-core/quality_event.hpp"

#include <gtest/gtest.h>

using namespace studio_core::quality_reports;
using studio_core::Json;

namespace {

// The smallest valid event: the three required values, with the optional ones unset. Tests change
// one thing at a time from here.
EventInput base() {
    EventInput event;
    event.component = Component::native;
    event.operation = Operation::open_project;
    event.code = Code::ipc_failure;
    return event;
}

}  // namespace

TEST(QualityEvent, ValidityRules) {
    // An empty {} leaves the optional unset. That differs from an empty string or an empty vector,
    // which are set and therefore judged.
    struct Case {
        const char* what;
        std::optional<std::string> app_code, step, command;
        std::optional<std::vector<std::string>> fields;
        bool valid;
    };
    // Groups of 16, 16 and 14 letters with two separators. Adding "O" makes the last group 15,
    // still within the group limit, so the 49-byte case fails on its total length alone.
    const std::string code48 = "ABCDEFGHIJKLMNOP-ABCDEFGHIJKLMNOP-ABCDEFGHIJKLMN";  // 48 bytes
    // A code has up to five groups of capitals or digits, joined by single hyphens or underscores.
    // A step starts with a small letter and has at most 48 characters. A command must be on the
    // known list, in the same letter case. Fields number one to eight, with names of up to 41
    // characters; the 97-byte field has three names within that limit, so it is refused for its
    // length as a whole.
    const Case cases[] = {
        {"nothing optional", {}, {}, {}, {}, true},
        {"platform code", "AUTH-E13", {}, {}, {}, true},
        {"update code", "UPDATE_BUSY", {}, {}, {}, true},
        {"panic", "PANIC", {}, {}, {}, true},
        {"five groups", "A-B-C-D-E", {}, {}, {}, true},
        {"48 bytes", code48, {}, {}, {}, true},
        {"49 bytes", code48 + "O", {}, {}, {}, false},
        {"lower case", "auth-e13", {}, {}, {}, false},
        {"leading separator", "-AUTH", {}, {}, {}, false},
        {"two separators", "AUTH--E13", {}, {}, {}, false},
        {"six groups", "A-B-C-D-E-F", {}, {}, {}, false},
        {"first group of 17", "ABCDEFGHIJKLMNOPQ", {}, {}, {}, false},
        {"empty code", "", {}, {}, {}, false},
        {"one-letter step", {}, "a", {}, {}, true},
        {"step ending in hyphen", {}, "io-", {}, {}, true},
        {"48-character step", {}, std::string(48, 'a'), {}, {}, true},
        {"49-character step", {}, std::string(49, 'a'), {}, {}, false},
        {"step with capital", {}, "ioFull", {}, {}, false},
        {"step starting with hyphen", {}, "-io", {}, {}, false},
        {"step starting with digit", {}, "1io", {}, {}, false},
        {"step with line break", {}, "io\n", {}, {}, false},
        {"empty step", {}, "", {}, {}, false},
        {"known command", {}, {}, "project_open", {}, true},
        {"unlisted command", {}, {}, "dictate_pcm", {}, false},
        {"capitalised command", {}, {}, "Project_open", {}, false},
        {"empty command", {}, {}, "", {}, false},
        {"star field", {}, {}, {}, std::vector<std::string>{"*"}, true},
        {"field with brackets", {}, {}, {}, std::vector<std::string>{"items[][]"}, true},
        {"three segments", {}, {}, {}, std::vector<std::string>{"a.*.b"}, true},
        {"41-character name", {}, {}, {}, std::vector<std::string>{std::string(41, 'n')}, true},
        {"42-character name", {}, {}, {}, std::vector<std::string>{std::string(42, 'n')}, false},
        {"double dot", {}, {}, {}, std::vector<std::string>{"a..b"}, false},
        {"leading dot", {}, {}, {}, std::vector<std::string>{".a"}, false},
        {"trailing dot", {}, {}, {}, std::vector<std::string>{"a."}, false},
        {"letter after brackets", {}, {}, {}, std::vector<std::string>{"a[]b"}, false},
        {"name starting with digit", {}, {}, {}, std::vector<std::string>{"1a"}, false},
        {"empty entry", {}, {}, {}, std::vector<std::string>{""}, false},
        {"no fields", {}, {}, {}, std::vector<std::string>{}, false},
        {"eight fields", {}, {}, {}, std::vector<std::string>(8, "a"), true},
        {"nine fields", {}, {}, {}, std::vector<std::string>(9, "a"), false},
        {"97-byte field", {}, {}, {},
         std::vector<std::string>{std::string(40, 'a') + "." + std::string(40, 'b') + "." +
                                  std::string(15, 'c')},
         false},
    };
    for (const Case& c : cases) {
        EventInput event = base();
        event.app_code = c.app_code;
        event.step = c.step;
        event.command = c.command;
        event.fields = c.fields;
        EXPECT_EQ(event.valid(), c.valid) << c.what;
    }
}

TEST(QualityEvent, SettersKeepOnlyQualifyingValues) {
    EventInput with = base().with_app_code("AUTH-E13");
    EXPECT_EQ(with.app_code, "AUTH-E13");
    // A value that does not qualify clears the code set before it instead of leaving the old one
    // in place. Passing nullopt clears it in the same way.
    EXPECT_EQ(EventInput(with).with_app_code("auth").app_code, std::nullopt);
    EXPECT_EQ(EventInput(with).with_app_code(std::nullopt).app_code, std::nullopt);
    EXPECT_EQ(base().with_step("io-disk-full").step, "io-disk-full");
    // The first step is valid and the second is not, so neither remains.
    EXPECT_EQ(base().with_step("io-disk-full").with_step("Io").step, std::nullopt);
    EXPECT_EQ(base().with_step(std::string(49, 'a')).step, std::nullopt);
}

TEST(QualityEvent, JsonWritesFieldOrderAndOnlySetFields) {
    // "outcome" is written even though it was not set here, while unset optional values leave no
    // key, not even a null.
    EXPECT_EQ(studio_core::dump_compact(to_json(base())),
              R"({"component":"native","operation":"open-project","code":"IPC_FAILURE","outcome":"failed"})");
    EventInput full = base();
    full.outcome = Outcome::unclean_exit;
    full.provider = Provider::anthropic_api;
    full.app_code = "AUTH-E1";
    full.step = "io";
    full.command = "file_read";
    full.fields = std::vector<std::string>{"path"};
    // The order of the keys is fixed by the writer and does not follow the order of the
    // assignments above.
    EXPECT_EQ(studio_core::dump_compact(to_json(full)),
              R"({"component":"native","operation":"open-project","code":"IPC_FAILURE",)"
              R"("outcome":"unclean-exit","provider":"anthropic-api","appCode":"AUTH-E1",)"
              R"("step":"io","command":"file_read","fields":["path"]})");
    auto back = event_from_json(to_json(full));
    ASSERT_TRUE(back.ok());
    // Reading back gives an equal event, so no value is lost or renamed on the way.
    EXPECT_EQ(*back, full);
}

TEST(QualityEvent, JsonReading) {
    struct Case {
        const char* json;
        bool read;
    };
    // Null counts as absent for the optional values, but not for "outcome", which may be left out
    // and may not be null. Unknown keys such as "message" are refused, and so are labels in
    // another letter case.
    const Case cases[] = {
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED"})", true},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","outcome":null})", false},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","provider":null,)"
         R"("appCode":null,"step":null,"command":null,"fields":null})",
         true},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","message":"x"})", false},
        {R"({"component":"ui","operation":"ipc-input","code":"ipc_input_refused"})", false},
        {R"({"component":"UI","operation":"ipc-input","code":"IPC_INPUT_REFUSED"})", false},
        {R"({"operation":"ipc-input","code":"IPC_INPUT_REFUSED"})", false},
        {R"({"component":"ui","operation":"ipc-input"})", false},
        {R"({"component":"ui","operation":7,"code":"IPC_INPUT_REFUSED"})", false},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","provider":"openai"})", false},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","step":5})", false},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","fields":"a"})", false},
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","fields":["a",1]})", false},
        // Reading tests no shape: an over-long step still reads.
        {R"({"component":"ui","operation":"ipc-input","code":"IPC_INPUT_REFUSED","step":"NOT A SLUG"})", true},
        {R"(["component"])", false},
    };
    for (const Case& c : cases) {
        auto json = studio_core::parse_json(c.json);
        // The text itself must parse, so that a refusal below can come only from event_from_json.
        ASSERT_TRUE(json) << c.json;
        EXPECT_EQ(event_from_json(*json).ok(), c.read) << c.json;
    }
    auto defaulted = event_from_json(*studio_core::parse_json(
        R"({"component":"kiv","operation":"store-connect","code":"KIV_API_FAILURE"})"));
    ASSERT_TRUE(defaulted.ok());
    // A missing outcome is filled in as failed, and to_json then writes it out like one that was
    // given.
    EXPECT_EQ(defaulted->outcome, Outcome::failed);
    EXPECT_EQ(to_json(*defaulted)["outcome"], "failed");
}

TEST(QualityEvent, LabelsAreTheWireNames) {
    // These names are part of the wire form, so renaming one changes what is sent. Note the two
    // styles: codes use capitals and underscores, the others small letters and hyphens.
    EXPECT_EQ(label(Component::kiv), "kiv");
    EXPECT_EQ(label(Operation::ui_uncaught), "ui-uncaught");
    EXPECT_EQ(label(Operation::create_working_copy), "create-working-copy");
    EXPECT_EQ(label(Code::hermes_install_failed), "HERMES_INSTALL_FAILED");
    EXPECT_EQ(label(Outcome::unclean_exit), "unclean-exit");
    EXPECT_EQ(label(Provider::google_api), "google-api");
    // Pins both ends of the list, so a command put before the first or after the last has to be
    // reflected here.
    EXPECT_EQ(KNOWN_COMMANDS.front(), "quality_report");
    EXPECT_EQ(KNOWN_COMMANDS.back(), "design_variant_discard");
}

TEST(QualityBuild, VersionAndTargetAreCheckedChannelPassesThrough) {
    struct Case {
        std::string version, target, want_version, want_target;
    };
    // 66 characters, well formed apart from its length.
    const std::string long_version = "1.0.0-" + std::string(60, 'a');
    // Version and target are judged separately: the long version becomes "unknown" while the
    // target beside it is kept. Two numbers, a leading zero or a "v" spoil a version. A target
    // with one part, six parts or a capital letter is refused, while three and four parts pass.
    const Case cases[] = {
        {"1.0.8", "x86_64-unknown-linux-gnu", "1.0.8", "x86_64-unknown-linux-gnu"},
        {"2.3.4-beta.1+build.7", "x86_64-apple-darwin", "2.3.4-beta.1+build.7", "x86_64-apple-darwin"},
        {"1.0", "x86_64", "unknown", "unknown"},
        {"01.0.8", "a-b-c-d-e-f", "unknown", "unknown"},
        {"v1.0.8", "X86_64-unknown-linux-gnu", "unknown", "unknown"},
        {long_version, "aarch64-unknown-linux-gnu", "unknown", "aarch64-unknown-linux-gnu"},
    };
    for (const Case& c : cases) {
        BuildInfo build = BuildInfo::create(c.version, BuildChannel::beta, c.target);
        EXPECT_EQ(build.version, c.want_version) << c.version;
        EXPECT_EQ(build.target, c.want_target) << c.target;
        EXPECT_EQ(build.channel, BuildChannel::beta);
    }
    for (BuildChannel channel : {BuildChannel::local, BuildChannel::beta, BuildChannel::stable}) {
        EXPECT_EQ(BuildInfo::create("1.0.8", channel, "x86_64-unknown-linux-gnu").channel, channel);
    }
    EXPECT_EQ(label(BuildChannel::stable), "stable");
    // Holds the current version as text, so it has to change together with the version of the
    // build.
    EXPECT_EQ(this_build().version, "1.0.8");
    // The processor name comes from build_arch(), so the check is not tied to one architecture,
    // but it does expect a GNU/Linux target.
    EXPECT_EQ(this_build().target, std::string(build_arch()) + "-unknown-linux-gnu");
}
