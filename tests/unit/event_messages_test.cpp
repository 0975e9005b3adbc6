// The texts Event Viewer shows for the helper's events come from the message
// table in the shipped executable, not from the running helper.
#ifdef _WIN32
#include "platform/core_log.hpp"
#include "platform/system_log.hpp"

#include <windows.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace {

using helper::platform::Diagnostic;

std::wstring beside_this_test(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L"\\/") + 1) + name;
}

struct Module {
    HMODULE handle;
    explicit Module(const std::wstring& path)
        : handle(::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) {}
    ~Module() {
        if (handle != nullptr) ::FreeLibrary(handle);
    }
};

// What the event log stores for one report: the id with its severity bits,
// and the line as the one insertion string.
std::wstring format(HMODULE module, DWORD id, const wchar_t* line, DWORD* error) {
    const DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(line)};
    wchar_t* text = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                         module, id, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&text), 0,
                         reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(args)));
    *error = n == 0 ? ::GetLastError() : 0;
    std::wstring result = n == 0 ? L"" : std::wstring(text, n);
    if (text != nullptr) ::LocalFree(text);
    return result;
}

constexpr DWORD information = 0x40000000, warning = 0x80000000, error = 0xC0000000;

TEST(EventMessages, EveryKindFormatsToItsTextFromTheShippedExecutable) {
    const Module helper(beside_this_test(L"mirondel-helper.exe"));
    ASSERT_NE(helper.handle, nullptr) << ::GetLastError();
    // A line with what FormatMessage would expand were it part of the text.
    const wchar_t* line = L"helper: x %1 %n %% — ü";
    struct Case {
        Diagnostic kind;
        DWORD severity;
        const wchar_t* text;
    } cases[] = {
        {Diagnostic::listening, information, L"The helper serves its control API."},
        {Diagnostic::bind_failed, warning, L"A port of the helper's table could not be bound; the next one is tried."},
        {Diagnostic::worker_thread, error, L"The helper could not create a worker thread."},
        {Diagnostic::service_failed, error, L"The helper service stopped on a failure."},
        {Diagnostic::dispatcher_failed, error, L"The helper was started outside the service manager and ended."},
        {Diagnostic::launch_failed, error, L"The core process could not be launched."},
        {Diagnostic::connection_failed, error, L"A connection of the control API failed unexpectedly and was closed."},
        {Diagnostic::recovery_not_set, warning,
         L"The helper could not set its service's recovery actions and runs without them."},
        {Diagnostic::ports_not_reserved, warning,
         L"The helper could not reserve ports of its table with the system and serves without the reservation."},
    };
    for (const auto& c : cases) {
        const DWORD id = c.severity | static_cast<DWORD>(c.kind);
        DWORD failed = 0;
        EXPECT_EQ(format(helper.handle, id, line, &failed), std::wstring(c.text) + L"\r\n" + line)
            << "event " << static_cast<int>(c.kind) << ", error " << failed;
        EXPECT_EQ(helper::platform::severity_of(c.kind) == helper::platform::Severity::information,
                  c.severity == information);
    }
}

TEST(EventMessages, TheCoresEventsFormatToTheirTexts) {
    const Module helper(beside_this_test(L"mirondel-helper.exe"));
    ASSERT_NE(helper.handle, nullptr) << ::GetLastError();
    using helper::platform::CoreEvent;
    const wchar_t* line = L"core ended: pid 7 %1 %%";
    struct Case {
        DWORD id;
        const wchar_t* text;
    } cases[] = {
        {warning | static_cast<DWORD>(CoreEvent::started), L"The core was started."},
        {warning | static_cast<DWORD>(CoreEvent::restarted), L"The core was started again by its restart policy."},
        {warning | static_cast<DWORD>(CoreEvent::taken_over),
         L"The helper took over a core that ran across its restart."},
        {warning | static_cast<DWORD>(CoreEvent::ended), L"The core ended."},
        {warning | static_cast<DWORD>(CoreEvent::restarting),
         L"The core will be started again after its restart delay."},
        {error | static_cast<DWORD>(CoreEvent::not_restarted),
         L"The core's restart policy ended without starting it again."},
        {warning | static_cast<DWORD>(CoreEvent::lines_dropped),
         L"Lines of the core's output were not written to its log: the log could not keep up."},
        {warning | 17,
         L"The core's output is not written to its log file, whose folder or file is not the helper's own."},
    };
    for (const auto& c : cases) {
        DWORD failed = 0;
        EXPECT_EQ(format(helper.handle, c.id, line, &failed), std::wstring(c.text) + L"\r\n" + line)
            << "event " << std::hex << c.id << ", error " << failed;
    }
}

TEST(EventMessages, NoOtherIdHasAText) {
    const Module helper(beside_this_test(L"mirondel-helper.exe"));
    ASSERT_NE(helper.handle, nullptr) << ::GetLastError();
    for (const DWORD id : std::initializer_list<DWORD>{0, 8, 9, error | 9, information | 10, information | 13, error | 18,
                                                       error | 0xFFFF, warning | 1, error | 2}) {
        DWORD failed = 0;
        EXPECT_EQ(format(helper.handle, id, L"x", &failed), L"") << std::hex << id;
        EXPECT_EQ(failed, 317u) << std::hex << id;  // ERROR_MR_MID_NOT_FOUND
    }
}

}  // namespace
#endif
