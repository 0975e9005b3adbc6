#include "platform/win32/core_record.hpp"

#include <mutex>

namespace helper::platform::win32 {
namespace {

std::mutex mutex;
std::wstring service_key;  // empty until the service names itself

std::wstring key_of(const std::wstring& service) { return L"SYSTEM\\CurrentControlSet\\Services\\" + service; }

std::wstring own_key() {
    std::lock_guard lock(mutex);
    return service_key;
}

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

void record_core(const CoreRecordValues& values) noexcept {
    const std::wstring service = own_key();
    if (service.empty()) return;
    Key key;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (service + L"\\Core").c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                          KEY_SET_VALUE, nullptr, key.out(), nullptr) != ERROR_SUCCESS)
        return;
    const DWORD phase = values.phase == CoreRecordValues::Phase::running ? 1 : 0;
    // The phase last: a reader that finds it finds the rest of this record.
    set_value(key.get(), L"Pid", REG_DWORD, &values.pid, sizeof values.pid);
    set_value(key.get(), L"Created", REG_QWORD, &values.created, sizeof values.created);
    set_value(key.get(), L"Job", REG_QWORD, &values.job, sizeof values.job);
    set_value(key.get(), L"Running", REG_DWORD, &phase, sizeof phase);
}

std::optional<CoreRecordValues> read_core_record() noexcept {
    const std::wstring service = own_key();
    if (service.empty()) return std::nullopt;
    Key key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (service + L"\\Core").c_str(), 0, KEY_QUERY_VALUE, key.out()) !=
        ERROR_SUCCESS)
        return std::nullopt;
    const auto running = value<DWORD>(key.get(), L"Running", REG_DWORD);
    const auto pid = value<DWORD>(key.get(), L"Pid", REG_DWORD);
    const auto created = value<std::uint64_t>(key.get(), L"Created", REG_QWORD);
    const auto job = value<std::uint64_t>(key.get(), L"Job", REG_QWORD);
    if (!running || !pid || !created || !job) return std::nullopt;
    return CoreRecordValues{*running == 1 ? CoreRecordValues::Phase::running : CoreRecordValues::Phase::launching, *pid,
                            *created, *job};
}

void clear_core_record() noexcept {
    const std::wstring service = own_key();
    if (!service.empty()) ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (service + L"\\Core").c_str());
}

bool hold_before_resume() noexcept {
    const std::wstring service = own_key();
    if (service.empty()) return false;
    Key key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, service.c_str(), 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS)
        return false;
    return ::RegQueryValueExW(key.get(), L"TestHoldBeforeResume", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

}  // namespace helper::platform::win32
