/* viewer_feeds_test.cpp -- the viewer's log tail (numbering, paging, a
 * reader that fell behind the ring, a reader from an earlier server) and its
 * /log and /mag answers. */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <httplib.h>

#include "sim/viewer/feeds.h"
#include "tests/support/simfixture.h"

namespace {

sim::Server::LogRecord rec(const std::string& tag, const std::string& text) {
    sim::Server::LogRecord r;
    r.buffer = 0;
    r.pid = r.tid = 7;
    r.sec = 100;
    r.nsec = 250000000;
    r.prio = 4;
    r.tag = tag;
    r.text = text;
    return r;
}

/* The tag of every record in a /log answer, in order. */
std::string tags_of(const std::string& json) {
    std::string o;
    for (size_t a = json.find("\"tag\":\""); a != std::string::npos; a = json.find("\"tag\":\"", a)) {
        a += 7;
        o += (o.empty() ? "" : " ") + json.substr(a, json.find('"', a) - a);
    }
    return o;
}

long field(const std::string& json, const std::string& name) {
    size_t a = json.find("\"" + name + "\":");
    return a == std::string::npos ? -1 : atol(json.c_str() + a + name.size() + 3);
}

}  // namespace

TEST(LogTail, PagesFromTheNumberAfterTheLastSeen) {
    sim::LogTail tail(3);   /* keeps the newest three */
    for (const char* t : {"A", "B", "C", "D", "E"}) tail.add(rec(t, "x"));
    struct Case {
        uint64_t after;
        size_t limit;
        std::string tags;
        long next, first;
    } cases[] = {
        {0, 10, "C D E", 5, 3},    /* fell behind: first tells that 1-2 are gone */
        {3, 10, "D E", 5, 3},
        {2, 1, "C", 3, 3},         /* a full answer: ask again after 3 */
        {5, 10, "", 5, 3},         /* up to date */
        {9, 10, "", 5, 3},         /* a number from an earlier server: next goes back */
    };
    for (const auto& c : cases) {
        std::string j = tail.json_after(c.after, c.limit);
        EXPECT_EQ(tags_of(j), c.tags) << "after " << c.after << ": " << j;
        EXPECT_EQ(field(j, "next"), c.next) << j;
        EXPECT_EQ(field(j, "first"), c.first) << j;
    }
}

TEST(LogTail, RecordsAreEscapedAndTrimmed) {
    sim::LogTail tail(10);
    tail.add(rec("T\"q", "line \"one\"\\\n\n"));
    tail.add(rec("U", std::string("bad \xff byte\x01", 11)));
    std::string j = tail.json_after(0, 10);
    EXPECT_NE(j.find("\"seq\":1,\"time\":100.250,\"buffer\":\"main\",\"prio\":\"I\",\"pid\":7,\"tid\":7,"
                     "\"tag\":\"T\\\"q\",\"text\":\"line \\\"one\\\"\\\\\"}"),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"text\":\"bad \xef\xbf\xbd byte\\u0001\""), std::string::npos) << j;
}

TEST(ViewerFeeds, LogAndMagnetometerEndpoints) {
    simtest::SimOptions o;
    o.screen = "64x48x32";
    o.serve_args = {"--http", "0"};
    o.scenario = {"mag.motion = fixed:30,0,0"};
    simtest::SimFixture sim(o);
    ASSERT_TRUE(sim.ok()) << sim.error();
    int port = sim.viewer_port();
    httplib::Client cli("127.0.0.1", port);
    cli.set_default_headers({{"Cookie", sim.viewer_cookie()}});

    for (const char* bad : {"/log?after=-1", "/log?after=x", "/log?after="}) {
        auto r = cli.Get(bad);
        ASSERT_TRUE(r) << bad;
        EXPECT_EQ(r->status, 400) << bad << ": " << r->body;
    }
    auto log = cli.Get("/log?after=0");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->status, 200);
    EXPECT_EQ(log->get_header_value("Content-Type"), "application/json");

    /* Before magd: no records, the true attitude of the scenario. */
    auto mag = cli.Get("/mag");
    ASSERT_TRUE(mag);
    EXPECT_EQ(mag->status, 200);
    EXPECT_NE(mag->body.find("\"present\":true"), std::string::npos) << mag->body;
    EXPECT_NE(mag->body.find("\"records\":0,"), std::string::npos) << mag->body;
    EXPECT_NE(mag->body.find("\"age_ms\":-1,"), std::string::npos) << mag->body;
    EXPECT_NE(mag->body.find("\"true_heading\":30.00,"), std::string::npos) << mag->body;

    /* The Host rule holds for the new endpoints too. */
    auto foreign = cli.Get("/mag", {{"Host", "rebound.example:" + std::to_string(port)}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
}
