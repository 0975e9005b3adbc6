// mirondel-ctl: the helper's control API from a shell. Exit codes, as a
// service manager's own tool gives them: 0 done, 1 failed or refused (the
// reason on stderr, one line), 2 usage, 3 the core is not running (status),
// 4 no trusted helper answers.

#include "client/client.hpp"

#include <boost/json.hpp>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include "platform/win32/wide.hpp"

#include <memory>
#endif

#ifndef CTL_VERSION
#define CTL_VERSION "0"
#endif

namespace {

using namespace helper::client;
namespace json = boost::json;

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
    "  start PATH [ARG] [--home-dir DIR] [--ipc-auth-file FILE|-] [--restart no|on-failure|always]\n"
    "                                     start the core (the secret is read from FILE, - for stdin)\n"
    "  stop                               stop the core and all it started\n"
    "  shutdown                           end the helper (its service manager starts it again)\n"
    "  logs [-n N] [-f] [-o cat|short-iso|json]\n"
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
        // The arguments are UTF-8 on every system; the path must not go through an ANSI code page.
        std::ifstream in(std::filesystem::path(std::u8string(file.begin(), file.end())), std::ios::binary);
        if (!in) throw Failed("cannot read " + file);
        secret.assign(std::istreambuf_iterator<char>(in), {});
    }
    // A file written by echo or an editor ends with a line feed that is no part of the secret.
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r')) secret.pop_back();
    return secret;
}

std::string json_status(const CoreStatus& s, const std::vector<std::string>& lines) {
    json::object doc;
    doc["port"] = s.port;
    doc["server"] = s.server;
    doc["digest"] = s.digest;
    doc["state"] = s.state;
    doc["pid"] = s.pid ? json::value(*s.pid) : json::value(nullptr);
    doc["exit_code"] = s.exit_code ? json::value(*s.exit_code) : json::value(nullptr);
    json::array shown;
    for (const std::string& l : lines) shown.emplace_back(l);
    doc["lines"] = std::move(shown);
    return json::serialize(doc);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian), without the
// system's time zone functions, which differ between the two systems.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// "2027-01-01T10:45:00.123Z" as the helper writes its times.
std::optional<std::time_t> parse_utc(std::string_view text) {
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    char tail = 0;
    if (text.size() < 20 ||
        std::sscanf(std::string(text).c_str(), "%4d-%2u-%2uT%2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &sec, &tail) != 7 ||
        (tail != '.' && tail != 'Z') || text.back() != 'Z' || mo < 1 || mo > 12 || d < 1 || d > 31)
        return std::nullopt;
    return static_cast<std::time_t>(days_from_civil(y, mo, d) * 86400 + std::int64_t{h} * 3600 + std::int64_t{mi} * 60 +
                                    sec);
}

// In local time with its offset, as a service manager's journal shows it in
// short-iso: "2027-01-01T11:45:00+0100". A time that cannot be read is shown as given.
std::string local_iso(const std::string& utc) {
    const std::optional<std::time_t> t = parse_utc(utc);
    if (!t) return utc;
    std::tm local{};
#ifdef _WIN32
    if (::localtime_s(&local, &*t) != 0) return utc;
#else
    if (!::localtime_r(&*t, &local)) return utc;
#endif
    const std::int64_t local_seconds = days_from_civil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                                                       static_cast<unsigned>(local.tm_mday)) *
                                           86400 +
                                       std::int64_t{local.tm_hour} * 3600 + std::int64_t{local.tm_min} * 60 +
                                       local.tm_sec;
    const std::int64_t offset_minutes = (local_seconds - *t) / 60;
    const std::int64_t magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, offset_minutes < 0 ? '-' : '+',
                  static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
    return text;
}

const json::value* member(const json::value& v, std::string_view a, std::string_view b = {}) {
    const json::object* o = v.if_object();
    const json::value* m = o ? o->if_contains(a) : nullptr;
    if (m && !b.empty()) {
        o = m->if_object();
        m = o ? o->if_contains(b) : nullptr;
    }
    return m && !m->is_null() ? m : nullptr;
}

std::string text_of(const json::value* v) {
    if (!v) return {};
    if (v->is_string()) return std::string(v->get_string());
    return json::serialize(*v);
}

std::string time_of(const json::value* v) { return v && v->is_string() ? local_iso(text_of(v)) : std::string(); }

// "exit code 3", "exit code 137, signal 9"; empty while the end is not known.
std::string end_cause(const json::value& v) {
    std::string out;
    if (const json::value* code = member(v, "exit_code")) out = "exit code " + text_of(code);
    if (const json::value* hex = member(v, "exit_code_hex"); hex && hex->is_string()) {
        // Only where it says more than the decimal: an NTSTATUS.
        const std::string h = text_of(hex);
        if (h.size() == 10 && h[2] >= '8') out += " (" + h + ")";
    }
    if (const json::value* sig = member(v, "signal")) out += (out.empty() ? "" : ", ") + ("signal " + text_of(sig));
    return out;
}

void print_label(const char* label) {
    const std::string l = label;
    std::cout << std::string(l.size() < 9 ? 9 - l.size() : 0, ' ') << l << ' ';
}

// A unit's status as a service manager shows it: the helper, the core, its
// policy and last ends, then its last lines.
void print_status(const json::value& doc, const CoreStatus& ping, const std::vector<std::string>& lines) {
    std::cout << "* " << ping.server << " on 127.0.0.1:" << text_of(member(doc, "helper", "port")) << " (pid "
              << text_of(member(doc, "helper", "pid")) << ", since " << time_of(member(doc, "helper", "started"))
              << ")\n";
    const json::value* core = member(doc, "core");
    const json::value none;
    const json::value& c = core ? *core : none;
    const std::string state = text_of(member(c, "state"));
    print_label("Core:");
    std::cout << (state.empty() ? "none" : state);
    if (const json::value* pid = member(c, "pid")) {
        std::cout << " (pid " << text_of(pid);
        if (const std::string cause = state == "running" ? "" : end_cause(c); !cause.empty())
            std::cout << ", " << cause;
        std::cout << ')';
    }
    if (const json::value* started = member(c, "started")) std::cout << " since " << time_of(started);
    std::cout << '\n';
    if (const json::value* path = member(c, "path")) {
        print_label("Path:");
        std::cout << text_of(path) << '\n';
    }
    if (const json::value* run = member(c, "run")) {
        print_label("Run:");
        std::cout << text_of(run) << ", restarts " << text_of(member(c, "restarts")) << " (policy "
                  << (member(c, "policy") ? text_of(member(c, "policy")) : "no") << ')';
        if (const json::value* in = member(c, "next_restart_in_ms"); in && in->is_number()) {
            char left[32];
            std::snprintf(left, sizeof left, "%.1f", in->to_number<double>() / 1000);
            std::cout << ", next restart in " << left << " s";
        }
        std::cout << '\n';
    }
    print_label("Digest:");
    std::cout << ping.digest << '\n';
    const json::value* ends = member(doc, "ends");
    if (ends && ends->is_array() && !ends->get_array().empty()) {
        const char* label = "Ends:";
        for (const json::value& e : ends->get_array()) {
            print_label(label);
            label = "";
            const std::string asked = text_of(member(e, "asked"));
            std::string cause = end_cause(e);
            std::cout << "run " << text_of(member(e, "run")) << ", pid " << text_of(member(e, "pid")) << ": "
                      << (cause.empty() ? "ended" : cause) << ", "
                      << (asked == "none" || asked.empty() ? std::string("by itself") : "asked (" + asked + ")") << "; "
                      << time_of(member(e, "started")) << " to " << time_of(member(e, "ended"));
            if (const json::value* ms = member(e, "run_time_ms"); ms && ms->is_number()) {
                char took[32];
                std::snprintf(took, sizeof took, "%.3f", ms->to_number<double>() / 1000);
                std::cout << " (" << took << " s)";
            }
            std::cout << '\n';
        }
    }
    if (!lines.empty()) std::cout << '\n';
    for (const std::string& l : lines) std::cout << l << '\n';
}

int status(Client& client, const std::vector<std::string>& args) {
    bool as_json = false;
    for (const std::string& a : args) {
        if (a == "--json") as_json = true;
        else throw Usage{"status: unknown option " + a};
    }
    const CoreStatus s = client.status();
    warn_skipped(client);
    const std::optional<std::string> document = client.status_document();
    std::vector<std::string> lines = client.logs();
    constexpr std::size_t shown = 10;
    if (lines.size() > shown) lines.erase(lines.begin(), lines.end() - shown);
    if (!document) {
        // A helper older than the status document: what ping's fields tell.
        if (as_json) {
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
    boost::system::error_code ec;
    const json::value doc = json::parse(*document, ec);
    if (ec || !doc.is_object()) throw Failed("the helper's status document is not JSON: " + ec.message());
    if (as_json) std::cout << *document << '\n';
    else print_status(doc, s, lines);
    return text_of(member(doc, "core", "state")) == "running" ? exit_done : exit_not_running;
}

int start(Client& client, const std::vector<std::string>& args) {
    StartRequest request;
    std::vector<std::string> positional;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--home-dir" || a == "--ipc-auth-file" || a == "--restart") {
            if (i + 1 == args.size()) throw Usage{"start: " + a + " needs a value"};
            const std::string& value = args[++i];
            if (a == "--home-dir") {
                request.home_dir = value;
            } else if (a == "--restart") {
                if (value != "no" && value != "on-failure" && value != "always")
                    throw Usage{"start: --restart is no, on-failure or always"};
                request.restart = value;
            } else {
                request.ipc_auth = read_secret(value);
            }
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

// One entry in the chosen output: "cat" the line alone, "short-iso" with its
// time and writer as a journal shows them, "json" one object per line.
std::string format_entry(const std::string& output, const std::string& id, const LogEntry& e) {
    if (output == "json") {
        json::object o;
        o["id"] = id.empty() ? json::value(nullptr) : json::value(id);
        o["message"] = e.text;
        o["time"] = e.time.empty() ? json::value(nullptr) : json::value(e.time);
        o["run"] = e.run ? json::value(*e.run) : json::value(nullptr);
        o["pid"] = e.pid ? json::value(*e.pid) : json::value(nullptr);
        return json::serialize(o);
    }
    // A helper whose entries carry no time: the line alone.
    if (output == "cat" || e.time.empty()) return e.text;
    return local_iso(e.time) + (e.pid ? " core[" + std::to_string(*e.pid) + "]: " : std::string(" helper: ")) + e.text;
}

LogEntry entry_of(const Event& e, EventFormat format) {
    if (format == EventFormat::json)
        if (std::optional<LogEntry> entry = parse_log_entry(e.data)) return *std::move(entry);
    return {e.data, "", std::nullopt, std::nullopt};
}

void warn_gap(const Event& e) {
    std::cerr << "mirondel-ctl: "
              << (e.data == "unknown" ? "the helper restarted; lines may be missing" : e.data + " lines were lost")
              << '\n';
}

// The entry number of an id "<run>-<n>", and its run.
std::optional<std::uint64_t> entry_number(const std::string& id, const std::string& epoch) {
    if (id.size() <= epoch.size() + 1 || id.compare(0, epoch.size(), epoch) != 0 || id[epoch.size()] != '-')
        return std::nullopt;
    std::uint64_t n = 0;
    const char* first = id.data() + epoch.size() + 1;
    const auto [end, ec] = std::from_chars(first, id.data() + id.size(), n);
    if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
    return n;
}

// The ring's tail at one moment, the status document's: the newest entry's
// number and the id to resume after so that the stream begins with the last
// `count` entries. None from a helper without the document.
struct RingTail {
    std::string epoch;
    std::uint64_t newest = 0;  // 0: the ring held nothing
    std::string resume;        // empty: the whole ring
};

std::optional<RingTail> ring_tail(Client& client, std::optional<std::size_t> count) {
    const std::optional<std::string> document = client.status_document();
    if (!document) return std::nullopt;
    boost::system::error_code ec;
    const json::value doc = json::parse(*document, ec);
    if (ec) throw Failed("the helper's status document is not JSON: " + ec.message());
    RingTail tail;
    tail.epoch = text_of(member(doc, "log", "run_epoch"));
    const auto first = entry_number(text_of(member(doc, "log", "first_id")), tail.epoch);
    const auto newest = entry_number(text_of(member(doc, "log", "last_id")), tail.epoch);
    if (!first || !newest) return tail;
    tail.newest = *newest;
    if (count && *count < *newest - *first + 1) tail.resume = tail.epoch + "-" + std::to_string(*newest - *count);
    return tail;
}

// A helper without the status document, whose entries carry no time.
int legacy_logs(Client& client, std::optional<std::size_t> count, bool follow, const std::string& output) {
    if (!follow) {
        std::vector<std::string> lines = client.logs();
        if (count && lines.size() > *count) lines.erase(lines.begin(), lines.end() - static_cast<long>(*count));
        for (const std::string& l : lines) std::cout << format_entry(output, "", {l, "", {}, {}}) << '\n';
        return exit_done;
    }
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
            std::cout << format_entry(output, e.id, entry_of(e, EventFormat::text)) << std::endl;
        } else if (e.type == "gap") {
            warn_gap(e);
            skip = 0;
        }
        return true;
    });
    return exit_done;
}

int logs(Client& client, const std::vector<std::string>& args) {
    std::optional<std::size_t> count;
    bool follow = false;
    std::string output = "cat";
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-f" || a == "--follow") {
            follow = true;
        } else if (a == "-n" || a == "--lines" || a == "-o" || a == "--output") {
            if (i + 1 == args.size()) throw Usage{"logs: " + a + " needs a value"};
            const std::string& v = args[++i];
            if (a == "-o" || a == "--output") {
                if (v != "cat" && v != "short-iso" && v != "json") throw Usage{"logs: unknown output " + v};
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
    const std::optional<RingTail> tail = ring_tail(client, count);
    warn_skipped(client);
    if (!tail) return legacy_logs(client, count, follow, output);
    if (!follow && (tail->newest == 0 || count == std::size_t{0})) return exit_done;
    // The tail is taken by id, not by a count of /logs: the ring moves between
    // two requests, and the count would then start the stream elsewhere.
    client.follow(
        tail->resume,
        [&](const Event& e) {
            if (e.type == "log") {
                const std::optional<std::uint64_t> n = entry_number(e.id, tail->epoch);
                // Without -f the ring as it was: up to its newest entry, and
                // nothing of a helper that started since.
                if (!follow && (!n || *n > tail->newest)) return false;
                std::cout << format_entry(output, e.id, entry_of(e, EventFormat::json)) << std::endl;
                return follow || *n < tail->newest;
            }
            if (e.type == "gap") warn_gap(e);
            return follow || e.type != "end";
        },
        std::chrono::milliseconds(200), [follow] { return follow; }, EventFormat::json);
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

int run_main(const std::vector<std::string>& args) {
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

#ifdef _WIN32
// A console shows text right only as UTF-16 through WriteConsoleW, whatever
// its code page; a pipe or a file gets the UTF-8 bytes as they are.
class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(HANDLE console) : console_(console) {}
    ConsoleBuffer(const ConsoleBuffer&) = delete;
    ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;
    ~ConsoleBuffer() override { ConsoleBuffer::sync(); }

protected:
    int_type overflow(int_type c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        pending_ += static_cast<char>(c);
        if (c == '\n') sync();
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        pending_.append(s, static_cast<std::size_t>(n));
        if (pending_.find('\n') != std::string::npos) sync();
        return n;
    }
    int sync() override {
        // Up to the last whole character: one that a flush cuts waits for its rest.
        std::size_t end = pending_.size();
        std::size_t lead = end;
        while (lead > 0 && end - lead < 3 && (static_cast<unsigned char>(pending_[lead - 1]) & 0xc0) == 0x80) --lead;
        if (lead > 0) {
            const auto b = static_cast<unsigned char>(pending_[lead - 1]);
            const std::size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
            if (end - (lead - 1) < length) end = lead - 1;
        }
        if (end > 0) {
            // Without MB_ERR_INVALID_CHARS: a byte that is not UTF-8 shows as U+FFFD.
            const int n = ::MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(end), nullptr, 0);
            std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
            ::MultiByteToWideChar(CP_UTF8, 0, pending_.data(), static_cast<int>(end), wide.data(), n);
            DWORD written = 0;
            ::WriteConsoleW(console_, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
            pending_.erase(0, end);
        }
        return 0;
    }

private:
    HANDLE console_;
    std::string pending_;
};

// Puts `stream` on the console behind `handle`, when it is one, for its lifetime.
class ConsoleStream {
public:
    ConsoleStream(std::ostream& stream, DWORD handle) : stream_(stream) {
        const HANDLE h = ::GetStdHandle(handle);
        DWORD mode = 0;
        if (h == INVALID_HANDLE_VALUE || !h || !::GetConsoleMode(h, &mode)) return;
        buffer_ = std::make_unique<ConsoleBuffer>(h);
        stream_.flush();
        previous_ = stream_.rdbuf(buffer_.get());
    }
    ConsoleStream(const ConsoleStream&) = delete;
    ConsoleStream& operator=(const ConsoleStream&) = delete;
    ~ConsoleStream() {
        if (!buffer_) return;
        stream_.flush();
        stream_.rdbuf(previous_);
    }

private:
    std::ostream& stream_;
    std::unique_ptr<ConsoleBuffer> buffer_;
    std::streambuf* previous_ = nullptr;
};
#endif

}  // namespace

#ifdef _WIN32
// The wide entry point: arguments in UTF-16 as the system holds them, so a
// path outside the ANSI code page arrives whole; the tool works in UTF-8.
int wmain(int argc, wchar_t** argv) {
    const ConsoleStream out(std::cout, STD_OUTPUT_HANDLE);
    const ConsoleStream err(std::cerr, STD_ERROR_HANDLE);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(helper::platform::win32::narrow(argv[i]));
    return run_main(args);
}
#else
int main(int argc, char** argv) { return run_main(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
