#include "platform/core_file.hpp"
#include "service/hub/core_digest.hpp"
#include "service/hub/verify.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using helper::hub::expected_core_digest;
using helper::hub::file_sha256_hex;
using helper::hub::refusal_message;
using helper::hub::verify_core_executable;
using test_support::TempDir;
using test_support::test_core_path;

constexpr const char* empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
    return s;
}

std::string refusal_for(const std::string& path) {
    auto r = verify_core_executable(path);
    return r ? std::string("(accepted)") : r.error();
}

TEST(FileSha256, HashesTheWholeFileAcrossBufferBoundaries) {
    TempDir dir;
    const struct {
        std::string content, digest;
    } cases[] = {
        {"", empty_digest},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {pattern(4096), "d67c656e01756650d77717b0839985a056ec28ffe174601d690fc407a2ceffca"},
        {pattern(4097), "a16560d668b843fb3be99ace41dbd18471f342bd3255a1d21204b35e43f74436"},
        {pattern(8192), "25df2449b2e5a35fea14e02a7158e283801a1069c9f84631b9a9dacb2f809a7f"},
        {pattern(65536), "4b640d85ab3ba30fd02c9fc9db4a8928f416322ad27022ea58a65aaee68a4df2"},
        {pattern(65537), "237356e18b503616912abb8ffaed3a72591e397d4ac294c4637917d48a3f529d"},
        {pattern(3 * 65536 + 5), "9937582fc9d65ea246b1bf6c8cdb8951b0c260f394854366097033af709f86f7"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        write_file(dir / "f", c.content);
        auto digest = file_sha256_hex((dir / "f").string());
        ASSERT_TRUE(digest) << c.content.size() << " bytes";
        EXPECT_EQ(*digest, c.digest) << c.content.size() << " bytes";
    }
}

TEST(FileSha256, FailsForWhatCannotBeRead) {
    TempDir dir;
    EXPECT_FALSE(file_sha256_hex((dir / "missing").string()));
    EXPECT_FALSE(file_sha256_hex(dir.path().string()));
    EXPECT_FALSE(file_sha256_hex(std::string("a\0b", 3)));
}

TEST(VerifyCore, RefusalMessageNamesBothDigests) {
    EXPECT_EQ(refusal_message("abc"),
              "The SHA256 hash of the program requesting execution is: abc. The helper program only allows "
              "execution of applications with the SHA256 hash: " +
                  std::string(expected_core_digest()) + ".");
}

TEST(VerifyCore, AcceptsTheCoreWhateverItsName) {
    TempDir dir;
    const std::string core = read_file(test_core_path());
    ASSERT_FALSE(core.empty());
    EXPECT_EQ(*file_sha256_hex(test_core_path().string()), expected_core_digest());
    for (const char* name : {"renamed.bin", "no-extension", "with space.exe"}) {
        write_file(dir / name, core);
        auto verified = verify_core_executable((dir / name).string());
        ASSERT_TRUE(verified) << name << ": " << verified.error();
        EXPECT_EQ(verified->path(), (dir / name).string());
    }
}

TEST(VerifyCore, RefusesEverythingElseWithItsDigest) {
    TempDir dir;
    const std::string core = read_file(test_core_path());
    std::string changed = core;
    changed[changed.size() / 2] ^= 0x01;
    write_file(dir / "changed", changed);
    write_file(dir / "longer", core + '\0');
    write_file(dir / "empty", "");

    EXPECT_EQ(refusal_for((dir / "missing").string()), refusal_message(""));
    EXPECT_EQ(refusal_for(dir.path().string()), refusal_message(""));
    EXPECT_EQ(refusal_for((dir / "empty").string()), refusal_message(empty_digest));
    for (const char* name : {"changed", "longer"}) {
        const auto digest = file_sha256_hex((dir / name).string());
        ASSERT_TRUE(digest);
        ASSERT_NE(*digest, expected_core_digest());
        EXPECT_EQ(refusal_for((dir / name).string()), refusal_message(*digest)) << name;
    }
}

TEST(VerifyCore, RefusesACoreThatIsOpenForWriting) {
    TempDir dir;
    write_file(dir / "core", read_file(test_core_path()));
    {
        std::ofstream writer(dir / "core", std::ios::binary | std::ios::app);
        EXPECT_EQ(refusal_for((dir / "core").string()), refusal_message(""));
    }
    EXPECT_EQ(refusal_for((dir / "core").string()), "(accepted)");
}

#ifdef _WIN32
TEST(CoreFile, KeepsWritersAndDeletersOutWhileHeld) {
    TempDir dir;
    write_file(dir / "core", "content");
    {
        auto file = helper::platform::CoreFile::open((dir / "core").string());
        ASSERT_TRUE(file);
        const HANDLE writer = CreateFileW((dir / "core").wstring().c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, 0, nullptr);
        EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        EXPECT_FALSE(DeleteFileW((dir / "core").wstring().c_str()));
        EXPECT_FALSE(MoveFileW((dir / "core").wstring().c_str(), (dir / "moved").wstring().c_str()));
        EXPECT_TRUE(helper::platform::CoreFile::open((dir / "core").string()));  // readers are welcome
    }
    EXPECT_TRUE(DeleteFileW((dir / "core").wstring().c_str()));
}
#else
TEST(VerifyCore, RefusesAFifoWithoutWaitingForAWriter) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(refusal_for((dir / "fifo").string()), refusal_message(""));
}

TEST(CoreFile, AWriterArrivingAfterTheOpenIsNoticedAndDoesNotHurtTheHelper) {
    TempDir dir;
    write_file(dir / "core", "content");
    {
        auto file = helper::platform::CoreFile::open((dir / "core").string());
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->confirm_unchanged());
        // The writer waits for the lease; its break notice (SIGIO) reaches this process.
        const std::string writer = "echo more >> '" + (dir / "core").string() + "' &";
        ASSERT_EQ(std::system(writer.c_str()), 0);
        bool noticed = false;
        for (int i = 0; i < 500 && !noticed; ++i) {
            noticed = !file->confirm_unchanged();
            if (!noticed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(noticed);
        EXPECT_EQ(read_file(dir / "core"), "content");
    }
    // Closing the file lets the writer in.
    for (int i = 0; i < 500 && read_file(dir / "core") == "content"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(dir / "core"), "contentmore\n");
}
#endif

}  // namespace
