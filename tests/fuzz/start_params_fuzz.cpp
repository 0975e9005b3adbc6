// Any bytes into decode_start_params: it must never crash, causes must be
// UTF-8 text with a position, and what decodes must survive a round trip.
#include "fuzz_checks.hpp"
#include "service/hub/api/start_request.hpp"

#include <charconv>
#include <cstdint>
#include <string>

namespace {

using helper::hub::decode_start_params;
using helper::hub::StartParams;

std::string json_string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            out += "\\u00";
            out += hex[u >> 4];
            out += hex[u & 0xF];
        } else {
            out += c;
        }
    }
    return out + '"';
}

std::string json_optional(const std::optional<std::string>& s) { return s ? json_string(*s) : "null"; }

// " at line {line} column {column}" closes every cause.
bool has_position(std::string_view cause, std::string_view doc) {
    const std::size_t at = cause.rfind(" at line ");
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view rest = cause.substr(at + 9);
    std::size_t line = 0, column = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), line);
    if (ec != std::errc{}) return false;
    rest.remove_prefix(p - rest.data());
    if (!rest.starts_with(" column ")) return false;
    rest.remove_prefix(8);
    auto [q, ec2] = std::from_chars(rest.data(), rest.data() + rest.size(), column);
    if (ec2 != std::errc{} || q != rest.data() + rest.size()) return false;
    std::size_t lines = 1;
    for (char c : doc) lines += c == '\n';
    return line >= 1 && line <= lines && column >= 1 && column <= doc.size() + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    auto decoded = decode_start_params(doc);
    if (!decoded) {
        FUZZ_CHECK(is_utf8(decoded.error()));
        FUZZ_CHECK(decoded.error().size() < 512);
        FUZZ_CHECK(has_position(decoded.error(), doc));
        return 0;
    }
    const StartParams& p = *decoded;
    FUZZ_CHECK(is_utf8(p.path) && is_utf8(p.arg));
    FUZZ_CHECK(!p.home_dir || is_utf8(*p.home_dir));
    FUZZ_CHECK(!p.ipc_auth || is_utf8(*p.ipc_auth));

    const std::string object = "{\"ipc_auth\":" + json_optional(p.ipc_auth) + ",\"path\":" + json_string(p.path) +
                               ",\"home_dir\":" + json_optional(p.home_dir) + ",\"arg\":" + json_string(p.arg) + "}";
    auto again = decode_start_params(object);
    FUZZ_CHECK(again && *again == p);
    const std::string array = "[" + json_string(p.path) + "," + json_string(p.arg) + "," +
                              json_optional(p.home_dir) + "," + json_optional(p.ipc_auth) + "]";
    again = decode_start_params(array);
    FUZZ_CHECK(again && *again == p);

    auto trailing = decode_start_params(std::string(doc) + " x");
    FUZZ_CHECK(!trailing && trailing.error().starts_with("trailing characters at line "));
    return 0;
}
