// Test core: a program for the helper to launch in tests. Its first argument
// is a script of steps separated by ';', each a verb and an optional operand
// after one blank. Unknown steps are skipped; an empty script means "argv".
// Output goes to standard error unless said otherwise; then it exits with 0.
//
//   argv          "argc N", then "argv I HEX" per argument (HEX: its bytes)
//   env NAME      "env NAME=VALUE" or "env NAME unset"
//   environ       "environ NAME=VALUE" per variable
//   lines N       "line 1" to "line N"
//   wide N SIZE [MS]  N lines of SIZE bytes ("wide I " and filler), MS ms apart
//   bytes HEX     the given bytes, nothing added
//   stdout TEXT   TEXT and a line feed on standard output
//   fds           "fds" and the open descriptors (Linux)
//   pid           "pid N"
//   child MS      starts a child that sleeps MS ms, holding the standard
//                 error too: "child N"
//   detached MS   the same in a session of its own (Linux; Windows: a
//                 detached process): "detached N"
//   sleep MS      sleeps MS milliseconds
//   await PATH    waits until a file PATH exists
//   exit N        exits at once with status N
//   count FILE N  adds one to the number in FILE (none: 0) and writes
//                 "count K at MS" (MS: the system clock's milliseconds since
//                 1970); while K <= N exits at once with status 3
//   segv          ends itself with SIGSEGV (Windows: the status of an
//                 access violation, 0xC0000005)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <dirent.h>
#include <time.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

void err(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void line(const std::string& text) { err(text + "\n"); }

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

#ifdef _WIN32
std::string narrow(const wchar_t* w, int len = -1) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
    if (len < 0 && !s.empty()) s.pop_back();  // the NUL
    return s;
}
#endif

std::vector<std::string> environment() {
    std::vector<std::string> env;
#ifdef _WIN32
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) env.push_back(narrow(p));
    FreeEnvironmentStringsW(block);
#else
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
#endif
    return env;
}

// Starts a copy of the process that only sleeps `ms`; its pid, or 0.
unsigned long start_child(const std::string& ms, bool detached) {
#ifdef _WIN32
    wchar_t self[MAX_PATH];
    if (GetModuleFileNameW(nullptr, self, MAX_PATH) == 0) return 0;
    std::wstring line = L"\"" + std::wstring(self) + L"\" \"sleep " + std::wstring(ms.begin(), ms.end()) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, detached ? DETACHED_PROCESS : 0, nullptr, nullptr,
                        &startup, &info))
        return 0;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return info.dwProcessId;
#else
    const long total = std::stol(ms);
    const pid_t pid = fork();
    if (pid == 0) {
        if (detached) setsid();
        timespec pause{total / 1000, (total % 1000) * 1000000};
        while (nanosleep(&pause, &pause) != 0) {
        }
        _exit(0);
    }
    return pid > 0 ? static_cast<unsigned long>(pid) : 0;
#endif
}

void run_step(std::string_view verb, std::string_view operand, const std::vector<std::string>& args) {
    if (verb == "argv") {
        line("argc " + std::to_string(args.size()));
        for (std::size_t i = 0; i < args.size(); ++i) line("argv " + std::to_string(i) + " " + hex(args[i]));
    } else if (verb == "env") {
        const std::string prefix = std::string(operand) + "=";
        for (const auto& e : environment())
            if (e.compare(0, prefix.size(), prefix) == 0) return line("env " + e);
        line("env " + std::string(operand) + " unset");
    } else if (verb == "environ") {
        for (const auto& e : environment()) line("environ " + e);
    } else if (verb == "lines") {
        const long n = std::stol(std::string(operand));
        for (long i = 1; i <= n; ++i) line("line " + std::to_string(i));
    } else if (verb == "wide") {
        std::istringstream in{std::string(operand)};
        std::size_t n = 0, size = 0, pause = 0;
        if (!(in >> n >> size)) return;
        in >> pause;
        for (std::size_t i = 1; i <= n; ++i) {
            std::string text = "wide " + std::to_string(i) + " ";
            text.resize(std::max(size, text.size()), 'w');
            line(text);
            if (pause != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
    } else if (verb == "bytes") {
        err(unhex(operand));
    } else if (verb == "stdout") {
        std::fwrite(operand.data(), 1, operand.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    } else if (verb == "fds") {
#ifdef _WIN32
        line("fds unsupported");
#else
        std::string text = "fds";
        DIR* dir = opendir("/proc/self/fd");
        if (dir != nullptr) {
            std::vector<int> fds;
            while (const dirent* d = readdir(dir))
                if (d->d_name[0] != '.' && std::atoi(d->d_name) != dirfd(dir)) fds.push_back(std::atoi(d->d_name));
            closedir(dir);
            std::sort(fds.begin(), fds.end());
            for (int fd : fds) text += " " + std::to_string(fd);
        }
        line(text);
#endif
    } else if (verb == "pid") {
#ifdef _WIN32
        line("pid " + std::to_string(GetCurrentProcessId()));
#else
        line("pid " + std::to_string(getpid()));
#endif
    } else if (verb == "child" || verb == "detached") {
        line(std::string(verb) + " " + std::to_string(start_child(std::string(operand), verb == "detached")));
    } else if (verb == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(std::string(operand))));
    } else if (verb == "await") {
        // A step that the test takes when it is ready, not after a guessed delay.
        while (!std::filesystem::exists(std::filesystem::path(std::string(operand))))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (verb == "count") {
        const std::size_t blank = operand.rfind(' ');
        const std::string file(operand.substr(0, blank));
        const long failures = std::stol(std::string(operand.substr(blank + 1)));
        long count = 0;
        if (FILE* in = std::fopen(file.c_str(), "r")) {
            if (std::fscanf(in, "%ld", &count) != 1) count = 0;
            std::fclose(in);
        }
        ++count;
        if (FILE* out = std::fopen(file.c_str(), "w")) {
            std::fprintf(out, "%ld\n", count);
            std::fclose(out);
        }
        const auto now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
        line("count " + std::to_string(count) + " at " + std::to_string(now.count()));
        if (count <= failures) std::_Exit(3);
    } else if (verb == "segv") {
#ifdef _WIN32
        // The crash's status without the debugger a real fault would call up.
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
#else
        std::signal(SIGSEGV, SIG_DFL);
        std::raise(SIGSEGV);
#endif
    } else if (verb == "exit") {
        std::fflush(stdout);
        std::_Exit(std::atoi(std::string(operand).c_str()));
    }
}

int run(const std::vector<std::string>& args) {
    const std::string script = args.size() > 1 && !args[1].empty() ? args[1] : "argv";
    std::size_t start = 0;
    while (start <= script.size()) {
        std::size_t end = script.find(';', start);
        if (end == std::string::npos) end = script.size();
        const std::string_view step = std::string_view(script).substr(start, end - start);
        const std::size_t blank = step.find(' ');
        const std::string_view verb = step.substr(0, blank);
        const std::string_view operand = blank == std::string_view::npos ? "" : step.substr(blank + 1);
        try {
            run_step(verb, operand, args);
        } catch (const std::exception&) {
            // A malformed operand: the step is skipped like an unknown one.
        }
        start = end + 1;
    }
    return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    // Exact bytes on standard error, no CR added.
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(narrow(argv[i]));
    return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
