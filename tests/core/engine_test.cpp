/*
 * Checks how engine::run starts a child process, hands it one JSON request and turns the outcome
 * into a reply or an error text, and how engine::request builds that request for several commands.
 * EngineTest gives each test a new Studio in a temporary folder. Its use method registers a fake
 * engine whose script file is a JSON description of how to behave, and run or error_of then starts
 * it. Tests that call engine::request directly start no process. ShippedEngineTest registers Node
 * with the application's own script instead, and skips when Node or its modules are absent.
 */
#include "studio-core/engine.hpp"

#include "studio-core/attachments.hpp"
#include "studio-core/customization.hpp"
#include "studio-core/design_discovery.hpp"
#include "studio-core/files.hpp"
#include "studio-core/merchant_retrieval.hpp"
#include "studio-core/studio.hpp"

#include "fakes/process_probe.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

namespace engine = studio_core::engine;
namespace files = studio_core::files;
using studio_core::dump_compact;
using studio_core::Json;
using studio_core::Result;
using studio_core::Studio;
using test_support::TempDir;
using test_support::write_file;
namespace fs = std::filesystem;

namespace {

// Registered in the place of the node executable, so it is started with the script path among its
// arguments and can read its behaviour from that file.
fs::path fake_engine() { return test_support::binary_dir() / "tests" / "fake_engine"; }

Json parse(std::string_view text) { return Json::parse(text); }

// A 1x1 PNG header, enough for the content check of an image.
std::string tiny_png() {
    // The length must be given because the text holds zero bytes: without it the string would end
    // at the first one, after 8 bytes instead of 29.
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29);
    return bytes;
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A dead engine must give an error text, not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        auto created = Studio::create(dir / "data");
        ASSERT_TRUE(created.ok()) << created.error();
        // The studio is optional because it comes out of Studio::create, which can fail, and so
        // cannot be built together with the fixture.
        studio.emplace(std::move(*created));
    }

    // A registered project record with an empty theme and studio folder.
    Json add_project(Json extra = Json::object()) {
        // Nothing here saves the record in the studio; tests hand it to run or request by pointer.
        // Members in extra are set last and can replace the defaults, and the folders are made
        // after that, so they follow a replaced root.
        Json record = Json::object();
        record["id"] = files::id();
        record["name"] = "Shop";
        record["root"] = (dir / ("project-" + record["id"].get<std::string>())).string();
        for (auto& [key, value] : extra.items()) record[key] = value;
        fs::create_directories(root_of(record) / "theme");
        fs::create_directories(root_of(record) / ".kiv-studio");
        return record;
    }

    static fs::path root_of(const Json& record) { return record["root"].get<std::string>(); }

    // Registers the fake engine with a script that tells it how to behave.
    void use(const Json& behaviour, std::string_view script_name = "engine.mjs") {
        // A second call with the same name overwrites the script, which lets a test loop over many
        // behaviours with one studio. The file extension matters too: a .ts script is started with
        // an additional flag.
        fs::path script = dir / "scripts" / script_name;
        write_file(script, dump_compact(behaviour));
        studio->set_runtime(fake_engine(), script);
    }

    Result<Json> run(std::string_view command, const Json* project, const Json& input,
                     std::chrono::milliseconds deadline = engine::DEADLINE) {
        return engine::run(*studio, command, project, input, deadline);
    }

    // An unexpected success is returned as text with a "(reply)" mark, so that a failed comparison
    // prints what the engine answered.
    std::string error_of(const Json& behaviour, const Json& input = Json::object()) {
        use(behaviour);
        Result<Json> result = run("check", nullptr, input);
        return result.ok() ? "(reply) " + dump_compact(*result) : result.error();
    }

    // Reads the table of engine process ids under its lock, because one test polls it while
    // another thread is inside run.
    bool engine_running() { return !studio->inner().engine_pids.lock()->empty(); }

    // Must stay above studio: members are destroyed in reverse order, so the folder outlives the
    // studio that keeps its data there.
    TempDir dir;
    std::optional<Studio> studio;
};

// The constant carries the message up to the code, so only the code and the closing bracket are
// added here.
std::string unexpected(std::string_view code) {
    return std::string(engine::UNEXPECTED_RESPONSE) + std::string(code) + "]";
}

}  // namespace

TEST_F(EngineTest, RefusesBeforeTheRuntimeIsRegistered) {
    Result<Json> result = run("check", nullptr, Json::object());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), engine::NOT_CONFIGURED);
}

TEST_F(EngineTest, RefusesMissingResources) {
    fs::path script = dir / "engine.mjs";
    write_file(script, "{}");
    // This path exists and has a script's extension but is a folder, so testing for existence
    // alone would let it through.
    fs::create_directories(dir / "folder.mjs");
    struct Case {
        fs::path node, script;
    } cases[] = {{dir / "no-node", script}, {fake_engine(), dir / "no-engine.mjs"}, {fake_engine(), dir / "folder.mjs"}};
    // Each case has exactly one bad path, in turn a missing node, a missing script and a folder as
    // the script, and all three must give the same error.
    for (const Case& c : cases) {
        studio->set_runtime(c.node, c.script);
        Result<Json> result = run("check", nullptr, Json::object());
        ASSERT_FALSE(result.ok()) << c.script;
        EXPECT_EQ(result.error(), engine::RESOURCES_MISSING) << c.script;
    }
}

TEST_F(EngineTest, StartsTheScriptWithOnlyPathAndTmpdirAndOneRequestLine) {
    struct Case {
        std::string script;
        bool strip_types;
    } cases[] = {{"engine.mjs", false}, {"engine.ts", true}};
    for (const Case& c : cases) {
        use(parse(R"({"echo": true})"), c.script);
        Json input = parse(R"({"query": "hero", "unlisted": 1})");
        Result<Json> reply = run("knowledge", nullptr, input);
        ASSERT_TRUE(reply.ok()) << reply.error();

        std::string script = (dir / "scripts" / c.script).string();
        // A TypeScript file needs the flag that makes Node strip types, and it must stand before
        // the script path, or Node would pass it on to the script.
        Json argv = c.strip_types ? Json::array({"--experimental-strip-types", script}) : Json::array({script});
        EXPECT_EQ((*reply)["argv"], argv);
        // The whole environment is compared, so a variable inherited from the test process would
        // fail the test. PATH starts with the folder of the registered executable.
        Json env = Json::array({"PATH=" + fake_engine().parent_path().string() + ":/usr/bin:/bin",
                                "TMPDIR=" + fs::temp_directory_path().string()});
        EXPECT_EQ((*reply)["env"], env);
        // The member named unlisted is gone: the request holds only what the knowledge command
        // takes.
        EXPECT_EQ(dump_compact((*reply)["request"]), R"({"command":"knowledge","query":"hero"})");
        EXPECT_EQ((*reply)["lineFeedEnds"], true);
    }
    // The process id must leave the table after a normal end too, not only after a timeout or
    // shutdown.
    EXPECT_FALSE(engine_running());
}

TEST_F(EngineTest, NamesEachKindOfUnreadableReply) {
    // White space alone counts as empty, and a failing exit status turns EMPTY into EMPTY_EXIT.
    // JSON that stops too early is TRUNCATED, while text that can never become valid, such as an
    // object with one closing brace too many, is MALFORMED. Known marks on stderr win over both:
    // the case with "{" on stdout would be TRUNCATED, but ENOENT makes it FILE, even without a
    // failing exit status.
    struct Case {
        const char* behaviour;
        std::string expected;
    } cases[] = {
        {R"({})", unexpected("EMPTY")},
        {R"({"stdout": " \n"})", unexpected("EMPTY")},
        {R"({"exit": 1})", unexpected("EMPTY_EXIT")},
        {R"({"stdout": "{\"passed\": [true, "})", unexpected("TRUNCATED")},
        {R"({"stdout": "{\"passed\": \"yes"})", unexpected("TRUNCATED")},
        {R"({"stdout": "passed: yes"})", unexpected("MALFORMED")},
        {R"({"stdout": "{\"a\": 1}}"})", unexpected("MALFORMED")},
        {R"({"stderr": "Error: Cannot find module 'nunjucks'", "stdout": "node:internal", "exit": 1})",
         unexpected("MODULE")},
        {R"({"stderr": "Error: EACCES: permission denied", "exit": 1})", unexpected("ACCESS")},
        {R"({"stderr": "Error: ENOENT: no such file", "stdout": "{"})", unexpected("FILE")},
        {R"({"stderr": "TypeError [ERR_INVALID_ARG_TYPE]", "exit": 1})", unexpected("ARGUMENT")},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(parse(c.behaviour)), c.expected) << c.behaviour;
}

TEST_F(EngineTest, ClassifiesDiagnosticsFirstMatchFirst) {
    // The first three texts carry marks of two kinds, and the expected kind is the earlier one in
    // the order MODULE, ACCESS, FILE, ARGUMENT. A text with no known mark gives no kind at all, so
    // the caller has to fall back on the output itself.
    struct Case {
        std::string text;
        std::optional<std::string_view> expected;
    } cases[] = {
        {"code: 'MODULE_NOT_FOUND' EACCES", "MODULE"},
        {"EPERM ENOENT", "ACCESS"},
        {"ENOENT ERR_INVALID_URL", "FILE"},
        {"ERR_INVALID_URL", "ARGUMENT"},
        {"Warning: something else", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(engine::classify_diagnostics(c.text), c.expected) << c.text;
}

TEST_F(EngineTest, ReportsTheEnginesOwnErrors) {
    // An error object wins over the exit status, so its message is shown with status 0 and with
    // status 1. Its code is added in brackets in three cases but left out for UNSUPPORTED_COMMAND,
    // and a missing message gets a general text. An error that is null or plain text gives
    // ENGINE_FAILED. A reply without an error is still refused when the status is 2.
    struct Case {
        const char* reply;
        int exit;
        std::string expected;
    } cases[] = {
        {R"({"error": {"message": "Too many theme files", "code": "THEME_FILE_LIMIT"}})", 0,
         "Too many theme files [THEME_FILE_LIMIT]"},
        {R"({"error": {"message": "Theme root is not a folder", "code": "INVALID_THEME_ROOT"}})", 1,
         "Theme root is not a folder [INVALID_THEME_ROOT]"},
        {R"({"error": {"message": "Not here", "code": "UNSUPPORTED_COMMAND"}})", 0, "Not here"},
        {R"({"error": {"code": "INPUT_TOO_LARGE"}})", 0, "Local engine failed [INPUT_TOO_LARGE]"},
        {R"({"error": null})", 0, std::string(engine::ENGINE_FAILED)},
        {R"({"error": "flat text"})", 0, std::string(engine::ENGINE_FAILED)},
        {R"({"passed": true})", 2, std::string(engine::EXITED_UNSUCCESSFULLY)},
    };
    for (const Case& c : cases) {
        // The reply is itself JSON text inside a JSON member, so it is set through the library,
        // which does the escaping.
        Json behaviour = Json::object();
        behaviour["stdout"] = c.reply;
        behaviour["exit"] = c.exit;
        EXPECT_EQ(error_of(behaviour), c.expected) << c.reply;
    }
}

TEST_F(EngineTest, HandsBackAnyOtherReplyUnchanged) {
    use(parse(R"({"stdout": "{\"passed\": false, \"issues\": [{\"id\": \"JSON-01\"}], \"error_count\": 1}"})"));
    // A reply with passed set to false is a finished report, not a failure of the engine, so run
    // must return it as a success.
    Result<Json> reply = run("check", nullptr, Json::object());
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(dump_compact(*reply), R"({"passed":false,"issues":[{"id":"JSON-01"}],"error_count":1})");
}

TEST_F(EngineTest, AcceptsAReplyOfExactlyTheLimitAndRefusesOneByteMore) {
    Json behaviour = Json::object();
    behaviour["replyBytes"] = engine::MAX_REPLY_BYTES;
    use(behaviour);
    Result<Json> reply = run("check", nullptr, Json::object());
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The reply is one JSON string, and its two quotes count towards the limit, so the parsed text
    // is 2 bytes shorter.
    EXPECT_EQ(reply->get_ref<const std::string&>().size(), engine::MAX_REPLY_BYTES - 2);

    behaviour["replyBytes"] = engine::MAX_REPLY_BYTES + 1;
    EXPECT_EQ(error_of(behaviour), engine::RESPONSE_TOO_LARGE);
}

TEST_F(EngineTest, TimeOutEndsTheWholeProcessTree) {
    Json behaviour = Json::object();
    behaviour["pidFile"] = (dir / "engine.pid").string();
    // Makes the engine start a process of its own and record its id, so the test can see that the
    // kill reaches further than the direct child.
    behaviour["grandchild"] = (dir / "grandchild.pid").string();
    behaviour["sleepMs"] = 600000;
    use(behaviour);
    // The deadline must be far shorter than the sleep of ten minutes, yet long enough for both
    // processes to write their id files, or the check for empty text below fails.
    Result<Json> result = run("check", nullptr, Json::object(), std::chrono::milliseconds(1500));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), engine::TIMED_OUT);
    EXPECT_FALSE(engine_running());
    for (const char* name : {"engine.pid", "grandchild.pid"}) {
        std::string text = test_support::read_file(dir / name);
        // Stops here on a missing id, since std::stol throws on empty text.
        ASSERT_FALSE(text.empty()) << name;
        EXPECT_TRUE(fakes::ended(static_cast<pid_t>(std::stol(text)))) << name;
    }
}

TEST_F(EngineTest, EngineThatNeverReadsCannotStallTheRequestWrite) {
    use(parse(R"({"read": false, "sleepMs": 600000})"));
    Json input = Json::object();
    input["query"] = std::string(4 * 1024 * 1024, 'q');  // far more than a pipe holds
    // The deadline has to cover the write as well as the wait for a reply. The pipe fills up and
    // the engine never empties it, so a plain blocking write would never return.
    Result<Json> result = run("knowledge", nullptr, input, std::chrono::milliseconds(500));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), engine::TIMED_OUT);
    EXPECT_FALSE(engine_running());
}

TEST_F(EngineTest, EngineGoneBeforeReadingGivesTheFileFailureMessage) {
    use(parse(R"({"read": false})"));
    Json input = Json::object();
    // The request must be larger than the pipe can hold. A small one could be written in full
    // before the engine ends, and the write would then not fail.
    input["query"] = std::string(4 * 1024 * 1024, 'q');
    Result<Json> result = run("knowledge", nullptr, input);
    ASSERT_FALSE(result.ok());
    // The broken pipe shows up as a write error only because SetUp ignores SIGPIPE; otherwise the
    // signal would end the test process.
    EXPECT_EQ(result.error(), files::FILE_FAILURE);
    EXPECT_FALSE(engine_running());
}

TEST_F(EngineTest, RunningEngineIsRegisteredAndShutdownEndsIt) {
    use(parse(R"({"sleepMs": 600000})"));
    std::optional<Result<Json>> outcome;
    // The call to run blocks until the engine ends, so it needs its own thread. The main thread
    // reads outcome only after the join, so it needs no lock.
    std::thread runner([&] { outcome.emplace(run("check", nullptr, Json::object())); });
    while (!engine_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Called only once the loop above has seen a registered process; an earlier shutdown could
    // find no engine to end.
    studio->shutdown();
    runner.join();
    ASSERT_TRUE(outcome && !outcome->ok());
    // The ended engine had written nothing and did not exit successfully, which gives the same
    // code as an empty reply with a failing status.
    EXPECT_EQ(outcome->error(), unexpected("EMPTY_EXIT"));
    EXPECT_FALSE(engine_running());
}

TEST_F(EngineTest, HarnessRefusalsComeBeforeAnyProcessStarts) {
    Json behaviour = Json::object();
    // The engine would create this file on starting, so its absence at the end proves that no case
    // got as far as a process.
    behaviour["pidFile"] = (dir / "started.pid").string();
    use(behaviour);
    Json project = add_project();
    struct Case {
        const char* input;
        std::string expected;
    } cases[] = {
        {R"({"designMode": "page", "designPage": "home", "designVisualReview": true})",
         std::string(engine::VISUAL_REVIEW_READ_ONLY)},
        {R"({"designMode": "page", "designPage": "home", "designVisualReview": true, "responseMode": "chat"})",
         std::string(engine::VISUAL_REVIEW_READ_ONLY)},
        {R"({"designMode": "discover", "responseMode": "answer"})", std::string(engine::ANSWER_NOT_DISCOVERY)},
        {R"({"designMode": "page", "designPage": "checkout"})",
         std::string(studio_core::design_discovery::CHOOSE_PAGE)},
        {R"({"merchantRetrievalContext": null})",
         std::string(studio_core::merchant_retrieval::INVALID_CONTEXT)},
    };
    // The first two cases differ only in responseMode: a visual review is refused both when the
    // mode is missing and when it is chat. A retrieval context that is present but null is refused
    // as invalid rather than treated as absent.
    for (const Case& c : cases) {
        // Each input is tried without and with a project, because these refusals must not depend
        // on one.
        for (const Json* record : std::initializer_list<const Json*>{nullptr, &project}) {
            Result<Json> result = run("harness", record, parse(c.input));
            ASSERT_FALSE(result.ok()) << c.input;
            EXPECT_EQ(result.error(), c.expected) << c.input;
        }
    }
    EXPECT_FALSE(fs::exists(dir / "started.pid"));
}

// ---- Requests ------------------------------------------------------------------------------

TEST_F(EngineTest, RequestCarriesOnlyTheMembersOfItsCommand) {
    Json project = add_project();
    std::string id = project["id"];
    std::string theme = (root_of(project) / "theme").string();
    // Members of the wrong type are dropped without an error: a language of 7, a report that is
    // plain text, edits that are no array. The project record wins over the input, so neither the
    // projectId "x" nor the themeRoot "/elsewhere" reaches the request. The cartFixture command
    // nests the whole input under its own name, while themeSketch takes only options and sends
    // null for what it lacks.
    struct Case {
        const char* command;
        bool with_project;
        const char* input;
        std::string expected;
    } cases[] = {
        {"check", true, R"({"projectId": "x", "language": "ar", "query": 5, "edits": []})",
         R"({"command":"check","projectId":")" + id + R"(","themeRoot":")" + theme + R"(","language":"ar"})"},
        {"knowledge", false, R"({"query": "cart", "language": 7})", R"({"command":"knowledge","query":"cart"})"},
        {"validate", false, R"({"report": {"html": "<p>"}, "language": "en"})",
         R"({"command":"validate","language":"en","report":{"html":"<p>"}})"},
        {"validate", false, R"({"report": "<p>"})", R"({"command":"validate"})"},
        {"cartFixture", false, R"({"templates": {}, "language": "ar", "state": "item"})",
         R"({"command":"cartFixture","cartFixture":{"templates":{},"language":"ar","state":"item"}})"},
        {"themeSketch", false, R"({"language": "en"})",
         R"({"command":"themeSketch","themeRoot":null,"themeSketch":null})"},
        {"themeSketch", true, R"({"themeRoot": "/elsewhere", "options": {"language": "en"}})",
         R"({"command":"themeSketch","themeRoot":")" + theme + R"(","themeSketch":{"language":"en"},"projectId":")" +
             id + R"("})"},
        {"review", false, R"({"edits": [{"path": "a.json", "content": "{}"}]})",
         R"({"command":"review","edits":[{"path":"a.json","content":"{}"}]})"},
        {"review", true, R"({"edits": {"path": "a.json"}})",
         R"({"command":"review","projectId":")" + id + R"(","themeRoot":")" + theme + R"("})"},
        {"build", true, R"({})", R"({"command":"build","projectId":")" + id + R"(","themeRoot":")" + theme + R"("})"},
    };
    for (const Case& c : cases) {
        Result<Json> request = engine::request(*studio, c.command, c.with_project ? &project : nullptr, parse(c.input));
        ASSERT_TRUE(request.ok()) << c.command << ": " << request.error();
        // Compares the text rather than the values, so the order of the members is fixed as well.
        EXPECT_EQ(dump_compact(*request), c.expected) << c.command << " " << c.input;
    }
}

TEST_F(EngineTest, HarnessRequestGathersTheProjectsContext) {
    Json project = add_project(parse(R"({"workMode": "orvela", "orvelaOverlay": true})"));
    fs::path root = root_of(project);
    write_file(root / "theme/templates/home.jinja", "{% template_components %}");
    Json baseline = parse(R"({"version": 1, "mode": "orvela", "immutable": {}, "settings": [], "source": null})");
    // The stored hash must match the template written above; the end of this test changes the file
    // and expects a refusal.
    baseline["immutable"]["templates/home.jinja"] = files::hash("{% template_components %}");
    write_file(root / ".kiv-studio/customization-baseline.json", dump_compact(baseline));
    // The file is empty: that it exists is enough to make cssBuildFailed true in the request.
    write_file(root / ".kiv-studio/css-build-failed", "");
    std::string png = tiny_png();
    std::string sha = files::hash(png);
    // The picture is stored under the hash of its own content, and the entry below repeats that
    // hash and the size, so all three must come from the same bytes.
    write_file(root / "theme/assets/design-intake" / (sha + ".png"), png);
    Json assets = parse(R"({"version": 1, "assets": [], "choices": {"logo": "use-default", "font": "use-default"}})");
    Json entry = Json::object();
    entry["role"] = "product-images";
    entry["path"] = "assets/design-intake/" + sha + ".png";
    entry["sha256"] = sha;
    entry["name"] = "Mug";
    entry["bytes"] = png.size();
    entry["source"] = "gpt-generation";
    assets["assets"].push_back(entry);
    write_file(root / ".kiv-studio/brand-assets.json", dump_compact(assets));

    Json input = parse(R"({
        "query": "new hero", "language": "ar", "designMode": "page", "designPage": "home",
        "designWith": ["foundation"], "designReferenceIds": ["ref-1"], "repairContext": false,
        "merchantRetrievalContext": {"version": 1, "originalRequest": "  A calm store  "}})");
    Result<Json> request = engine::request(*studio, "harness", &project, input);
    ASSERT_TRUE(request.ok()) << request.error();
    // Some input does not pass through unchanged. The role product-images arrives as
    // reference-images, the choice for the logo is left out while the one for the font stays, the
    // original request loses its outer spaces, and a repairContext of false does not appear.
    std::string expected =
        R"({"command":"harness","projectId":")" + project["id"].get<std::string>() + R"(","themeRoot":")" +
        (root / "theme").string() + R"(","language":"ar","query":"new hero",)" +
        R"("customization":{"mode":"orvela","sourceAuthoring":null,"beforeSettings":[],"allowedImageUrls":[],)" +
        R"("productIds":null,"categoryIds":null,"products":[]},)" +
        R"("designAssetContext":{"version":1,"evidence":[{"role":"reference-images","path":"assets/design-intake/)" +
        sha + R"(.png","sha256":")" + sha +
        R"(","source":"gpt-generation"}],"decisions":[{"role":"font","choice":"use-default"}],"brandGuides":[]},)" +
        R"("merchantRetrievalContext":{"version":1,"originalRequest":"A calm store"},"cssBuildFailed":true,)" +
        R"("designMode":"page","designPage":"home","designWith":["foundation"],"designReferenceIds":["ref-1"]})";
    EXPECT_EQ(dump_compact(*request), expected);

    // An answer turn is told so and gets no brand material; a visual review may then run.
    Json answer = parse(R"({"designMode": "page", "designPage": "home", "designVisualReview": true,
                            "responseMode": "answer"})");
    request = engine::request(*studio, "harness", &project, answer);
    ASSERT_TRUE(request.ok()) << request.error();
    EXPECT_FALSE(request->contains("designAssetContext"));
    EXPECT_EQ((*request)["designVisualReview"], true);
    EXPECT_EQ((*request)["responseMode"], "answer");

    // A fixed template that changed stops every request that carries the context.
    write_file(root / "theme/templates/home.jinja", "changed");
    for (const char* command : {"harness", "review", "customization"}) {
        request = engine::request(*studio, command, &project, Json::object());
        ASSERT_FALSE(request.ok()) << command;
        EXPECT_EQ(request.error(), studio_core::customization::TEMPLATE_CHANGED) << command;
    }
    // The check command does not carry the customization context, so the changed template does not
    // stop it.
    EXPECT_TRUE(engine::request(*studio, "check", &project, Json::object()).ok());
}

TEST_F(EngineTest, ReviewRequestNamesTheAttachedPicturesTheEditsNeed) {
    Json project = add_project();
    fs::path root = root_of(project);
    std::string png = tiny_png();
    std::string sha = files::hash(png);
    // The file name has nothing to do with the hash, so the attachment can only be matched through
    // its content.
    write_file(root / ".kiv-studio/attachments/9f1c.png", png);
    // The added text gives this picture a different hash, which keeps it apart from the attached
    // one.
    std::string placed = tiny_png() + "placed";
    std::string placed_sha = files::hash(placed);
    write_file(root / "theme/assets/design-intake" / (placed_sha + ".png"), placed);
    // Of the four edits only the first leads to a pending picture. The second names a hash that no
    // file has and is passed over without an error, the third removes its file so its content does
    // not count, and the fourth names a picture that is already in the theme.
    Json edits = Json::array();
    edits.push_back({{"path", "sections/hero.jinja"},
                     {"content", "<img src=\"{{ 'design-intake/" + sha + ".png' | asset_url }}\">"}});
    edits.push_back({{"path", "sections/old.jinja"}, {"content", "design-intake/" + std::string(64, 'a') + ".png"}});
    edits.push_back({{"path", "sections/gone.jinja"}, {"remove", true}, {"content", "design-intake/" + sha + ".png"}});
    edits.push_back({{"path", "sections/kept.jinja"}, {"content", "design-intake/" + placed_sha + ".png"}});
    Json input = Json::object();
    input["edits"] = edits;
    Result<Json> request = engine::request(*studio, "review", &project, input);
    ASSERT_TRUE(request.ok()) << request.error();
    Json pending = Json::array();
    pending.push_back({{"path", "assets/design-intake/" + sha + ".png"}, {"sha256", sha}, {"bytes", png.size()}});
    EXPECT_EQ((*request)["pendingAssets"], pending);

    // A placed picture whose bytes changed stops the review.
    write_file(root / "theme/assets/design-intake" / (placed_sha + ".png"), "other bytes");
    request = engine::request(*studio, "review", &project, input);
    ASSERT_FALSE(request.ok());
    // The file is still named after the old hash, but its content no longer gives that hash, so
    // the picture the edit asks for is not the one in the theme.
    EXPECT_EQ(request.error(), studio_core::attachments::ATTACHMENT_CHANGED);
}

// ---- The engine script shipped with the application ----------------------------------------

namespace {

// Takes the first match in PATH order, as a shell does, and returns nothing when PATH is unset or
// no folder has an executable node.
std::optional<fs::path> node_on_path() {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        fs::path candidate = fs::path(folder) / "node";
        // An empty entry is skipped, because joining it with the name would give a relative path
        // and look in the current folder.
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

class ShippedEngineTest : public EngineTest {
protected:
    // The base set-up must come first, since it creates the studio that set_runtime is called on.
    // A skip returns from here at once and keeps the test body from running.
    void SetUp() override {
        EngineTest::SetUp();
        std::optional<fs::path> node = node_on_path();
        fs::path script = test_support::source_dir() / "resources" / "engine.mjs";
        if (!node) GTEST_SKIP() << "node is not installed";
        if (!fs::exists(test_support::source_dir() / "resources" / "node_modules")) {
            GTEST_SKIP() << "run npm ci in resources/ first";
        }
        studio->set_runtime(*node, script);
    }

    // Turns each issue into its file and id, such as "sections/hero.jinja JINJA-01", and keeps the
    // engine's order, so comparisons depend on that order as well.
    static std::vector<std::string> ids_by_file(const Json& issues) {
        std::vector<std::string> found;
        for (const Json& issue : issues) found.push_back(issue["file"].get<std::string>() + " " + issue["id"].get<std::string>());
        return found;
    }
};

TEST_F(ShippedEngineTest, CheckReportsInvalidJsonAndTemplateSyntax) {
    Json project = add_project();
    fs::path theme = root_of(project) / "theme";
    write_file(theme / "layout.jinja", "<html><head>{% tarvos_head %}</head><body>{% tarvos_body %}"
                                       "{% block content %}{% endblock %}</body></html>");
    write_file(theme / "templates/home.jinja",
               "{% extends \"layout.jinja\" %}{% block content %}{% template_components %}"
               "{% with settings=page_settings if page_settings is defined else settings %}"
               "{{ settings.heading | default('', true) }}{% endwith %}{% endblock %}");
    write_file(theme / "templates/home.json", R"({"components": {"ar": [], "en": []}})");
    // The first of two planted faults: the loop is never closed. The second is in the schema
    // below, where the settings array is left open.
    write_file(theme / "sections/hero.jinja", "{% for item in settings.items %}<p>{{ item.title }}</p>");
    write_file(theme / "sections/hero.schema.json", R"({"name": {"ar": "بطل", "en": "Hero"}, "settings": [})");
    write_file(theme / "assets/styles.css", "body { color: red; }");

    Result<Json> reply = run("check", &project, Json::object());
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ((*reply)["passed"], false);
    EXPECT_EQ(ids_by_file((*reply)["issues"]),
              (std::vector<std::string>{"sections/hero.jinja JINJA-01", "sections/hero.schema.json JSON-01"}));
    for (const Json& issue : (*reply)["issues"]) {
        EXPECT_EQ(issue["severity"], "error");
        // The line must be a number for both kinds of fault, the template error and the JSON
        // error.
        EXPECT_TRUE(issue["line"].is_number_unsigned()) << issue.dump();
        EXPECT_FALSE(issue["message"].get<std::string>().empty());
        EXPECT_FALSE(issue["messageEn"].get<std::string>().empty());
    }

    // Only the two faulty files are written again, so a pass now also shows that the rest of the
    // theme caused no issue before.
    write_file(theme / "sections/hero.jinja", "{% for item in settings.items %}<p>{{ item.title }}</p>{% endfor %}");
    write_file(theme / "sections/hero.schema.json", R"({"name": {"ar": "بطل", "en": "Hero"}, "settings": []})");
    reply = run("check", &project, Json::object());
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ((*reply)["passed"], true);
    EXPECT_EQ((*reply)["issues"], Json::array());
}

TEST_F(ShippedEngineTest, ReviewComparesTheEditsWithTheTheme) {
    Json project = add_project();
    fs::path theme = root_of(project) / "theme";
    write_file(theme / "templates/page.json", "{ broken");
    write_file(theme / "sections/a.jinja", "{{ ok }}");
    // Each edit shows one outcome. The broken page.json in the theme becomes valid, so its issue
    // is resolved; a.jinja was valid and gets an unclosed block, so its issue is introduced; the
    // script is of a kind the review does not check.
    Json input = parse(R"({"edits": [
        {"path": "templates/page.json", "content": "{\"components\": {}}"},
        {"path": "sections/a.jinja", "content": "{% if x %}never closed"},
        {"path": "assets/app.js", "content": "let x = 1;"}]})");
    Result<Json> reply = run("review", &project, input);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ((*reply)["passed"], false);
    EXPECT_EQ((*reply)["unverified"], false);
    EXPECT_EQ(ids_by_file((*reply)["introduced"]), (std::vector<std::string>{"sections/a.jinja JINJA-01"}));
    EXPECT_EQ(ids_by_file((*reply)["resolved"]), (std::vector<std::string>{"templates/page.json JSON-01"}));
    // A file that was not checked is listed here, but it does not make the whole review
    // unverified.
    EXPECT_EQ((*reply)["uncheckedFiles"], Json::array({"assets/app.js"}));
}

TEST_F(ShippedEngineTest, RefusesWhatItCannotCompute) {
    Json project = add_project();
    // An empty ends_with means that the message must carry no bracketed code at all; otherwise the
    // error has to end with the given text.
    struct Case {
        const char* command;
        bool with_project;
        std::string ends_with;
    } cases[] = {
        {"build", true, ""},
        {"knowledge", false, ""},
        {"nonsense", false, " [INVALID_REQUEST]"},
    };
    for (const Case& c : cases) {
        Result<Json> result = run(c.command, c.with_project ? &project : nullptr, Json::object());
        ASSERT_FALSE(result.ok()) << c.command;
        EXPECT_FALSE(result.error().empty());
        if (!c.ends_with.empty()) {
            EXPECT_TRUE(result.error().ends_with(c.ends_with)) << result.error();
        } else {
            EXPECT_EQ(result.error().find('['), std::string::npos) << result.error();
        }
    }
}

TEST_F(ShippedEngineTest, CustomizationAcceptsValueChangesAndRefusesStructureChanges) {
    Json project = add_project(parse(R"({"workMode": "campaign"})"));
    fs::path root = root_of(project);
    std::string section = "{{ settings.title }}";
    write_file(root / "theme/sections/hero.jinja", section);
    write_file(root / "theme/assets/kiv-studio-custom.css", ".hero { color: var(--accent, red); }");
    write_file(root / "theme/assets/kiv-studio-custom.js", "root.querySelector('.hero').dataset.ready = '1';");
    Json before = parse(R"({"components": {"ar": [{"type": "hero", "id": "h1", "title": "old"}]}})");
    Json baseline = Json::object();
    baseline["version"] = 1;
    baseline["mode"] = "campaign";
    // The section file is held to its hash, while the landing page below is stored with its full
    // content, so that new settings can be compared with the old ones.
    baseline["immutable"] = {{"sections/hero.jinja", files::hash(section)}};
    baseline["settings"] = Json::array({{{"path", "templates/landing.json"}, {"content", before}}});
    baseline["source"] = nullptr;
    write_file(root / ".kiv-studio/customization-baseline.json", dump_compact(baseline));

    // A new title and an added subtitle only change values and are allowed. Turning the component
    // h1 from hero into banner changes the structure and is refused. The third case has settings
    // of the allowed kind, so its refusal comes from the script, which does not parse.
    struct Case {
        const char* settings;
        const char* script;
        bool allowed;
    } cases[] = {
        {R"({"components": {"ar": [{"type": "hero", "id": "h1", "title": "new", "subtitle": "added"}]}})",
         "root.hidden = false;", true},
        {R"({"components": {"ar": [{"type": "banner", "id": "h1", "title": "new"}]}})", "root.hidden = false;", false},
        {R"({"components": {"ar": [{"type": "hero", "id": "h1", "title": "new"}]}})", "root.hidden = (;", false},
    };
    for (const Case& c : cases) {
        write_file(root / "theme/templates/landing.json", c.settings);
        write_file(root / "theme/assets/kiv-studio-custom.js", c.script);
        Result<Json> reply = run("customization", &project, Json::object());
        // A refused customization is still a successful reply; the verdict is in allowed, not in
        // an error.
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ((*reply)["allowed"], c.allowed) << c.settings << " " << c.script << " " << reply->dump();
        // The reply returns the settings now on disk in each case, whether they are allowed or
        // not.
        EXPECT_EQ((*reply)["settings"][0]["content"], parse(c.settings));
        EXPECT_EQ((*reply)["settingsHash"].get<std::string>().size(), 64u);
    }
}
