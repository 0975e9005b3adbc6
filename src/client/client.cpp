#include "client/client.hpp"

#include "client/server_trust.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <charconv>
#include <thread>

namespace helper::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long an accepted-but-not-yet-taken connection may have no owner; the
// helper takes a connection within microseconds of its arrival.
constexpr int owner_tries = 200;
constexpr auto owner_pause = std::chrono::milliseconds(1);
// Four missed keep-alives (the helper sends one every 15 s) and the stream is taken as broken.
constexpr auto stream_idle_limit = std::chrono::seconds(60);

// Runs one asynchronous operation of `stream` to its end; the stream's
// expiry bounds it.
template <class Start>
std::size_t run(asio::io_context& io, Start start) {
    error_code result;
    std::size_t bytes = 0;
    start([&](error_code ec, std::size_t n = 0) {
        result = ec;
        bytes = n;
    });
    io.restart();
    io.run();
    if (result) throw boost::system::system_error(result);
    return bytes;
}

struct Connection {
    asio::io_context io;
    beast::tcp_stream stream{io};
    beast::flat_buffer buffer;
    std::uint16_t port = 0;
};

platform::TcpConnectionEnds ends_of(const tcp::socket& socket) {
    const tcp::endpoint local = socket.local_endpoint();
    const tcp::endpoint remote = socket.remote_endpoint();
    return {local.address().to_v4().to_uint(), local.port(), remote.address().to_v4().to_uint(), remote.port()};
}

namespace json = boost::json;

std::optional<std::string> header(const http::fields& fields, std::string_view name) {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::string(it->value());
}

template <class Number>
std::optional<Number> number(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    Number value{};
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

}  // namespace

struct Client::Impl {
    // The first port whose server end is the service's, connected; the
    // refused ones go to `skipped`.
    static std::unique_ptr<Connection> discover(const ClientOptions& options, std::vector<std::string>& skipped) {
        skipped.clear();
        const GenuineServer genuine = genuine_server();
        for (const std::uint16_t port : options.ports) {
            auto c = std::make_unique<Connection>();
            c->port = port;
            try {
                c->stream.expires_after(options.connect_timeout);
                run(c->io, [&](auto done) {
                    c->stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                            [done](error_code ec) mutable { done(ec); });
                });
            } catch (const boost::system::system_error& e) {
                if (e.code() == beast::error::timeout)
                    skipped.push_back("127.0.0.1:" + std::to_string(port) + " did not take the connection within " +
                                      std::to_string(options.connect_timeout.count()) + " ms");
                continue;  // otherwise nothing listens there
            }
            platform::TcpConnectionEnds ends;
            try {
                ends = ends_of(c->stream.socket());
            } catch (const boost::system::system_error&) {
                continue;  // reset as soon as made: a listener that went away
            }
            platform::LoopbackPeer owner = server_end_owner(ends);
            for (int i = 1; i < owner_tries && !owner.user && !owner.pid; ++i) {
                std::this_thread::sleep_for(owner_pause);
                owner = server_end_owner(ends);
            }
            if (auto reason = distrust_reason(owner, genuine)) {
                skipped.push_back("127.0.0.1:" + std::to_string(port) + " is not the helper: " + *reason);
                continue;
            }
            return c;
        }
        std::string text = "no trusted helper answers on 127.0.0.1 (ports";
        for (const std::uint16_t port : options.ports) text += " " + std::to_string(port);
        text += ")";
        for (const std::string& s : skipped) text += "; " + s;
        throw NoHelper(text);
    }

    static http::request<http::string_body> request(const Connection& c, http::verb verb, std::string_view target) {
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(c.port));
        req.set(http::field::user_agent, "mirondel-client");
        return req;
    }

    static http::response<http::string_body> exchange(Connection& c, const ClientOptions& options,
                                                      http::request<http::string_body>& req) {
        req.prepare_payload();
        try {
            c.stream.expires_after(options.io_timeout);
            run(c.io, [&](auto done) {
                http::async_write(c.stream, req, [done](error_code ec, std::size_t n) mutable { done(ec, n); });
            });
            http::response_parser<http::string_body> parser;
            parser.body_limit(std::uint64_t{64} << 20);
            c.stream.expires_after(options.io_timeout);
            run(c.io, [&](auto done) {
                http::async_read(c.stream, c.buffer, parser,
                                 [done](error_code ec, std::size_t n) mutable { done(ec, n); });
            });
            return parser.release();
        } catch (const boost::system::system_error& e) {
            throw Failed("127.0.0.1:" + std::to_string(c.port) + ": " + e.code().message());
        }
    }

    static http::response<http::string_body> call(const ClientOptions& options, std::vector<std::string>& skipped,
                                                  http::verb verb, std::string_view target, std::string body = {}) {
        auto c = discover(options, skipped);
        auto req = request(*c, verb, target);
        if (!body.empty()) {
            req.set(http::field::content_type, "application/json");
            req.body() = std::move(body);
        }
        auto res = exchange(*c, options, req);
        if (res.result_int() != 200) {
            std::string text = res.body();
            if (text.empty()) text = std::to_string(res.result_int()) + " " + std::string(res.reason());
            throw Refused(text);
        }
        return res;
    }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {}

CoreStatus Client::status() {
    auto c = Impl::discover(options_, skipped_);
    auto req = Impl::request(*c, http::verb::get, "/ping");
    const auto res = Impl::exchange(*c, options_, req);
    if (res.result_int() != 200) throw Refused(res.body());
    CoreStatus s;
    s.port = c->port;
    s.server = header(res, "server").value_or("");
    s.digest = res.body();
    s.state = header(res, "core-state").value_or("none");
    s.pid = number<std::uint32_t>(header(res, "core-pid"));
    s.exit_code = number<int>(header(res, "core-exit-code"));
    return s;
}

std::optional<std::string> Client::status_document() {
    auto c = Impl::discover(options_, skipped_);
    auto req = Impl::request(*c, http::verb::get, "/status");
    auto res = Impl::exchange(*c, options_, req);
    if (res.result_int() == 404) return std::nullopt;
    if (res.result_int() != 200) throw Refused(res.body());
    return std::move(res.body());
}

void Client::start(const StartRequest& request) {
    const auto res = Impl::call(options_, skipped_, http::verb::post, "/start", start_document(request));
    // Launched, refused or a launch error all answer 200; only launched is empty.
    if (!res.body().empty()) throw Refused(res.body());
}

std::string Client::stop() { return Impl::call(options_, skipped_, http::verb::post, "/stop").body(); }

void Client::shutdown() { Impl::call(options_, skipped_, http::verb::post, "/shutdown"); }

std::vector<std::string> Client::logs() {
    return split_log_body(Impl::call(options_, skipped_, http::verb::get, "/logs").body());
}

void Client::follow(std::string last_id, const std::function<bool(const Event&)>& on_event,
                    std::chrono::milliseconds retry, const std::function<bool()>& keep_trying, EventFormat format) {
    for (;;) {
        try {
            auto c = Impl::discover(options_, skipped_);
            auto req =
                Impl::request(*c, http::verb::get, format == EventFormat::json ? "/events?format=json" : "/events");
            if (!last_id.empty()) req.set("last-event-id", last_id);
            req.prepare_payload();
            c->stream.expires_after(options_.io_timeout);
            run(c->io, [&](auto done) {
                http::async_write(c->stream, req, [done](error_code ec, std::size_t n) mutable { done(ec, n); });
            });
            http::response_parser<http::buffer_body> parser;
            parser.body_limit(boost::none);
            c->stream.expires_after(options_.io_timeout);
            run(c->io, [&](auto done) {
                http::async_read_header(c->stream, c->buffer, parser,
                                        [done](error_code ec, std::size_t n) mutable { done(ec, n); });
            });
            if (parser.get().result_int() != 200) {
                // A full watcher table clears as others leave: wait as told.
                if (parser.get().result_int() == 503 && keep_trying()) {
                    std::this_thread::sleep_for(std::chrono::seconds(5));
                    continue;
                }
                throw Refused("127.0.0.1:" + std::to_string(c->port) + " refused the event stream (" +
                              std::to_string(parser.get().result_int()) + ")");
            }
            EventParser events;
            bool ended = false;
            while (!parser.is_done() && !ended) {
                char chunk[16384];
                parser.get().body().data = chunk;
                parser.get().body().size = sizeof chunk;
                c->stream.expires_after(stream_idle_limit);
                try {
                    run(c->io, [&](auto done) {
                        http::async_read_some(c->stream, c->buffer, parser,
                                              [done](error_code ec, std::size_t n) mutable { done(ec, n); });
                    });
                } catch (const boost::system::system_error& e) {
                    if (e.code() != http::error::need_buffer) throw;
                }
                const std::size_t got = sizeof chunk - parser.get().body().size;
                for (const Event& e : events.feed(std::string_view(chunk, got))) {
                    if (e.has_id) last_id = e.id;
                    if (!on_event(e)) return;
                    ended = ended || e.type == "end";
                }
            }
        } catch (const NoHelper&) {
            if (!keep_trying()) throw;
        } catch (const boost::system::system_error&) {
            // A broken stream: the helper went away; find it again.
        } catch (const Failed&) {
        }
        std::this_thread::sleep_for(retry);
    }
}

bool Client::wait_for(const std::string& state, std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::optional<NoHelper> missing;
        try {
            if (status().state == state) return true;
        } catch (const NoHelper& e) {
            // A helper that restarts is missing for a while; only at the
            // deadline does its absence count.
            missing = e;
        } catch (const Failed&) {
            // One that went away during the call: the next poll finds it or not.
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            if (missing) throw *missing;
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
}

std::string start_document(const StartRequest& request) {
    json::object doc;
    doc["path"] = request.path;
    doc["arg"] = request.arg;
    if (request.home_dir) doc["home_dir"] = *request.home_dir;
    if (request.ipc_auth) doc["ipc_auth"] = *request.ipc_auth;
    if (request.restart) doc["restart"] = *request.restart;
    return json::serialize(doc);
}

std::optional<LogEntry> parse_log_entry(std::string_view data) {
    error_code ec;
    const json::value v = json::parse(data, ec);
    const json::object* o = ec ? nullptr : v.if_object();
    if (!o) return std::nullopt;
    const json::value* text = o->if_contains("text");
    const json::value* time = o->if_contains("time");
    if (!text || !text->is_string() || !time || !time->is_string()) return std::nullopt;
    LogEntry entry{std::string(text->get_string()), std::string(time->get_string()), std::nullopt, std::nullopt};
    // null (an entry the helper wrote) or absent stays none.
    error_code run_ec;
    error_code pid_ec;
    if (const json::value* run = o->if_contains("run"); run && run->is_number())
        entry.run = run->to_number<std::uint64_t>(run_ec);
    if (const json::value* pid = o->if_contains("pid"); pid && pid->is_number())
        entry.pid = pid->to_number<std::uint32_t>(pid_ec);
    if (run_ec || pid_ec) return std::nullopt;
    return entry;
}

std::vector<std::string> split_log_body(std::string_view body) {
    // Entries end with their line feed and are joined with another one.
    std::vector<std::string> entries;
    while (!body.empty()) {
        const std::size_t end = body.find('\n');
        entries.emplace_back(body.substr(0, end));
        if (end == std::string_view::npos) break;
        body.remove_prefix(end + 1);
        if (body.starts_with('\n')) body.remove_prefix(1);
    }
    return entries;
}

}  // namespace helper::client
