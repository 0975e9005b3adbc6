// Asio calls AcceptEx and GetAcceptExSockaddrs by name, which would import
// them from mswsock.dll. That library is not a known DLL, so the loader would
// look for it in the helper's own folder first, before the helper could
// check that folder. These definitions stand in for the import library's:
// each asks the socket's own provider for its function, the way Windows
// Sockets documents for extension functions.

#include <winsock2.h>

#include <mswsock.h>

#include <atomic>

namespace {

constexpr GUID accept_ex_id = WSAID_ACCEPTEX;
constexpr GUID get_accept_ex_sockaddrs_id = WSAID_GETACCEPTEXSOCKADDRS;
std::atomic<LPFN_ACCEPTEX> accept_ex{nullptr};
std::atomic<LPFN_GETACCEPTEXSOCKADDRS> get_accept_ex_sockaddrs{nullptr};

template <class Function>
Function extension(SOCKET s, GUID id, std::atomic<Function>& cached) {
    Function f = cached.load(std::memory_order_acquire);
    if (f != nullptr) return f;
    DWORD got = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &f, sizeof f, &got, nullptr, nullptr) != 0)
        return nullptr;
    // Every thread that gets here finds the same function.
    cached.store(f, std::memory_order_release);
    return f;
}

}  // namespace

extern "C" BOOL WINAPI AcceptEx(SOCKET listener, SOCKET accepted, PVOID buffer, DWORD data_length, DWORD local_length,
                                DWORD remote_length, LPDWORD received, LPOVERLAPPED overlapped) {
    const LPFN_ACCEPTEX f = extension(listener, accept_ex_id, accept_ex);
    // Taken from the same provider now: the addresses are read without a
    // socket, once this accept has completed.
    if (f == nullptr || extension(listener, get_accept_ex_sockaddrs_id, get_accept_ex_sockaddrs) == nullptr)
        return FALSE;  // WSAIoctl's error stays WSAGetLastError's
    return f(listener, accepted, buffer, data_length, local_length, remote_length, received, overlapped);
}

extern "C" VOID WINAPI GetAcceptExSockaddrs(PVOID buffer, DWORD data_length, DWORD local_length, DWORD remote_length,
                                            sockaddr** local, LPINT local_size, sockaddr** remote, LPINT remote_size) {
    const LPFN_GETACCEPTEXSOCKADDRS f = get_accept_ex_sockaddrs.load(std::memory_order_acquire);
    if (f != nullptr)
        return f(buffer, data_length, local_length, remote_length, local, local_size, remote, remote_size);
    // Only an accept that AcceptEx above completed has addresses to read.
    *local = nullptr;
    *local_size = 0;
    *remote = nullptr;
    *remote_size = 0;
}
