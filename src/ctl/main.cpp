// mirondel-ctl: the helper's control API from a shell. Exit codes, as a
// service manager's own tool gives them: 0 done, 1 failed or refused (the
// reason on stderr, one line), 2 usage, 3 the core is not running (status),
// 4 no trusted helper answers.

#include "client/client.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef CTL_VERSION
#define CTL_VERSION "0"
#endif

namespace {

using namespace helper::client;

constexpr int exit_done = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_not_running = 3;
constexpr int exit_no_helper = 4;

constexpr const char* usage_text =
    "Usage: mirondel-ctl COMMAND [OPTION...]\n"
    "\n"
    "Commands:\n"
    "  status [--json]                    the core's state and its last lines\n"
    "  start PATH [ARG] [--home-dir DIR] [--ipc-auth-file FILE|-]\n"
    "                                     start the core (the secret is read from FILE, - for stdin)\n"
    "  stop                               stop the core and all it started\n"
    "  shutdown                           end the helper (its service manager starts it again)\n"
    "  logs [-n N] [-f] [-o short-iso|json]\n"
    "                                     the core's last lines; -f follows them\n"
    "  wait running|exited|stopped [--timeout S]\n"
    "                                     wait until the core is in that state\n"
    "\n"
    "Options:\n"
    "  --help                             show this help\n"
    "  --version                          show the version\n"
    "\n"
    "Exit status: 0 done, 1 failed or refused, 2 usage, 3 the core is not running (status),\n"
    "4 no trusted helper answers.\n";

struct Usage {
    std::string text;
};

// One line on stderr: a multi-line reason would break scripts that read it.
int fail(int code, std::string reason) {
    for (char& c : reason)
        if (c == '\n' || c == '\r') c = ' ';
    std::cerr << "mirondel-ctl: " << reason << '\n';
    return code;
}

void warn_skipped(const Client& client) {
    for (const std::string& s : client.skipped()) std::cerr << "mirondel-ctl: " << s << '\n';
}

std::string read_secret(const std::string& file) {
    std::string secret;
    if (file == "-") {
        secret.assign(std::istreambuf_iterator<char>(std::cin), {});
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw Failed("cannot read " + file);
        secret.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A file written by echo or an editor ends with a line feed that is no part of the secret.
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    return secret;
}

std::string json_status(const CoreStatus& s, const std::vector<std::string>& lines) {
    std::string out = "{\"port\":" + std::to_string(s.port) + ",\"server\":" + json_string(s.server) +
                      ",\"digest\":" + json_string(s.digest) + ",\"state\":" + json_string(s.state) +
                      ",\"pid\":" + (s.pid ? std::to_string(*s.pid) : "null") +
                      ",\"exit_code\":" + (s.exit_code ? std::to_string(*s.exit_code) : "null") + ",\"lines\":[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += ',';
        out += json_string(lines[i]);
    }
    return out + "]}";
}

int status(Client& client, const std::vector<std::string>& args) {
    bool json = false;
    for (const std::string& a : args) {
        if (a == "--json") json = true;
        else throw Usage{"status: unknown option " + a};
    }
    const CoreStatus s = client.status();
    warn_skipped(client);
    std::vector<std::string> lines = client.logs();
    constexpr std::size_t shown = 10;
    if (lines.size() > shown) lines.erase(lines.begin(), lines.end() - shown);
    if (json) {
        std::cout << json_status(s, lines) << '\n';
    } else {
        std::cout << "* " << s.server << " on 127.0.0.1:" << s.port << '\n' << "    Core: " << s.state;
        if (s.pid) std::cout << " (pid " << *s.pid;
        if (s.exit_code) std::cout << ", exit code " << *s.exit_code;
        if (s.pid) std::cout << ')';
        std::cout << "\n  Digest: " << s.digest << '\n';
        if (!lines.empty()) std::cout << '\n';
        for (const std::string& l : lines) std::cout << l << '\n';
    }
    return s.state == "running" ? exit_done : exit_not_running;
}

int start(Client& client, const std::vector<std::string>& args) {
    StartRequest request;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--home-dir" || a == "--ipc-auth-file") {
            if (i + 1 == args.size()) throw Usage{"start: " + a + " needs a value"};
            if (a == "--home-dir") request.home_dir = args[++i];
            else request.ipc_auth = read_secret(args[++i]);
        } else if (a.starts_with("--") && a != "--") {
            throw Usage{"start: unknown option " + a};
        } else {
            positional.push_back(a);
        }
    }
    if (positional.empty() || positional.size() > 2) throw Usage{"start: PATH [ARG] expected"};
    request.path = positional[0];
    if (positional.size() == 2) request.arg = positional[1];
    client.start(request);
    warn_skipped(client);
    return exit_done;
}

int no_arguments(const std::string& command, const std::vector<std::string>& args) {
    if (!args.empty()) throw Usage{command + ": unexpected argument " + args.front()};
    return exit_done;
}

std::string print_entry(const std::string& output, const std::string& id, const std::string& text) {
    if (output == "json")
        return "{\"id\":" + (id.empty() ? std::string("null") : json_string(id)) + ",\"message\":" + json_string(text) +
               "}";
    // The helper's entries carry no time yet: short-iso shows the line alone.
    return text;
}

int logs(Client& client, const std::vector<std::string>& args) {
    std::optional<std::size_t> count;
    bool follow = false;
    std::string output = "short-iso";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-f" || a == "--follow") {
            follow = true;
        } else if (a == "-n" || a == "--lines" || a == "-o" || a == "--output") {
            if (i + 1 == args.size()) throw Usage{"logs: " + a + " needs a value"};
            const std::string& v = args[++i];
            if (a == "-o" || a == "--output") {
                if (v != "short-iso" && v != "json") throw Usage{"logs: unknown output " + v};
                output = v;
            } else {
                if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 9)
                    throw Usage{"logs: -n takes a number"};
                count = std::stoul(v);
            }
        } else {
            throw Usage{"logs: unknown option " + a};
        }
    }
    if (!follow) {
        std::vector<std::string> lines = client.logs();
        warn_skipped(client);
        if (count && lines.size() > *count) lines.erase(lines.begin(), lines.end() - static_cast<long>(*count));
        for (const std::string& l : lines) std::cout << print_entry(output, "", l) << '\n';
        return exit_done;
    }
    // The stream begins with the ring: of it only the last N are shown, counted
    // on /logs just before (the ring may move in between by a line or two).
    std::size_t skip = 0;
    if (count) {
        const std::size_t held = client.logs().size();
        skip = held > *count ? held - *count : 0;
    }
    client.follow("", [&](const Event& e) {
        if (e.type == "log") {
            if (skip > 0) {
                --skip;
                return true;
            }
            std::cout << print_entry(output, e.id, e.data) << std::endl;
        } else if (e.type == "gap") {
            std::cerr << "mirondel-ctl: "
                      << (e.data == "unknown" ? "the helper restarted; lines may be missing"
                                              : e.data + " lines were lost")
                      << '\n';
            skip = 0;
        }
        return true;
    });
    return exit_done;
}

int wait(Client& client, const std::vector<std::string>& args) {
    std::optional<std::string> state;
    std::string named;
    std::optional<double> timeout;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--timeout") {
            if (i + 1 == args.size()) throw Usage{"wait: --timeout needs seconds"};
            std::istringstream in(args[++i]);
            double s = -1;
            if (!(in >> s) || !in.eof() || s < 0 || s > 1e7) throw Usage{"wait: --timeout takes seconds"};
            timeout = s;
        } else if (!state && (a == "running" || a == "exited" || a == "stopped")) {
            named = a;
            state = a == "stopped" ? "none" : a;
        } else {
            throw Usage{"wait: running, exited or stopped expected, not " + a};
        }
    }
    if (!state) throw Usage{"wait: running, exited or stopped expected"};
    const auto limit = timeout ? std::chrono::milliseconds(static_cast<long long>(*timeout * 1000))
                               : std::chrono::milliseconds(std::chrono::hours(24 * 365));
    if (client.wait_for(*state, limit)) return exit_done;
    return fail(exit_failed, "timed out waiting for the core to be " + named);
}

int run(const std::vector<std::string>& argv) {
    if (argv.empty()) throw Usage{"a command is expected"};
    const std::string& command = argv.front();
    const std::vector<std::string> args(argv.begin() + 1, argv.end());
    if (command == "--help" || command == "-h" || command == "help") {
        std::cout << usage_text;
        return exit_done;
    }
    if (command == "--version") {
        std::cout << "mirondel-ctl " CTL_VERSION "\n";
        return exit_done;
    }
    Client client;
    if (command == "status") return status(client, args);
    if (command == "start") return start(client, args);
    if (command == "stop") {
        no_arguments(command, args);
        client.stop();
        warn_skipped(client);
        return exit_done;
    }
    if (command == "shutdown") {
        no_arguments(command, args);
        client.shutdown();
        warn_skipped(client);
        return exit_done;
    }
    if (command == "logs") return logs(client, args);
    if (command == "wait") return wait(client, args);
    throw Usage{"unknown command " + command};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        return run(args);
    } catch (const Usage& u) {
        std::cerr << "mirondel-ctl: " << u.text << "\nTry 'mirondel-ctl --help'.\n";
        return exit_usage;
    } catch (const NoHelper& e) {
        return fail(exit_no_helper, e.what());
    } catch (const Refused& e) {
        return fail(exit_failed, e.what());
    } catch (const Failed& e) {
        return fail(exit_failed, e.what());
    } catch (const std::exception& e) {
        return fail(exit_failed, e.what());
    }
}
