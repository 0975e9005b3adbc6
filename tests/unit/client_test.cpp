// The client kit's pure parts: which server end is trusted (on crafted owner
// tables, since Wine names no owners), the event stream as an EventSource
// reads it, the start document's strings and the /logs body.
#include "client/client.hpp"
#include "client/event_parser.hpp"
#include "client/server_trust.hpp"
#include "test_core_support.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace helper::client;
using helper::platform::LoopbackPeer;
using helper::platform::TcpConnectionEnds;
using helper::platform::TcpOwnerRow;
using test_support::net_address;
using test_support::net_port;

constexpr std::uint32_t loopback = 0x7f000001;

TcpOwnerRow row(std::uint16_t local_port, std::uint16_t remote_port, std::uint32_t pid) {
    return {5, net_address(loopback), net_port(local_port), net_address(loopback), net_port(remote_port), pid};
}

// Windows: our connection from 53000 to 49890; the service's process is 100.
TEST(ServerTrust, TheServiceProcessMustOwnThisConnectionsServerEnd) {
    const TcpConnectionEnds ours{loopback, 53000, loopback, 49890};
    const GenuineServer service{std::nullopt, 100};
    const TcpOwnerRow our_end = row(53000, 49890, 4242);
    const struct {
        const char* name;
        std::vector<TcpOwnerRow> rows;
        GenuineServer genuine;
        std::optional<std::string> reason;
    } cases[] = {
        {"the service accepted it", {our_end, row(49890, 53000, 100)}, service, std::nullopt},
        {"an impostor accepted it",
         {our_end, row(49890, 53000, 666)},
         service,
         "its server end belongs to process 666, not to the service (100)"},
        // The service serves other clients on the same port; only this connection's row counts.
        {"the service's other connection",
         {our_end, row(49890, 53001, 100), row(49890, 53000, 666)},
         service,
         "its server end belongs to process 666, not to the service (100)"},
        // Our own row has our pid, never the server's: it must not be taken for the server end.
        {"only our own row",
         {our_end, row(49890, 53001, 100)},
         GenuineServer{std::nullopt, 4242},
         "the process behind its server end cannot be told"},
        {"owners all zero, as under Wine",
         {row(53000, 49890, 0), row(49890, 53000, 0)},
         service,
         "the process behind its server end cannot be told"},
        {"no row for the server end", {our_end}, service, "the process behind its server end cannot be told"},
        {"no rows at all", {}, service, "the process behind its server end cannot be told"},
        {"the service is not running",
         {our_end, row(49890, 53000, 100)},
         GenuineServer{},
         "the helper's service is not running"},
    };
    for (const auto& c : cases) {
        const LoopbackPeer server{std::nullopt, helper::platform::client_process(c.rows, ours)};
        EXPECT_EQ(distrust_reason(server, c.genuine), c.reason) << c.name;
    }
}

// Linux: the owner of the server socket's uid, as the kernel tells it.
TEST(ServerTrust, OnLinuxRootMustOwnTheServerSocket) {
    const GenuineServer root{"0", std::nullopt};
    EXPECT_EQ(distrust_reason({"0", std::nullopt}, root), std::nullopt);
    EXPECT_EQ(distrust_reason({"65534", std::nullopt}, root), "its server end belongs to user 65534, not to root");
    // Not yet taken by accept, or gone: no owner is no trust.
    EXPECT_EQ(distrust_reason({std::nullopt, std::nullopt}, root), "the owner of its server end cannot be told");
}

TEST(EventParser, ReadsTheStreamAsAnEventSourceDoes) {
    const std::string stream =
        ": keep-alive\n\n"
        "event: log\r\nid: r-1\r\ndata: one\r\ndata: two\r\n\r\n"
        "event: core\ndata: {\"state\":\"none\"}\n\n"
        "event: gap\rid: r-5\rdata:3\r\r"
        "event: end\ndata: the helper is stopping\n\n"
        "event: log\nid: r-6\ndata: never finished\n";
    const std::vector<Event> expected = {
        {"log", "r-1", "one\ntwo", true},
        {"core", "r-1", "{\"state\":\"none\"}", false},
        {"gap", "r-5", "3", true},
        {"end", "r-5", "the helper is stopping", false},
    };
    // Whole, and cut at every byte: a CR LF split between reads is one line end.
    EventParser whole;
    EXPECT_EQ(whole.feed(stream).size(), expected.size());
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        EventParser p;
        std::vector<Event> got = p.feed(std::string_view(stream).substr(0, cut));
        for (Event& e : p.feed(std::string_view(stream).substr(cut))) got.push_back(std::move(e));
        ASSERT_EQ(got.size(), expected.size()) << "cut at " << cut;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].type, expected[i].type) << "cut at " << cut;
            EXPECT_EQ(got[i].id, expected[i].id) << "cut at " << cut;
            EXPECT_EQ(got[i].data, expected[i].data) << "cut at " << cut;
            EXPECT_EQ(got[i].has_id, expected[i].has_id) << "cut at " << cut;
        }
        EXPECT_EQ(p.last_id(), "r-6") << "cut at " << cut;
    }
}

TEST(StartDocument, StringsAreEscapedSoNoArgumentCanAddAField) {
    const std::string cases[] = {
        "plain", "a\"b\\c", "x\", \"ipc_auth\": \"y", std::string("\n\r\t\x01\x1f\x7f\0z", 8), "C:\\Program Files\\é",
    };
    for (const std::string& text : cases) {
        const std::string doc = start_document({text, text, text, std::nullopt, std::nullopt});
        // Nothing a raw control character could end a line or a field with.
        for (const char c : doc) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << doc;
        const boost::json::object o = boost::json::parse(doc).as_object();
        EXPECT_EQ(o.size(), 3U) << doc;
        EXPECT_EQ(o.at("path").as_string(), text) << doc;
        EXPECT_EQ(o.at("arg").as_string(), text) << doc;
        EXPECT_EQ(o.at("home_dir").as_string(), text) << doc;
    }
    const boost::json::object with_secret =
        boost::json::parse(start_document({"p", "", std::nullopt, "s\"}", "on-failure"})).as_object();
    EXPECT_EQ(with_secret.at("ipc_auth").as_string(), "s\"}");
    EXPECT_EQ(with_secret.at("arg").as_string(), "");
    EXPECT_EQ(with_secret.at("restart").as_string(), "on-failure");
    EXPECT_FALSE(with_secret.contains("home_dir"));
}

TEST(LogEntry, TheJsonFormatsMembersAreRead) {
    const std::optional<LogEntry> core =
        parse_log_entry(R"({"text":"a\r\"b","time":"2027-01-01T10:45:00.123Z","run":3,"pid":4711})");
    ASSERT_TRUE(core);
    EXPECT_EQ(core->text, "a\r\"b");
    EXPECT_EQ(core->time, "2027-01-01T10:45:00.123Z");
    EXPECT_EQ(core->run, 3U);
    EXPECT_EQ(core->pid, 4711U);
    const std::optional<LogEntry> helper_wrote =
        parse_log_entry(R"({"text":"cannot launch","time":"2027-01-01T10:45:00.123Z","run":4,"pid":null})");
    ASSERT_TRUE(helper_wrote);
    EXPECT_EQ(helper_wrote->pid, std::nullopt);
    // The text format's data, or anything else, is no entry.
    for (const char* data :
         {"line 1", "{\"text\":\"x\"}", "{\"text\":1,\"time\":\"t\"}", "[]", R"({"text":"x","time":"t","pid":-1})"})
        EXPECT_EQ(parse_log_entry(data), std::nullopt) << data;
}

TEST(LogBody, EntriesAreSplitAtTheirJoins) {
    const struct {
        std::string body;
        std::vector<std::string> entries;
    } cases[] = {
        {"", {}},
        {"one\n", {"one"}},
        {"one\n\ntwo\n", {"one", "two"}},
        {"one\n\n\n\nthree\n", {"one", "", "three"}},  // an empty line is an entry too
        {"a\r\n\nb\n", {"a\r", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_log_body(c.body), c.entries) << c.body;
}

}  // namespace
