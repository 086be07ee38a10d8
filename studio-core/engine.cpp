/*
 * Runs one engine command as a child process and turns its output into a JSON reply or an error.
 * Studio::engine calls run with the standard deadline; run builds the request, starts the child,
 * reads both output pipes on detached threads while it writes the request, then waits for the exit
 * and the readers. reply_of finally weighs the output, the exit status and the diagnostic code.
 * The threads share only a Capture with the run, and a Run object makes sure that an early return
 * kills and reaps the child.
 */
#include "studio-core/engine.hpp"

#include "studio-core/attachments.hpp"
#include "studio-core/customization.hpp"
#include "studio-core/design_discovery.hpp"
#include "studio-core/files.hpp"
#include "studio-core/merchant_retrieval.hpp"
#include "studio-core/process.hpp"
#include "studio-core/studio.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace studio_core {

namespace engine {

namespace {

using Clock = std::chrono::steady_clock;

Error refuse(std::string_view text) { return fail(std::string(text)); }

bool text_is(const Json& object, std::string_view name, std::string_view text) {
    const Json* value = member(object, name);
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// stat follows links, so a link to a regular file is accepted.
bool regular_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What one reader thread hands over. The thread owns its pipe end and may outlive the run
// (after a time-out it is left to finish on its own), so the state is shared.
struct Capture {
    std::mutex mutex;  // guards everything below
    std::condition_variable finished_cv;
    bool finished = false;
    bool crashed = false;     // the thread ended abnormally
    bool read_error = false;  // reading the pipe failed
    std::string bytes;
};

// Reads the pipe to its end or until `stop_after` bytes are held; keeps at most `keep` bytes.
void read_pipe(int fd, std::size_t keep, std::size_t stop_after, const std::shared_ptr<Capture>& capture) {
    // The bytes are gathered in a local string and handed over once at the end, so the mutex is
    // never held during a blocking read.
    std::string bytes;
    bool error = false;
    bool crashed = false;
    // An exception that left a detached thread would end the whole process, so it is turned into a
    // flag.
    try {
        std::array<char, 65536> chunk{};
        while (bytes.size() < stop_after) {
            ssize_t n = ::read(fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = true;
                break;
            }
            if (n == 0) break;
            // Once `keep` bytes are held, the room is 0 and further input is read but dropped.
            // With keep 10, 8 bytes held and 5 read, 2 are appended. This lets a reader with a
            // huge `stop_after` go on draining the pipe, so the child does not block on a full
            // one.
            std::size_t room = keep > bytes.size() ? keep - bytes.size() : 0;
            bytes.append(chunk.data(), std::min(room, static_cast<std::size_t>(n)));
        }
    } catch (...) {
        crashed = true;
    }
    ::close(fd);
    std::lock_guard lock(capture->mutex);
    capture->bytes = std::move(bytes);
    capture->read_error = error;
    capture->crashed = crashed;
    capture->finished = true;
    capture->finished_cv.notify_all();
}

// Starts a detached reader; false when no thread could be started (the pipe is then closed).
bool start_reader(int fd, std::size_t keep, std::size_t stop_after, const std::shared_ptr<Capture>& capture) {
    try {
        // The thread gets its own copy of the shared pointer, so the Capture stays alive even if
        // the run has already returned. From here on read_pipe closes the descriptor.
        std::thread(read_pipe, fd, keep, stop_after, capture).detach();
        return true;
    } catch (...) {
        ::close(fd);
        return false;
    }
}

bool wait_finished(Capture& capture, Clock::time_point deadline) {
    std::unique_lock lock(capture.mutex);
    // The predicate covers a reader that finished before the wait began as well as spurious
    // wake-ups. False means the deadline passed first.
    return capture.finished_cv.wait_until(lock, deadline, [&] { return capture.finished; });
}

// Whether the text stops in the middle of a JSON value (as opposed to holding a wrong one).
bool ends_inside_value(std::string_view text) {
    try {
        Json parsed = Json::parse(text.begin(), text.end());
        return parsed.is_discarded();
    } catch (const nlohmann::json::parse_error& error) {
        // The error position counts from 1, and the end of input is size + 1. `{"a":1` has 6 bytes
        // and fails at 7, so it was cut off; `{"a":x}` has 7 bytes and fails at 6, so it is wrong
        // rather than short.
        return error.byte > text.size();
    } catch (...) {
        return false;
    }
}

bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

// One engine process: registered as running from its start until it is reaped, so shutdown
// and the release guard see it; ended only while it is still our unreaped child.
class Run {
public:
    Run(Studio& studio, std::shared_ptr<process::Child> child) : studio_(studio), child_(std::move(child)) {
        studio_.inner().engine_pids.lock()->emplace(child_->pid(), child_);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    ~Run() {
        // Covers each return between the start of the child and finish, such as a time-out or a
        // pipe that is unavailable.
        if (!reaped_) abandon();
    }

    process::Child& child() { return *child_; }

    // Ends the whole process tree and reaps it.
    void abandon() {
        child_->kill_tree();
        finish();
    }

    // Takes the id out of the running set, then reaps; the wait status.
    int finish() {
        // Must come before the reap: afterwards the system may give the same process id to another
        // process, and the table would then point at a stranger.
        unregister();
        reaped_ = true;
        return child_->reap();
    }

private:
    void unregister() {
        auto running = studio_.inner().engine_pids.lock();
        auto it = running->find(child_->pid());
        // The pointer is compared as well as the id, so an entry that belongs to another child is
        // not erased.
        if (it != running->end() && it->second == child_) running->erase(it);
    }

    Studio& studio_;
    std::shared_ptr<process::Child> child_;
    bool reaped_ = false;
};

Result<std::string> search_path(const fs::path& node) {
    std::string folder = node.parent_path().string();
    // A colon separates PATH entries, so a folder with one in its name would be split in two. For
    // "/opt/node/bin/node" the result is "/opt/node/bin:/usr/bin:/bin".
    if (folder.find(':') != std::string::npos) return files::err();
    std::string path = folder.empty() ? "" : folder + ":";
    return path + "/usr/bin:/bin";
}

Result<Json> reply_of(const std::string& output, std::optional<std::string_view> diagnosis, int status) {
    bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::optional<Json> reply = blank(output) ? std::nullopt : parse_json(output);
    // The diagnostic code takes precedence, but only when no JSON could be read. Without it, blank
    // output gives EMPTY after exit 0 and EMPTY_EXIT otherwise, while `{"a":` gives TRUNCATED.
    if (!reply) {
        std::string code;
        if (diagnosis) {
            code = *diagnosis;
        } else if (!blank(output)) {
            code = ends_inside_value(output) ? "TRUNCATED" : "MALFORMED";
        } else {
            code = clean_exit ? "EMPTY" : "EMPTY_EXIT";
        }
        return fail(std::string(UNEXPECTED_RESPONSE) + code + "]");
    }
    // Tested before the exit status, so an engine that reports an error and also exits with a
    // failure still gets its own message through. Its code is added only when it is listed in
    // PASSED_ON_CODES.
    if (reply->is_object() && reply->contains("error")) {
        const Json& error = (*reply)["error"];
        const Json* message = member(error, "message");
        std::string text = message && message->is_string() ? message->get<std::string>()
                                                            : std::string(ENGINE_FAILED);
        const Json* code = member(error, "code");
        if (code && code->is_string() &&
            std::find(PASSED_ON_CODES.begin(), PASSED_ON_CODES.end(), code->get_ref<const std::string&>()) !=
                PASSED_ON_CODES.end()) {
            text += " [" + code->get<std::string>() + "]";
        }
        return fail(std::move(text));
    }
    // Even a well-formed reply is rejected when the process was killed or returned a non-zero
    // status.
    if (!clean_exit) return refuse(EXITED_UNSUCCESSFULLY);
    return std::move(*reply);
}

}  // namespace

std::optional<std::string_view> classify_diagnostics(std::string_view text) {
    auto has = [&](std::string_view needle) { return text.find(needle) != std::string_view::npos; };
    // The first match wins, so the order matters: text holding both "Cannot find module" and
    // "ENOENT" is classed as MODULE, not FILE.
    if (has("MODULE_NOT_FOUND") || has("Cannot find module")) return "MODULE";
    if (has("EACCES") || has("EPERM")) return "ACCESS";
    if (has("ENOENT")) return "FILE";
    if (has("ERR_INVALID")) return "ARGUMENT";
    return std::nullopt;
}

Result<Json> request(Studio& studio, std::string_view command, const Json* project, const Json& input) {
    // The consulted subsystems run in a fixed order; the first refusal stops the run.
    std::optional<fs::path> folder;
    if (project) folder = TRY(studio.root(*project));
    std::optional<Json> customization;
    if (project && (command == "review" || command == "harness" || command == "customization")) {
        customization = TRY(customization::context(*folder, *project));
    }

    bool harness = command == "harness";
    bool answer = text_is(input, "responseMode", "answer");
    std::optional<Json> asset_context;
    std::optional<Json> retrieval;
    bool css_build_failed = false;
    Json design = Json::object();
    if (harness) {
        if (project && !answer) asset_context = TRY(studio.design_asset_context(*project));
        retrieval = TRY(merchant_retrieval::requested(input));
        if (project) css_build_failed = regular_file(*folder / ".kiv-studio" / "css-build-failed");
        design = TRY(design_discovery::options(input));
        // Visual review needs the answer mode, and the next check keeps that mode apart from
        // discovery.
        if (flag_set(design, "designVisualReview") && !answer) return refuse(VISUAL_REVIEW_READ_ONLY);
        if (answer && text_is(design, "designMode", "discover")) return refuse(ANSWER_NOT_DISCOVERY);
    }

    const Json* edits = member(input, "edits");
    bool review_edits = command == "review" && edits && edits->is_array();
    std::optional<Json> pending;
    if (review_edits && project) {
        auto images = TRY(attachments::referenced_images(*folder, *edits));
        // Once the images have been looked up, the list is sent even when it is empty. It carries
        // each image's path, hash and size, not its content.
        pending = Json::array();
        for (auto& [path, bytes] : images) {
            Json asset = Json::object();
            asset["path"] = path;
            asset["sha256"] = files::hash(bytes);
            asset["bytes"] = bytes.size();
            pending->push_back(std::move(asset));
        }
    }

    Json out = Json::object();
    out["command"] = std::string(command);
    if (command == "cartFixture") out["cartFixture"] = input;
    if (command == "themeSketch") {
        const Json* root = member(input, "themeRoot");
        const Json* options = member(input, "options");
        // This root comes from the caller's input; when a project is given as well, the project's
        // own theme folder replaces it below.
        out["themeRoot"] = root ? *root : Json(nullptr);
        out["themeSketch"] = options ? *options : Json(nullptr);
    }
    if (project) {
        out["projectId"] = TRY(field(*project, "id"));
        out["themeRoot"] = (*folder / "theme").string();
    }
    const Json* language = member(input, "language");
    if (language && language->is_string() && command != "cartFixture" && command != "themeSketch") {
        out["language"] = *language;
    }
    const Json* query = member(input, "query");
    if (query && query->is_string()) out["query"] = *query;
    if (customization) out["customization"] = std::move(*customization);
    if (asset_context) out["designAssetContext"] = std::move(*asset_context);
    if (retrieval) out["merchantRetrievalContext"] = std::move(*retrieval);
    if (css_build_failed) out["cssBuildFailed"] = true;
    // repairContext is not among these keys: it influences the checks in design_discovery::options
    // but is not sent to the engine from there.
    for (std::string_view key :
         {"designMode", "designPage", "designWith", "designReferenceIds", "designVisualReview"}) {
        if (const Json* value = member(design, key)) out[std::string(key)] = *value;
    }
    if (harness && answer) out["responseMode"] = "answer";
    if (review_edits) out["edits"] = *edits;
    if (pending) out["pendingAssets"] = std::move(*pending);
    const Json* report = member(input, "report");
    if (command == "validate" && report && report->is_object()) out["report"] = *report;
    return out;
}

Result<Json> run(Studio& studio, std::string_view command, const Json* project, const Json& input,
                 std::chrono::milliseconds deadline_after) {
    // The paths are copied and the lock is released at the end of this statement, so a long run
    // does not hold up other users of the setting.
    std::optional<RuntimePaths> runtime = *studio.inner().runtime.lock();
    if (!runtime) return refuse(NOT_CONFIGURED);
    if (!regular_file(runtime->node) || !regular_file(runtime->engine)) return refuse(RESOURCES_MISSING);

    // Built before anything is started, so a refused request never launches a process.
    Json body = TRY(request(studio, command, project, input));
    std::string line = dump_compact(body) + "\n";

    process::Spawn spawn;
    spawn.program = runtime->node;
    if (runtime->engine.extension() == ".ts") spawn.args.push_back("--experimental-strip-types");
    spawn.args.push_back(runtime->engine.string());
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    if (ec) return files::err(ec);
    spawn.env = {"PATH=" + TRY(search_path(runtime->node)), "TMPDIR=" + temp.string()};

    Result<std::shared_ptr<process::Child>> started = process::Child::spawn(spawn);
    if (!started) return refuse(UNABLE_TO_START);
    // From here on, the destructor ends and reaps the child on every return that comes before
    // finish.
    Run engine_run(studio, std::move(*started));
    process::Child& child = engine_run.child();

    auto diagnostics = std::make_shared<Capture>();
    int err_fd = child.take_stderr();
    if (err_fd < 0) return refuse(DIAGNOSTICS_UNAVAILABLE);
    // Diagnostics are optional: if this thread cannot be started, the run continues without a
    // diagnostic code. The reply reader below is required.
    bool diagnostics_started = start_reader(err_fd, MAX_DIAGNOSTICS_BYTES, SIZE_MAX, diagnostics);

    // The reply is read while the request is written, so an engine that answers before it has
    // read everything cannot stall the run.
    auto output = std::make_shared<Capture>();
    int out_fd = child.take_stdout();
    if (out_fd < 0) return refuse(OUTPUT_UNAVAILABLE);
    // One byte above the limit is enough to tell an oversized reply from one of exactly
    // MAX_REPLY_BYTES, which is still accepted.
    if (!start_reader(out_fd, MAX_REPLY_BYTES + 1, MAX_REPLY_BYTES + 1, output)) return refuse(OUTPUT_FAILED);

    int in_fd = child.take_stdin();
    if (in_fd < 0) return refuse(INPUT_UNAVAILABLE);
    // One deadline covers writing the request, waiting for the exit and draining the pipes.
    // Starting the process is not counted.
    Clock::time_point deadline = Clock::now() + deadline_after;
    // The descriptor is closed whatever the outcome, which also gives the engine the end of its
    // input.
    process::Written written = process::write_until(in_fd, line, deadline);
    ::close(in_fd);
    if (written == process::Written::timed_out) return refuse(TIMED_OUT);
    if (written == process::Written::failed) return files::err();

    while (!child.exited()) {
        // The cast drops fractions, so with less than a whole millisecond left the run already
        // counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return refuse(TIMED_OUT);
        // Each wait lasts at most POLL_INTERVAL and is shortened to the time that remains, so the
        // loop does not sleep past the deadline.
        child.wait_exit(std::min(left, POLL_INTERVAL));
    }
    // A descendant that keeps the pipes open holds the run up to the same deadline.
    if (!wait_finished(*output, deadline)) return refuse(TIMED_OUT);
    if (diagnostics_started && !wait_finished(*diagnostics, deadline)) return refuse(TIMED_OUT);
    // Reaping waits until the readers are done. Until then the exited child keeps its process id
    // reserved, so a time-out above can still end the process tree through it.
    int status = engine_run.finish();

    std::string reply_text;
    {
        std::lock_guard lock(output->mutex);
        if (output->crashed) return refuse(OUTPUT_FAILED);
        if (output->read_error) return files::err();
        reply_text = std::move(output->bytes);
    }
    if (reply_text.size() > MAX_REPLY_BYTES) return refuse(RESPONSE_TOO_LARGE);
    std::optional<std::string_view> diagnosis;
    std::string diagnostic_text;
    if (diagnostics_started) {
        std::lock_guard lock(diagnostics->mutex);
        // After a crash the text stays empty and yields no code. A mere read error is tolerated,
        // and whatever was captured is still classified.
        if (!diagnostics->crashed) diagnostic_text = std::move(diagnostics->bytes);
    }
    diagnosis = classify_diagnostics(diagnostic_text);
    return reply_of(reply_text, diagnosis, status);
}

}  // namespace engine

Result<Json> Studio::engine(std::string_view command, const Json* project, const Json& input) {
    return engine::run(*this, command, project, input, engine::DEADLINE);
}

}  // namespace studio_core
