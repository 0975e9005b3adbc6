#include "platform/loopback_peer.hpp"

#include "platform/unique_handle.hpp"
#include "platform/win32/wide.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which it needs.
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace helper::platform {
namespace {

static_assert(sizeof(TcpOwnerRow) == sizeof(MIB_TCPROW_OWNER_PID));
static_assert(offsetof(TcpOwnerRow, local_port) == offsetof(MIB_TCPROW_OWNER_PID, dwLocalPort));
static_assert(offsetof(TcpOwnerRow, remote_address) == offsetof(MIB_TCPROW_OWNER_PID, dwRemoteAddr));
static_assert(offsetof(TcpOwnerRow, owning_pid) == offsetof(MIB_TCPROW_OWNER_PID, dwOwningPid));

using GetTcpTable = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, TCP_TABLE_CLASS, ULONG);

// Looked up at run time from System32: imported, the DLL (no KnownDLL) would
// be looked for in the helper's folder first.
GetTcpTable get_extended_tcp_table() {
    static const GetTcpTable fn = [] {
        const HMODULE dll = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return dll ? reinterpret_cast<GetTcpTable>(
                         reinterpret_cast<void*>(::GetProcAddress(dll, "GetExtendedTcpTable")))
                   : nullptr;
    }();
    return fn;
}

// The table's connections (no listeners), with their owners.
std::optional<std::uint32_t> owner_of_client_end(const TcpConnectionEnds& ours) {
    const GetTcpTable get_table = get_extended_tcp_table();
    if (get_table == nullptr) return std::nullopt;
    std::vector<std::byte> buffer;
    DWORD size = 0;
    // The table can grow between the call that sizes it and the one that fills it.
    for (int attempt = 0; attempt < 4; ++attempt) {
        buffer.resize(size);
        const DWORD rc = get_table(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (rc == NO_ERROR) {
            const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
            const auto* rows = reinterpret_cast<const TcpOwnerRow*>(table->table);
            return client_process(std::span(rows, table->dwNumEntries), ours);
        }
        if (rc != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
        size += 16 * sizeof(MIB_TCPROW_OWNER_PID);
    }
    return std::nullopt;
}

std::optional<std::string> user_of_process(std::uint32_t pid) {
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return std::nullopt;
    HANDLE raw_token = nullptr;
    if (!::OpenProcessToken(process.get(), TOKEN_QUERY, &raw_token)) return std::nullopt;
    UniqueHandle token(raw_token);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::vector<std::byte> buffer(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return std::nullopt;
    const std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(text, &::LocalFree);
    return win32::narrow(text);
}

}  // namespace

LoopbackPeer loopback_peer(const TcpConnectionEnds& ours, PeerDetail) noexcept {
    try {
        const auto pid = owner_of_client_end(ours);
        if (!pid) return {};
        return {user_of_process(*pid), pid};
    } catch (const std::bad_alloc&) {
        return {};
    }
}

}  // namespace helper::platform
