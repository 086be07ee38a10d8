/*
 * Keeps facts as dated bullet lines in one Markdown file and turns them into JSON for the
 * interface and into a text block for the prompt. command leads to list, add or remove; a change
 * reads the text through read_checked, filters it line by line with without, and stores the result
 * through write. Facts are matched by their identity, a normalised form of the text from which the
 * id is also made, and not by position. for_turn picks the facts that may be sent, and section
 * renders the facts found in a request.
 */
#include "studio-core/project_memory.hpp"

#include "studio-core/conversations.hpp"
#include "studio-core/conversations_text.hpp"
#include "studio-core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

namespace studio_core::project_memory {

namespace text = conversations::text;

namespace {

constexpr std::string_view UNTIL = " · until ";

// True for an empty view too, so valid_date checks the length first.
bool digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects text that digits accepted; valid_date passes at most four characters, so the int cannot
// overflow.
int number(std::string_view text) {
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

// YYYY-MM-DD naming a day of the calendar.
bool valid_date(std::string_view date) {
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return false;
    std::string_view y = date.substr(0, 4), m = date.substr(5, 2), d = date.substr(8, 2);
    if (!digits(y) || !digits(m) || !digits(d)) return false;
    std::chrono::year_month_day day{std::chrono::year(number(y)),
                                    std::chrono::month(static_cast<unsigned>(number(m))),
                                    std::chrono::day(static_cast<unsigned>(number(d)))};
    // Rejects what the digit tests let through, such as month 13 or day 30 of February.
    return day.ok();
}

fs::path memory_file(const fs::path& root) { return root / ".kiv-studio" / "memory.md"; }

Result<void> app_folder(const fs::path& root) {
    struct stat st {};
    // lstat does not follow links, so a symbolic link in place of the folder is refused.
    if (::lstat((root / ".kiv-studio").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(std::string(NEEDS_APP_FOLDER));
    }
    return ok();
}

// Calls `each` with every line of the text, without its line break (and a "\r" before it).
template <class Each>
void for_each_line(std::string_view text, Each each) {
    // A final line break adds no empty line, while an empty line in the middle is reported:
    // "a\n\nb\n" gives "a", "" and "b".
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        each(line);
    }
}

Json entry_view(const Entry& entry, std::string_view day) {
    return Json{{"id", id(entry.text)},
                {"date", entry.date},
                {"source", entry.source},
                {"text", entry.text},
                {"until", entry.until ? Json(*entry.until) : Json(nullptr)},
                {"active", live(entry, day)}};
}

// Struck and expired facts do not count towards the limit of 40.
std::size_t live_count(const std::vector<Entry>& entries, std::string_view day) {
    return static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [&](const Entry& e) { return live(e, day); }));
}

Result<Json> add(const fs::path& root, const Json& input) {
    const Json* raw = member(input, "text");
    if (!raw || !raw->is_string()) return fail(std::string(INVALID_FACT));
    const Json* source_value = member(input, "source");
    std::string source = source_value && *source_value == "chat" ? "chat" : "merchant";
    // The checks below run on the single-spaced form, because that is the form stored.
    std::string fact = text::single_spaced(raw->get_ref<const std::string&>());
    if (fact.empty()) return fail(std::string(FACT_EMPTY));
    if (text::chars(fact) > MAX_FACT_CHARS) return fail(std::string(FACT_TOO_LONG));
    // parse_line would read these marks as strike-through or field borders; a fact ending in " ·
    // until " and a valid date would lose that ending and gain an expiry.
    if (fact.find("~~") != std::string::npos || fact.find(SEPARATOR) != std::string::npos) {
        return fail(std::string(FACT_RESERVED));
    }
    if (files::has_secret(fact)) return fail(std::string(FACT_SECRET));

    std::string stored = TRY(read_checked(root));
    std::vector<Entry> entries = parse(stored);
    std::string day = today();
    std::string key = identity(fact);
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& e) { return identity(e.text) == key; });
    // Adding a fact whose first match is still live writes nothing, so the entry keeps its old
    // date and source.
    if (same != entries.end() && live(*same, day)) return list(root);
    if (live_count(entries, day) >= MAX_LIVE_FACTS) return fail(std::string(MEMORY_FULL_FACTS));

    // Drops struck or expired copies of the same fact, so adding it again revives it as one new
    // line at the end.
    std::string kept = without(stored, [&](const Entry& e) { return identity(e.text) == key; });
    std::string next = text::trim(kept).empty() ? std::string(HEADER) : kept;
    next += "- " + day + std::string(SEPARATOR) + "from " + source + std::string(SEPARATOR) + fact + "\n";
    // Checked before writing, since read_checked refuses a larger file and the memory could then
    // no longer be listed or changed.
    if (next.size() > MAX_FILE_BYTES) return fail(std::string(MEMORY_FULL));
    TRY(write(root, next));
    return list(root);
}

Result<Json> remove(const fs::path& root, const Json& input) {
    const Json* wanted = member(input, "id");
    if (!wanted || !wanted->is_string()) return fail(std::string(INVALID_FACT));
    const std::string& key = wanted->get_ref<const std::string&>();
    std::string stored = TRY(read_checked(root));
    std::string kept = without(stored, [&](const Entry& e) { return id(e.text) == key; });
    // An unknown id normally leaves the text equal and the file untouched. Because without
    // rewrites line ends as "\n", a file with "\r\n" differs and is written even then.
    if (kept != stored) TRY(write(root, kept));
    return list(root);
}

}  // namespace

// Reads "- DATE · from SOURCE · TEXT · until DATE", where the source and the expiry are optional.
// The order of the steps matters: both ends are cut off before the strike marks are looked for, so
// "~~TEXT~~ · until DATE" is still seen as struck.
std::optional<Entry> parse_line(std::string_view line) {
    if (line.substr(0, 2) != "- ") return std::nullopt;
    std::string_view rest = line.substr(2);
    // The date fills offsets 0 to 9, so the separator must start at 10. It takes 4 bytes in UTF-8,
    // as the dot needs two, and the remainder starts at 14.
    if (rest.find(SEPARATOR) != 10 || !valid_date(rest.substr(0, 10))) return std::nullopt;
    Entry entry;
    entry.date = std::string(rest.substr(0, 10));
    rest = rest.substr(10 + SEPARATOR.size());

    if (rest.substr(0, 5) == "from ") {
        std::size_t end = rest.find(SEPARATOR, 5);
        // Without a closing separator the words belong to the fact: "from Monday we ship" stays
        // whole and the source stays empty.
        if (end != std::string_view::npos) {
            entry.source = std::string(text::trim(rest.substr(5, end - 5)));
            rest = rest.substr(end + SEPARATOR.size());
        }
    }

    rest = text::trim(rest);
    // Searches from the right, so only the last marker can be an expiry; if no valid date follows
    // it, it remains part of the text.
    std::size_t until = rest.rfind(UNTIL);
    if (until != std::string_view::npos) {
        std::string_view date = text::trim(rest.substr(until + UNTIL.size()));
        if (date.size() == 10 && valid_date(date)) {
            entry.until = std::string(date);
            rest = rest.substr(0, until);
        }
    }

    entry.struck = rest.size() > 1 && rest.substr(0, 2) == "~~";
    while (rest.substr(0, 2) == "~~") rest.remove_prefix(2);
    while (rest.size() >= 2 && rest.substr(rest.size() - 2) == "~~") rest.remove_suffix(2);
    rest = text::trim(rest);
    // A line with nothing but marks is no fact, so without keeps it like any other foreign line.
    if (rest.empty()) return std::nullopt;
    entry.text = std::string(rest);
    return entry;
}

std::vector<Entry> parse(std::string_view text) {
    std::vector<Entry> entries;
    for_each_line(text, [&](std::string_view line) {
        if (std::optional<Entry> entry = parse_line(line)) entries.push_back(std::move(*entry));
    });
    return entries;
}

std::string without(std::string_view text, const std::function<bool(const Entry&)>& drop) {
    std::string kept;
    for_each_line(text, [&](std::string_view line) {
        std::optional<Entry> entry = parse_line(line);
        if (entry && drop(*entry)) return;
        kept.append(line);
        kept.push_back('\n');
    });
    return kept;
}

// Trailing full stops are dropped, so "Use blue." and "Use blue" count as one fact with one id.
std::string identity(std::string_view fact) {
    std::string spaced = text::single_spaced(fact);
    std::string_view view = text::trim(spaced);
    while (!view.empty() && view.back() == '.') view.remove_suffix(1);
    return std::string(text::trim(view));
}

// Depends on the text alone: the id survives a new date, source or expiry, but a reworded fact
// gets another one.
std::string id(std::string_view fact) { return files::hash(identity(fact)).substr(0, 12); }

std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &local);
    return day;
}

bool live(const Entry& entry, std::string_view day) {
    // Dates in YYYY-MM-DD form sort as plain strings. The last day is included: a fact until the
    // 30th is live on the 30th and not on the 31st.
    return !entry.struck && (!entry.until || *entry.until >= day);
}

Result<std::string> read_checked(const fs::path& root) {
    TRY(app_folder(root));
    fs::path path = memory_file(root);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // A file that does not exist yet is an empty memory, not an error, so the first add can
        // create it.
        if (errno == ENOENT) return std::string();
        return fail(std::string(NOT_READABLE));
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > MAX_FILE_BYTES) {
        return fail(std::string(NOT_READABLE));
    }
    // O_NOFOLLOW refuses a link that took the file's place after the lstat above.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return files::err();
    // Asks for one byte over the limit, so a file that grew since the lstat shows up as 32769
    // bytes and is refused below.
    std::optional<std::string> bytes = conversations::read_capped(fd, MAX_FILE_BYTES + 1);
    ::close(fd);
    if (!bytes) return files::err();
    if (bytes->size() > MAX_FILE_BYTES) return fail(std::string(NOT_READABLE));
    if (!text::valid_utf8(*bytes)) return files::err();
    return std::move(*bytes);
}

Result<void> write(const fs::path& root, std::string_view text) {
    TRY(app_folder(root));
    return files::write(memory_file(root), text);
}

Json list(const fs::path& root) {
    Result<std::string> stored = read_checked(root);
    std::vector<Entry> entries = stored ? parse(*stored) : std::vector<Entry>{};
    std::reverse(entries.begin(), entries.end());
    std::string day = today();
    // With A live, B expired and C live in file order, the reversal gives C, B, A and the
    // partition C, A, B: live facts first, the latest line first within each group.
    std::stable_partition(entries.begin(), entries.end(), [&](const Entry& e) { return live(e, day); });
    Json views = Json::array();
    for (const Entry& entry : entries) views.push_back(entry_view(entry, day));
    return Json{{"entries", std::move(views)},
                {"limits", Json{{"chars", MAX_FACT_CHARS}, {"facts", MAX_LIVE_FACTS}}}};
}

Result<Json> command(const fs::path& root, const Json& input) {
    const Json* action = member(input, "action");
    if (!action || !action->is_string() || *action == "list") return list(root);
    if (*action == "add") return add(root, input);
    if (*action == "remove") return remove(root, input);
    return fail(std::string(UNKNOWN_ACTION));
}

Json for_turn(const fs::path& root) {
    Result<std::string> stored = read_checked(root);
    Json facts = Json::array();
    if (!stored) return facts;
    std::string day = today();
    for (const Entry& entry : parse(*stored)) {
        // Counts the facts taken, not the lines read, so skipped entries use up no place. Beyond
        // 40, later lines of the file are left out.
        if (facts.size() >= MAX_LIVE_FACTS) break;
        // Repeats the checks of add, because lines edited by hand never passed through it.
        if (!live(entry, day) || text::chars(entry.text) > MAX_FACT_CHARS ||
            files::has_secret(entry.text)) {
            continue;
        }
        facts.push_back(entry.text);
    }
    return facts;
}

Result<std::string> section(const Json& request) {
    const Json* facts = member(request, "projectFacts");
    if (!facts || !facts->is_array() || facts->empty()) return std::string();
    // Too many or too long facts fail the whole request instead of being cut silently.
    if (facts->size() > MAX_LIVE_FACTS) return fail(std::string(FACTS_TOO_LARGE));
    std::string block = std::string(FACTS_OPENING) + "\n";
    for (const Json& fact : *facts) {
        if (!fact.is_string() || text::chars(fact.get_ref<const std::string&>()) > MAX_FACT_CHARS) {
            return fail(std::string(FACTS_TOO_LARGE));
        }
        std::string line = fact.get<std::string>();
        // Keeps each fact on its own bullet; a line break inside one could otherwise pass for
        // another line of the block, even the closing one.
        std::replace(line.begin(), line.end(), '\n', ' ');
        block += "- " + line + "\n";
    }
    block += std::string(FACTS_CLOSING) + "\n\n";
    return block;
}

}  // namespace studio_core::project_memory
