/*
 * Reduces a failure text to fixed tokens through two independent functions. local_cause
 * lower-cases a copy, then looks for an HTTP status, then for the table's phrases, then for one
 * known opening, and the first hit gives the answer. app_code_of works on the original text, since
 * letter case matters there, and returns a code only when it opens the text.
 */
#include "studio-core/quality_cause.hpp"

#include "studio-core/conversations_text.hpp"

#include <array>
#include <initializer_list>

namespace studio_core::quality_reports {

namespace {

struct CauseRow {
    std::string_view cause;
    // Written in lower case, as local_cause searches a lower-cased copy; a needle with a capital
    // would never match.
    std::initializer_list<std::string_view> needles;
};

// Tested row by row: the first needle found anywhere decides. A closing parenthesis after a
// short error number keeps it from matching longer numbers.
const std::array<CauseRow, 19>& cause_table() {
    // Specific rows have to stand above general ones: "connection refused" also contains
    // "connect", so network-refused must come before network, and "invalid json" must reach
    // bad-response before invalid-input sees "invalid".
    static const std::array<CauseRow, 19> table = {{
        {"io-disk-full",
         {"no space left", "disk full", "os error 28", "os error 112", "not enough space"}},
        {"io-permission",
         {"permission denied", "access is denied", "operation not permitted", "os error 5)",
          "os error 13", "os error 1)", "read-only file system"}},
        {"io-in-use",
         {"being used by another process", "os error 32", "resource busy", "os error 16",
          "locked"}},
        {"io-path-too-long",
         {"file name too long", "path too long", "os error 206", "os error 36"}},
        {"io-not-found",
         {"no such file", "cannot find the path", "cannot find the file", "os error 2)",
          "os error 3)", "not found"}},
        {"network-tls", {"certificate", "tls", "ssl", "handshake"}},
        {"network-dns",
         {"dns", "failed to lookup", "name resolution", "no such host", "nodename nor servname"}},
        {"network-refused", {"connection refused", "os error 61", "os error 111", "10061"}},
        {"network-reset",
         {"connection reset", "broken pipe", "10054", "connection aborted", "connection closed"}},
        {"timeout", {"timed out", "timeout", "deadline"}},
        {"keychain", {"keychain", "credential", "secret service", "wincred", "keyring"}},
        {"bad-response",
         {"expected value", "invalid json", "eof while parsing", "unreadable", "malformed",
          "invalid type"}},
        {"session-missing",
         {"sign in", "sign-in", "signed in", "no kiv session", "session expired",
          "not authenticated"}},
        {"process-start",
         {"unable to start", "could not start", "failed to spawn", "not installed",
          "os error 193", "executable"}},
        {"process-exit", {"exited", "killed", "terminated", "exit status", "exit code"}},
        {"network", {"offline", "network", "connect", "unreachable"}},
        {"busy", {"busy", "finish or cancel", "already running"}},
        {"over-limit", {"too large", "exceeds", "limit"}},
        {"invalid-input", {"invalid", "unsupported", "unknown"}},
    }};
    return table;
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool capital(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string local_cause(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (capital(c)) c = static_cast<char>(c - 'A' + 'a');
    }

    // A status outranks the phrases: "HTTP 503: timed out" gives http-503, not timeout. Only the
    // first "http " is looked at; if no status from 100 to 599 follows it, the table decides.
    if (std::size_t at = lower.find("http "); at != std::string::npos) {
        // The match is five bytes long, so at + 5 cannot pass the end and substr cannot throw; a
        // cut-off status comes back shorter than 3 and fails the size test before a digit is read.
        std::string_view status = std::string_view(lower).substr(at + 5, 3);
        if (status.size() == 3 && digit(status[0]) && digit(status[1]) && digit(status[2]) &&
            status[0] >= '1' && status[0] <= '5') {
            return "http-" + std::string(status);
        }
    }

    for (const CauseRow& row : cause_table()) {
        for (std::string_view needle : row.needles) {
            if (lower.find(needle) != std::string::npos) return std::string(row.cause);
        }
    }
    if (lower.starts_with("kiv returned")) return "kiv-answer-incomplete";
    return std::string(UNCLASSIFIED);
}

std::optional<std::string> app_code_of(std::string_view text) {
    std::size_t start = 0;
    // start moves on only after a whitespace character, so it ends on the first other one; a text
    // of nothing but whitespace leaves rest empty and finds no code.
    for (std::size_t at = 0; at < text.size(); start = at) {
        if (!conversations::text::is_space(conversations::text::next(text, at))) break;
    }
    std::string_view rest = text.substr(start);
    std::size_t length = 0;
    while (length < rest.size() && (capital(rest[length]) || digit(rest[length]) ||
                                    rest[length] == '-' || rest[length] == '_')) {
        ++length;
    }
    std::string_view candidate = rest.substr(0, length);
    // The run must end with the text or at one of these four characters: "KIV-E12: offline" yields
    // KIV-E12, while "KIV-E12x" is refused instead of being cut short.
    if (length < rest.size()) {
        char next = rest[length];
        if (next != '\n' && next != ' ' && next != '.' && next != ':') return std::nullopt;
    }
    std::size_t marker = candidate.find("-E");
    if (marker == std::string_view::npos || marker < 2 || marker > 8) return std::nullopt;
    for (std::size_t i = 0; i < marker; ++i) {
        if (!capital(candidate[i])) return std::nullopt;
    }
    // What follows the first "-E" has to be digits to the end: "KIV-E12-3" leaves "12-3", four
    // bytes, and is refused.
    std::string_view number = candidate.substr(marker + 2);
    if (number.empty() || number.size() > 3) return std::nullopt;
    for (char c : number) {
        if (!digit(c)) return std::nullopt;
    }
    return std::string(candidate);
}

}  // namespace studio_core::quality_reports
