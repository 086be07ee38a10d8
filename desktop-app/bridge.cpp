/*
 * Turns text posted by the page into a Message and a command's result into reply text, with a
 * token tying the page to this launch. new_token makes the token, script writes it into the
 * injected script, and parse accepts only messages that carry the same one. Every failure in parse
 * gives the same refusal, so the sender does not learn which check stopped it.
 */
#include "desktop-app/bridge.hpp"

#include "desktop-app/ui_assets.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>

namespace kiv_studio::bridge {

namespace {

using studio_core::fail;

Result<Message> refused() { return fail(std::string(CALLER_REFUSED)); }

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding counts only in the last two places of the final group, and nothing but
            // padding may follow it. "TQ==" gives the values 19, 16, 0, 0, so triple is 0x4D0000
            // and, with pad at 2, just the byte 0x4D is written.
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pad;
            } else if (pad > 0 || (v[k] = base64_value(c)) < 0) {
                return std::nullopt;
            }
        }
        unsigned triple = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out.push_back(static_cast<char>(triple >> 16));
        if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xff));
        if (pad < 1) out.push_back(static_cast<char>(triple & 0xff));
    }
    return out;
}

}  // namespace

std::string new_token() {
    std::array<unsigned char, 16> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        // Without a random token the bridge cannot tell our page from any other.
        std::abort();
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : raw) {
        token.push_back(HEX[b >> 4]);
        token.push_back(HEX[b & 15]);
    }
    return token;
}

std::string script(std::string_view token) {
    std::string text(ui_assets::text(SCRIPT_ASSET));
    // The dumped literal brings its own quotes, so the placeholder must stand bare in the script
    // asset, not inside a string.
    std::string literal = studio_core::dump_compact(Json(std::string(token)));
    if (auto at = text.find(TOKEN_PLACEHOLDER); at != std::string::npos) {
        text.replace(at, TOKEN_PLACEHOLDER.size(), literal);
    }
    return text;
}

Result<Message> parse(std::string_view text, std::string_view token) {
    auto parsed = studio_core::parse_json(text);
    if (!parsed || !parsed->is_object()) return refused();
    const Json* sent = studio_core::member(*parsed, "token");
    if (!sent || !sent->is_string()) return refused();
    const auto& sent_token = sent->get_ref<const std::string&>();
    // An empty expected token would match an empty sent one, so it is refused first. The sizes
    // must agree before CRYPTO_memcmp, which reads token.size() bytes from both sides and takes
    // the same time wherever they differ.
    if (token.empty() || sent_token.size() != token.size() ||
        CRYPTO_memcmp(sent_token.data(), token.data(), token.size()) != 0) {
        return refused();
    }
    const Json* name = studio_core::member(*parsed, "name");
    if (!name || !name->is_string()) return refused();
    Message message;
    message.name = name->get<std::string>();
    // When a message has both "bytes" and "payload", the bytes win and the payload is ignored.
    if (const Json* bytes = studio_core::member(*parsed, "bytes")) {
        if (!bytes->is_string()) return refused();
        auto decoded = decode_base64(bytes->get_ref<const std::string&>());
        if (!decoded) return refused();
        message.payload.kind = framework::Payload::Kind::bytes;
        message.payload.bytes = std::move(*decoded);
        return message;
    }
    const Json* payload = studio_core::member(*parsed, "payload");
    if (!payload) return refused();
    message.payload.value = std::move((*parsed)["payload"]);
    return message;
}

std::string envelope(const Result<Json>& answer) {
    Json reply = Json::object();
    reply["ok"] = answer.ok();
    if (answer.ok()) {
        reply["value"] = answer.value();
    } else {
        reply["error"] = answer.error();
    }
    return studio_core::dump_compact(reply);
}

}  // namespace kiv_studio::bridge
