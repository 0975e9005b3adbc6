#include "service/hub/core/verify.hpp"

#include "platform/page_buffer.hpp"
#include "platform/sha256.hpp"
#include "service/hub/core/core_digest.hpp"

#include <cstddef>

namespace helper::hub {

boost::system::result<std::string, platform::OsError> file_sha256_hex(platform::CoreFile& file,
                                                                      const std::stop_token& stop) {
    // Large blocks hash about 1.2 times as fast as 4 KiB ones (measured at
    // 64 KiB); 256 KiB is no faster, 1 MiB slower (it no longer stays in the
    // core's cache). A block of 128 KiB still answers a stop within a
    // fraction of a millisecond.
    static constexpr std::size_t block_bytes = std::size_t{128} * 1024;
    const auto block = platform::PageBuffer::allocate(block_bytes);
    if (!block) return platform::OsError{0, "no memory to read the file"};
    const std::span<std::byte> buffer = block->bytes();
    platform::Sha256 sha;
    for (;;) {
        if (stop.stop_requested()) return platform::OsError{0, "stopped before the end of the file"};
        auto n = file.read(buffer);
        if (!n) return n.error();
        if (*n == 0) break;
        sha.update(buffer.first(*n));
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const std::uint8_t b : sha.finish()) {
        text += hex[b >> 4];
        text += hex[b & 0x0f];
    }
    return text;
}

boost::system::result<std::string, platform::OsError> file_sha256_hex(std::string_view path) {
    auto file = platform::CoreFile::open(path);
    if (!file) return file.error();
    return file_sha256_hex(*file);
}

std::string refusal_message(std::string_view found) {
    std::string text = "The SHA256 hash of the program requesting execution is: ";
    text += found;
    text += ". The helper program only allows execution of applications with the SHA256 hash: ";
    text += expected_core_digest();
    text += ".";
    return text;
}

boost::system::result<platform::CoreFile, Rejection> verify_core_executable(std::string_view path,
                                                                            const std::stop_token& stop) {
    // Why a file could not be read is nobody's business: its digest is empty.
    auto file = platform::CoreFile::open(path);
    if (!file) return Rejection{refusal_message("")};
    if (auto readable = file->check_before_reading(); !readable) {
        // Its name, type and folders are told only to those who could stat it themselves.
        if (!file->reachable_by_everyone()) return Rejection{refusal_message("")};
        return Rejection{std::move(readable.error()), true};
    }
    const auto digest = file_sha256_hex(*file, stop);
    if (!digest || !file->confirm_unchanged()) return Rejection{refusal_message("")};
    // The digest of a file that not every local user may read would tell the
    // caller something about content that the helper read with its own rights.
    if (digest->size() != 64 || *digest != expected_core_digest())
        return Rejection{
            refusal_message(file->readable_by_everyone() ? std::string_view(*digest) : std::string_view())};
    return std::move(*file);
}

}  // namespace helper::hub
