/*
 * Builds Sentry events and hands them, framed as envelopes, to a transport. Dsn::parse turns a DSN
 * string into its checked parts, from which the endpoint URL and the auth header line are put
 * together. Client::capture_event is the main path: it fills in attributes, adds a stack trace and
 * the loaded images, marks in-app frames, runs the before-send hook, then serializes and sends.
 * envelope_event reverses the framing, and MemoryTransport uses it to show what was sent. The
 * process-wide client and the image cache are shared state, each behind its own mutex.
 */
#include "studio-core/sentry_client.hpp"

#include "studio-core/files.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <mutex>

namespace studio_core::sentry {

namespace {

// Empty text fails, so a DSN with a bare colon after the host, or with nothing after its last
// slash, is refused. Comparing character ranges keeps the result independent of the locale.
bool digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool key_text(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// Two forms pass. A bracketed IPv6 literal such as "[::1]" may hold hex digits, colons and dots;
// its layout is not checked further. Other hosts may hold ASCII letters, digits, dots and hyphens,
// and may not begin with a dot or hyphen.
bool host_text(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        return std::all_of(host.begin() + 1, host.end() - 1, [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                   c == ':' || c == '.';
        });
    }
    return !host.empty() && host.front() != '.' && host.front() != '-' &&
           std::all_of(host.begin(), host.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                      (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
           });
}

// An exact, case-sensitive match against three spellings; "[::1]" keeps its brackets because the
// parser leaves them on the host.
bool loopback(std::string_view host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string hex_address(std::uintptr_t address) {
    // Room for "0x", two hex digits per address byte and the terminator: 19 characters with 8-byte
    // addresses.
    char text[2 + 2 * sizeof(address) + 1];
    std::snprintf(text, sizeof(text), "0x%zx", static_cast<std::size_t>(address));
    return text;
}

std::string demangle(const char* symbol) {
    int status = 0;
    char* plain = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
    // Names that are not mangled C++, such as main, make the demangler report a failure and are
    // returned unchanged.
    if (status != 0 || !plain) return symbol;
    std::string out = plain;
    // The demangler allocates its result with malloc, so it has to be released with free once
    // copied.
    std::free(plain);
    return out;
}

std::string self_path() {
    std::array<char, 4096> buffer{};
    // readlink writes no terminator, so the string is built from the returned length. A failure
    // gives an empty string, which debug_images treats as an image without a name.
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

// The identifier the service matches symbol files by: the GNU build id, its first 16 bytes
// read as a little-endian GUID.
std::optional<std::string> build_id(const dl_phdr_info* info) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_NOTE) continue;
        // Program header addresses are relative to the load base, so adding dlpi_addr gives the
        // place of the notes in memory; the file on disk is not opened.
        const char* at = reinterpret_cast<const char*>(info->dlpi_addr + header.p_vaddr);
        const char* end = at + header.p_memsz;
        while (at + sizeof(ElfW(Nhdr)) <= end) {
            const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
            const char* name = at + sizeof(ElfW(Nhdr));
            // Name and descriptor are each padded to a multiple of four bytes: a size of 4 stays
            // 4, a size of 5 takes 8.
            const char* desc = name + ((note->n_namesz + 3) & ~3u);
            const char* next = desc + ((note->n_descsz + 3) & ~3u);
            // A note reaching past its segment ends the walk of this segment only; the outer loop
            // goes on to the next program header.
            if (next > end) break;
            // The name size of 4 counts the terminating zero, and the comparison covers it too.
            // Other vendors may reuse the same type number, so type and name must both match.
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
                std::memcmp(name, "GNU", 4) == 0) {
                // Two digits per byte, so a 20-byte build id becomes 40 hex characters.
                std::string hex;
                for (std::size_t b = 0; b < note->n_descsz; ++b) {
                    char pair[3];
                    std::snprintf(pair, sizeof(pair), "%02x", static_cast<unsigned char>(desc[b]));
                    hex += pair;
                }
                return hex;
            }
            at = next;
        }
    }
    return std::nullopt;
}

// Reverses the byte order of the first three GUID fields and leaves the rest alone. An id
// beginning 0123456789abcdef0123456789abcdef becomes 67452301-ab89-efcd-0123-456789abcdef. Digits
// past the 32nd are ignored, and a shorter id is padded with zeros at its end.
std::string debug_id_of(const std::string& code_id) {
    std::string bytes = code_id.substr(0, 32);
    bytes.resize(32, '0');
    auto swap = [&](std::size_t start, std::size_t length) {
        std::string part;
        // Steps back two characters at a time, since one byte is two hex digits: "89ab" becomes
        // "ab89".
        for (std::size_t i = start + length; i > start; i -= 2) part += bytes.substr(i - 2, 2);
        return part;
    };
    return swap(0, 8) + "-" + swap(8, 4) + "-" + swap(12, 4) + "-" + bytes.substr(16, 4) + "-" +
           bytes.substr(20, 12);
}

// Looks at the event itself and at the entries of exception and threads. A list whose "values" is
// missing or not an array counts as having no trace, so capture_event would still attach one.
bool has_stacktrace(const Json& event) {
    if (member(event, "stacktrace")) return true;
    for (std::string_view list : {"exception", "threads"}) {
        const Json* values = member(event, list) ? member(*member(event, list), "values") : nullptr;
        if (!values || !values->is_array()) continue;
        for (const Json& entry : *values) {
            if (member(entry, "stacktrace")) return true;
        }
    }
    return false;
}

// Only ever sets the flag to true. A frame that already carries in_app keeps its value, and one
// without a function name or a matching prefix stays unmarked. An empty prefix would match every
// named function.
void mark_in_app(Json& stacktrace, const std::vector<std::string>& prefixes) {
    Json* frames = stacktrace.is_object() && stacktrace.contains("frames")
                       ? &stacktrace["frames"]
                       : nullptr;
    if (!frames || !frames->is_array()) return;
    for (Json& frame : *frames) {
        const Json* function = member(frame, "function");
        if (!function || !function->is_string() || frame.contains("in_app")) continue;
        const auto& name = function->get_ref<const std::string&>();
        for (const std::string& prefix : prefixes) {
            if (name.starts_with(prefix)) {
                frame["in_app"] = true;
                break;
            }
        }
    }
}

// Every stack trace of the event, wherever the protocol allows one.
template <class Visit>
void each_stacktrace(Json& event, Visit visit) {
    // The visitor gets a reference into the event, so its changes land in the event directly.
    if (event.contains("stacktrace")) visit(event["stacktrace"]);
    for (const char* list : {"exception", "threads"}) {
        if (!event.contains(list) || !event[list].is_object()) continue;
        Json& values = event[list]["values"];
        if (!values.is_array()) continue;
        for (Json& entry : values) {
            if (!entry.is_object()) continue;
            if (entry.contains("stacktrace")) visit(entry["stacktrace"]);
        }
    }
}

// The protocol writes event ids without dashes, so they are stripped from the generated id.
std::string event_id() {
    std::string id = files::id();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

double unix_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::mutex& client_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Client>& client_slot() {
    // Allocated once and not destroyed, so threads still reporting during static destruction find
    // a valid slot.
    static auto* slot = new std::shared_ptr<Client>();  // lives until the process ends
    return *slot;
}

}  // namespace

// ---- DSN ----------------------------------------------------------------------------------

std::optional<Dsn> Dsn::parse(std::string_view text) {
    Dsn dsn;
    std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    dsn.scheme = std::string(text.substr(0, scheme_end));
    if (dsn.scheme != "https" && dsn.scheme != "http") return std::nullopt;
    std::string_view rest = text.substr(scheme_end + 3);
    // A query, fragment or whitespace is refused before splitting, so none can end up in the URL
    // built later.
    if (rest.find_first_of("?# \t\r\n") != std::string_view::npos) return std::nullopt;

    std::size_t at = rest.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view user = rest.substr(0, at);
    if (std::size_t colon = user.find(':'); colon != std::string_view::npos) {
        user = user.substr(0, colon);  // a legacy secret key is never sent
    }
    if (!key_text(user)) return std::nullopt;
    dsn.public_key = std::string(user);
    rest = rest.substr(at + 1);

    std::size_t slash = rest.find('/');
    // The slash is required because the project id follows it.
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = rest.substr(slash + 1);

    std::size_t port_colon = authority.rfind(':');
    // A colon with a closing bracket after it belongs to an IPv6 literal, not to a port. "[::1]"
    // therefore has no port, while "[::1]:9000" splits at its last colon.
    if (port_colon != std::string_view::npos && authority.find(']', port_colon) == std::string_view::npos) {
        std::string_view port = authority.substr(port_colon + 1);
        // At most five digits, which keeps the conversion within range before the check against
        // 65535.
        if (!digits(port) || port.size() > 5) return std::nullopt;
        unsigned long number = std::strtoul(std::string(port).c_str(), nullptr, 10);
        if (number == 0 || number > 65535) return std::nullopt;
        dsn.port = static_cast<std::uint16_t>(number);
        authority = authority.substr(0, port_colon);
    }
    if (!host_text(authority)) return std::nullopt;
    dsn.host = std::string(authority);
    if (dsn.scheme == "http" && !loopback(dsn.host)) return std::nullopt;

    // The project id is the last path segment and whatever precedes it is the prefix: "relay/a/42"
    // gives project 42 and path "relay/a".
    std::size_t last = path.rfind('/');
    std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
    if (!digits(project)) return std::nullopt;
    dsn.project_id = std::string(project);
    if (last != std::string_view::npos) {
        std::string_view prefix = path.substr(0, last);
        // Empty segments are refused, so envelope_url can join the prefix with single slashes.
        if (prefix.empty() || prefix.front() == '/' || prefix.back() == '/' ||
            prefix.find("//") != std::string_view::npos) {
            return std::nullopt;
        }
        dsn.path = std::string(prefix);
    }
    return dsn;
}

// Path "relay" and project 42 give a URL ending in "/relay/api/42/envelope/"; with no path it ends
// in "/api/42/envelope/". The key is left out, as it travels in the auth header.
std::string Dsn::envelope_url() const {
    std::string url = scheme + "://" + host;
    if (port) url += ":" + std::to_string(*port);
    url += "/";
    if (!path.empty()) url += path + "/";
    return url + "api/" + project_id + "/envelope/";
}

// Returns the complete header line, name included, not just the value.
std::string Dsn::auth_header(std::string_view client_version) const {
    return "X-Sentry-Auth: Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=" +
           std::string(SDK_NAME) + "/" + std::string(client_version);
}

// ---- Envelopes ----------------------------------------------------------------------------

bool MemoryTransport::send(std::string envelope) {
    std::lock_guard lock(mutex_);
    envelopes_.push_back(std::move(envelope));
    return true;
}

std::vector<std::string> MemoryTransport::envelopes() const {
    std::lock_guard lock(mutex_);
    return envelopes_;
}

std::vector<Json> MemoryTransport::events() const {
    std::vector<Json> events;
    // Works on the copy that envelopes() makes under the lock, so parsing runs unlocked. Taking
    // mutex_ here as well would deadlock, as it is not recursive. Envelopes without a readable
    // event are skipped.
    for (const std::string& envelope : envelopes()) {
        if (auto event = envelope_event(envelope)) events.push_back(std::move(*event));
    }
    return events;
}

// Expects a header line, an item line, then the payload. Only the first item is examined, and it
// must have type "event".
std::optional<Json> envelope_event(std::string_view envelope) {
    std::size_t first = envelope.find('\n');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = envelope.find('\n', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto item = parse_json(envelope.substr(first + 1, second - first - 1));
    if (!item || member(*item, "type") == nullptr || *member(*item, "type") != "event") {
        return std::nullopt;
    }
    std::string_view payload = envelope.substr(second + 1);
    // A stated length wins over searching for a newline, and one larger than the remaining text is
    // cut to what is there. Without a length the payload ends at the next newline.
    if (const Json* length = member(*item, "length"); length && length->is_number_unsigned()) {
        payload = payload.substr(0, length->get<std::size_t>());
    } else if (std::size_t end = payload.find('\n'); end != std::string_view::npos) {
        payload = payload.substr(0, end);
    }
    return parse_json(payload);
}

// ---- Client -------------------------------------------------------------------------------

Client::Client(Options options) : options_(std::move(options)) {}

std::optional<std::string> Client::capture_event(Json event) {
    // Past this check the transport is known to be non-null, which the send at the end relies on.
    if (!enabled() || !event.is_object()) return std::nullopt;
    std::string id = event_id();
    event["event_id"] = id;
    // Timestamp, platform and level are defaults that the caller may set beforehand. Event id,
    // release, environment and sdk are overwritten whatever the caller passed.
    if (!event.contains("timestamp")) event["timestamp"] = unix_seconds();
    if (!event.contains("platform")) event["platform"] = "native";
    if (!event.contains("level")) event["level"] = "error";
    event["release"] = options_.release;
    event["environment"] = options_.environment;
    event["sdk"] = Json{{"name", SDK_NAME}, {"version", options_.release}};

    // Integrations, in order: stack trace, loaded images, in-app frames. (The crash capture
    // is installed with the client and reports through `capture_event` itself.)
    if (options_.attach_stacktrace && !has_stacktrace(event)) {
        Json thread = Json::object();
        thread["id"] = static_cast<std::uint64_t>(::gettid());
        thread["current"] = true;
        // Skipping one frame besides the capture function's own leaves capture_event out of the
        // trace.
        thread["stacktrace"] = capture_stacktrace(1);
        event["threads"] = Json{{"values", Json::array({std::move(thread)})}};
    }
    if (!event.contains("debug_meta")) event["debug_meta"] = Json{{"images", debug_images()}};
    each_stacktrace(event, [&](Json& stacktrace) { mark_in_app(stacktrace, options_.in_app_include); });

    // The hook sees the completed event, images and marks included. It should keep event_id as it
    // is, because the envelope header and the return value use the local id.
    if (options_.before_send) event = options_.before_send(std::move(event));

    Json header = Json::object();
    header["event_id"] = id;
    header["sent_at"] = files::now();
    std::string payload = dump_compact(event);
    Json item = Json::object();
    item["type"] = "event";
    // Counts the bytes of the serialized payload, so it has to be taken after the hook has run;
    // the newline appended after the payload is not included.
    item["length"] = payload.size();
    item["content_type"] = "application/json";
    std::string envelope = dump_compact(header) + "\n" + dump_compact(item) + "\n" + payload + "\n";
    if (!options_.transport->send(std::move(envelope))) return std::nullopt;
    return id;
}

bool Client::flush(std::chrono::milliseconds limit) {
    // Without a transport nothing can be queued, so there is nothing to wait for.
    if (!options_.transport) return true;
    return options_.transport->flush(limit);
}

void bind_client(std::shared_ptr<Client> client) {
    std::lock_guard lock(client_mutex());
    client_slot() = std::move(client);
}

std::shared_ptr<Client> current_client() {
    std::lock_guard lock(client_mutex());
    // Returns a copy of the shared pointer, so a caller's client stays alive even if another is
    // bound meanwhile. It is null until a client has been bound.
    return client_slot();
}

// ---- Integrations -------------------------------------------------------------------------

Json capture_stacktrace(std::size_t skip) {
    std::array<void*, 128> addresses{};
    int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    Json frames = Json::array();
    // backtrace lists the innermost call first, so walking backwards yields oldest first. Index 0
    // is this function: with 10 addresses and skip 1, indexes 9 down to 2 are kept, giving 8
    // frames. Stacks deeper than 128 lose their oldest calls.
    for (int i = count - 1; i > static_cast<int>(skip); --i) {
        auto address = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
        Json frame = Json::object();
        Dl_info info{};
        // A failed lookup still leaves a frame with its instruction address. dladdr knows only
        // dynamic symbols, so other functions get no name here and have to be resolved from the
        // addresses and the image list.
        if (::dladdr(addresses[static_cast<std::size_t>(i)], &info) != 0) {
            if (info.dli_sname) frame["function"] = demangle(info.dli_sname);
            if (info.dli_fname && *info.dli_fname) frame["package"] = info.dli_fname;
            if (info.dli_fbase) {
                frame["image_addr"] = hex_address(reinterpret_cast<std::uintptr_t>(info.dli_fbase));
            }
            if (info.dli_saddr) {
                frame["symbol_addr"] = hex_address(reinterpret_cast<std::uintptr_t>(info.dli_saddr));
            }
        }
        frame["instruction_addr"] = hex_address(address);
        frames.push_back(std::move(frame));
    }
    return Json{{"frames", std::move(frames)}};
}

Json debug_images() {
    // The list changes only when a library is loaded or unloaded; the loader counts both.
    static std::mutex mutex;
    static Json cached;
    // Starts at values the loader's counters will not have, so the first call builds the list.
    static std::pair<unsigned long long, unsigned long long> counts{~0ull, ~0ull};
    std::pair<unsigned long long, unsigned long long> now{0, 0};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t size, void* data) -> int {
            // The loader passes the size of its own structure; an older, shorter one lacks these
            // counters. They then stay zero, which turns the cache off below.
            if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
                *static_cast<std::pair<unsigned long long, unsigned long long>*>(data) = {
                    info->dlpi_adds, info->dlpi_subs};
            }
            return 1;  // the counters are the same in every entry
        },
        &now);
    {
        std::lock_guard lock(mutex);
        if (now == counts && now.first != 0) return cached;
    }
    Json images = Json::array();
    struct Walk {
        Json* images;
        std::string self;
    } walk{&images, self_path()};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto* walk = static_cast<Walk*>(data);
            std::uintptr_t low = UINTPTR_MAX, high = 0;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_LOAD) continue;
                // The image spans from its lowest to its highest loadable address. Segments at 0x0
                // to 0x1000 and 0x2000 to 0x3500 give a size of 0x3500, gap included.
                low = std::min<std::uintptr_t>(low, header.p_vaddr);
                high = std::max<std::uintptr_t>(high, header.p_vaddr + header.p_memsz);
            }
            // An object without loadable segments leaves low at its maximum and high at zero, and
            // is passed over. Returning 0 continues the walk.
            if (high <= low) return 0;
            // The loader reports the main program with an empty name, so the path of the running
            // executable stands in.
            std::string name = info->dlpi_name && *info->dlpi_name ? info->dlpi_name : walk->self;
            if (name.empty()) return 0;
            Json image = Json::object();
            image["type"] = "elf";
            image["code_file"] = name;
            image["image_addr"] = hex_address(info->dlpi_addr + low);
            image["image_size"] = high - low;
            if (auto id = build_id(info)) {
                image["code_id"] = *id;
                image["debug_id"] = debug_id_of(*id);
            }
            walk->images->push_back(std::move(image));
            return 0;
        },
        &walk);
    std::lock_guard lock(mutex);
    // The walk ran without this lock, so two threads may both build the list. The counters stored
    // are those read before the walk: if a library was loaded in between, they no longer match on
    // the next call and the list is rebuilt.
    cached = images;
    counts = now;
    return images;
}

}  // namespace studio_core::sentry
