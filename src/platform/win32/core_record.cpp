/*
 * Keeps a small record of the service's core in the registry, so that a later helper can find it
 * again. Everything hangs on the key path that use_core_record_of stores; until that call,
 * recording and clearing do nothing and reading finds nothing. A launch writes in two steps:
 * record_launch deletes the old key and stores the launch values, then record_core adds the
 * process's values to the same key. read_core_record derives the phase from whichever values it
 * finds. A failed write is not reported to the caller.
 */
#include "platform/win32/core_record.hpp"

#include <mutex>

namespace helper::platform::win32 {
namespace {

// Guards service_key. The path is copied out under the lock, so the registry calls run without
// holding it.
std::mutex mutex;
std::wstring service_key;  // empty until the service names itself

std::wstring key_of(const std::wstring& service) { return L"SYSTEM\\CurrentControlSet\\Services\\" + service; }

std::wstring own_key() {
    std::lock_guard lock(mutex);
    return service_key;
}

// An empty service key stays empty instead of becoming `\Core`, so callers can test the result to
// learn that no service was named yet.
std::wstring record_key() {
    const std::wstring service = own_key();
    return service.empty() ? service : service + L"\\Core";
}

// Owns one registry handle and closes it at the end of the scope; a copy would close the same
// handle twice. out() closes nothing first, so it must be given to an opening call while the Key
// is still empty.
class Key {
public:
    explicit Key(HKEY key = nullptr) : key_(key) {}
    ~Key() {
        if (key_ != nullptr) ::RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return key_; }
    HKEY* out() { return &key_; }

private:
    HKEY key_;
};

bool set_value(HKEY key, const wchar_t* name, DWORD type, const void* data, DWORD size) {
    return ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

// Opens the key if it is already there, which lets record_core add to what record_launch wrote.
bool create_record_key(const std::wstring& path, Key& key) {
    return ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr,
                             key.out(), nullptr) == ERROR_SUCCESS;
}

// Type and size must both match exactly. A value of another type or a shorter one counts as
// absent, not as a partly filled T, and a longer one makes the query itself fail.
template <typename T>
std::optional<T> value(HKEY key, const wchar_t* name, DWORD type) {
    T data{};
    DWORD size = sizeof data;
    DWORD found = 0;
    if (::RegQueryValueExW(key, name, nullptr, &found, reinterpret_cast<BYTE*>(&data), &size) != ERROR_SUCCESS ||
        found != type || size != sizeof data)
        return std::nullopt;
    return data;
}

}  // namespace

void use_core_record_of(const std::wstring& service) {
    std::lock_guard lock(mutex);
    service_key = key_of(service);
}

std::wstring recorded_service_key() { return own_key(); }

void record_launch(const LaunchValues& values) noexcept {
    const std::wstring path = record_key();
    if (path.empty()) return;
    // The earlier core's values must not be read as this launch's.
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
    Key key;
    if (!create_record_key(path, key)) return;
    set_value(key.get(), L"Helper", REG_DWORD, &values.helper, sizeof values.helper);
    set_value(key.get(), L"HelperCreated", REG_QWORD, &values.helper_created, sizeof values.helper_created);
    set_value(key.get(), L"Since", REG_QWORD, &values.since, sizeof values.since);
    set_value(key.get(), L"File", REG_BINARY, &values.file, sizeof values.file);
}

void record_core(const CoreRecordValues& values) noexcept {
    const std::wstring path = record_key();
    if (path.empty()) return;
    Key key;
    if (!create_record_key(path, key)) return;
    // Creating and launching are both stored as 0, and 0 reads back as launching.
    const DWORD phase = values.phase == CoreRecordValues::Phase::running ? 1 : 0;
    // The phase last: a reader that finds it finds the rest of this record.
    set_value(key.get(), L"Pid", REG_DWORD, &values.pid, sizeof values.pid);
    set_value(key.get(), L"Created", REG_QWORD, &values.created, sizeof values.created);
    set_value(key.get(), L"Job", REG_QWORD, &values.job, sizeof values.job);
    set_value(key.get(), L"Running", REG_DWORD, &phase, sizeof phase);
}

std::optional<CoreRecordValues> read_core_record() noexcept {
    const std::wstring path = record_key();
    if (path.empty()) return std::nullopt;
    Key key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS)
        return std::nullopt;
    CoreRecordValues record;
    // The four launch values count together: if one is missing, record.launch keeps its zeros.
    const auto helper = value<DWORD>(key.get(), L"Helper", REG_DWORD);
    const auto helper_created = value<std::uint64_t>(key.get(), L"HelperCreated", REG_QWORD);
    const auto since = value<std::uint64_t>(key.get(), L"Since", REG_QWORD);
    const auto file = value<FILE_ID_INFO>(key.get(), L"File", REG_BINARY);
    // A record of an earlier version has no launch values.
    if (helper && helper_created && since && file) record.launch = {*helper, *helper_created, *since, *file};
    const auto running = value<DWORD>(key.get(), L"Running", REG_DWORD);
    const auto pid = value<DWORD>(key.get(), L"Pid", REG_DWORD);
    const auto created = value<std::uint64_t>(key.get(), L"Created", REG_QWORD);
    const auto job = value<std::uint64_t>(key.get(), L"Job", REG_QWORD);
    // If record_core stopped before its last write, Running is absent; a Pid already stored is
    // then ignored and the record is reported as creating.
    if (running && pid && created && job) {
        record.phase = *running == 1 ? CoreRecordValues::Phase::running : CoreRecordValues::Phase::launching;
        record.pid = *pid;
        record.created = *created;
        record.job = *job;
        return record;
    }
    // Helper is still 0 when the launch values were incomplete, and without the core's values
    // either there is nothing to report.
    if (record.launch.helper == 0) return std::nullopt;
    record.phase = CoreRecordValues::Phase::creating;
    return record;
}

void clear_core_record() noexcept {
    const std::wstring path = record_key();
    if (!path.empty()) ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
}

}  // namespace helper::platform::win32
