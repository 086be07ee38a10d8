/*
 * Keeps prepared HTML documents in one cache shared by the whole process and serves them back as
 * locked-down pages. preview_prepare stores a document and returns its id and path, serve answers
 * a GET for that path, and preview_release removes the document by id. The two commands accept
 * only the main window and an input record with exactly one text member.
 */
#include "desktop-app/preview.hpp"

#include <chrono>

namespace kiv_studio::preview {

namespace {

using studio_core::fail;
namespace ps = studio_core::preview_surface;

// A steady clock keeps changes of the system time from shifting when a preview expires.
ps::Instant now() { return std::chrono::steady_clock::now(); }

// The one text member of a strict input record, or nothing when the record has other members.
const std::string* only_text_member(const Json& input, std::string_view name) {
    // Exactly one member is allowed: {"html":"x","id":"y"} gives null. The returned pointer refers
    // into input and is valid only while input is.
    if (!input.is_object() || input.size() != 1) return nullptr;
    const Json* value = studio_core::member(input, name);
    if (!value || !value->is_string()) return nullptr;
    return &value->get_ref<const std::string&>();
}

}  // namespace

Cache& CACHE() {
    static Cache cache;
    return cache;
}

framework::Response response(int status, std::string body) {
    framework::Response answer;
    answer.status = status;
    answer.headers = {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Content-Security-Policy", std::string(PREVIEW_CSP)},
        {"Cache-Control", "no-store"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Content-Type-Options", "nosniff"},
    };
    answer.body = std::move(body);
    return answer;
}

std::optional<framework::Response> serve(const framework::Request& request) {
    std::string_view path = request.path;
    // The query plays no part in the lookup: "/__kiv_preview__/abc?v=2" is read as
    // "/__kiv_preview__/abc".
    if (auto query = path.find('?'); query != std::string_view::npos) path = path.substr(0, query);
    if (path.size() < ps::PREVIEW_PREFIX.size() ||
        path.substr(0, ps::PREVIEW_PREFIX.size()) != ps::PREVIEW_PREFIX) {
        return std::nullopt;
    }
    if (request.method != "GET") return response(405, std::string(METHOD_REFUSED));
    std::optional<std::string> document;
    {
        // The inner block frees the mutex before the response is built, so other cache users do
        // not wait for that.
        std::lock_guard lock(CACHE().mutex);
        document = CACHE().cache.read(path, now());
    }
    if (!document) return response(404, std::string(EXPIRED));
    return response(200, std::move(*document));
}

Result<Json> preview_prepare(std::string_view webview, const Json& input) {
    if (webview != config::MAIN_LABEL) return fail(std::string(REMOTE_REFUSED));
    const std::string* html = only_text_member(input, "html");
    if (!html) return fail(std::string(INVALID_DOCUMENT));
    // Checked before the copy so that an oversized document is never duplicated.
    if (html->size() > ps::MAX_DOCUMENT_BYTES) return fail(std::string(ps::DOCUMENT_TOO_LARGE));
    std::lock_guard lock(CACHE().mutex);
    ps::Prepared prepared = TRY(CACHE().cache.prepare(*html, now()));
    Json answer = Json::object();
    answer["id"] = prepared.id;
    answer["path"] = prepared.path;
    return answer;
}

Result<Json> preview_release(std::string_view webview, const Json& input) {
    if (webview != config::MAIN_LABEL) return fail(std::string(REMOTE_REFUSED));
    const std::string* id = only_text_member(input, "id");
    // The limit counts bytes: 128 pass, 129 are refused before the cache is locked.
    if (!id || id->size() > MAX_HANDLE_BYTES) return fail(std::string(INVALID_HANDLE));
    std::lock_guard lock(CACHE().mutex);
    return Json(CACHE().cache.release(*id));
}

std::optional<Json> fixture(std::string_view token) {
    std::lock_guard lock(CACHE().mutex);
    return CACHE().cache.fixture(token, now());
}

}  // namespace kiv_studio::preview
