/* viewer_test.cpp -- `handsim serve --http 0`: the page, the live picture,
 * key presses and strokes from the browser, and refusal of foreign posts. */
#include <gtest/gtest.h>

#include <png.h>
#include <string.h>

#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include "tests/support/simfixture.h"

using simtest::SimFixture;
using simtest::SimOptions;

namespace {

// Port 0 leaves the choice of port to the server, so tests ask the fixture for viewer_port(). The
// 64x48 screen is relied on below: the PNG size is checked against it, and a touch at x 64 counts
// as off the screen.
SimOptions with_viewer() {
    SimOptions o;
    o.screen = "64x48x32";
    o.serve_args = {"--http", "0"};
    return o;
}

/* The first pixel of a PNG as R, G, B, and its size. */
bool first_pixel(const std::string& data, int* w, int* h, uint8_t rgb[3]) {
    // libpng's simplified reader wants the structure zeroed and its version set before the first
    // call, which parses the header and fills in width and height.
    png_image img;
    memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&img, data.data(), data.size())) return false;
    // The format is set between the two calls: it asks for 8-bit R, G, B whatever the PNG stores,
    // and PNG_IMAGE_SIZE depends on it. A 64x48 picture needs 64 * 48 * 3 = 9216 bytes.
    img.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
    // A row stride of 0 means rows packed without padding, which matches the buffer size computed
    // above.
    if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return false;
    *w = (int)img.width;
    *h = (int)img.height;
    memcpy(rgb, px.data(), 3);
    return true;
}

// Cuts the frame id out of the /state JSON by plain text search. A missing id gives "", so two
// answers without one compare equal and the "flip changes the frame id" check fails.
std::string frame_of(const std::string& state) {
    size_t a = state.find("\"frame\":\"");
    if (a == std::string::npos) return "";
    // Skips the 9 characters of the key, its colon and the opening quote; the id then runs to the
    // next quote.
    a += 9;
    return state.substr(a, state.find('"', a) - a);
}

}  // namespace

TEST(Viewer, ShowsTheScreenAndDrivesTheInputs) {
    SimFixture sim(with_viewer());
    ASSERT_TRUE(sim.ok()) << sim.error();
    int port = sim.viewer_port();
    ASSERT_GT(port, 0);
    httplib::Client cli("127.0.0.1", port);
    cli.set_default_headers({{"Cookie", sim.viewer_cookie()}});

    auto page = cli.Get("/");
    ASSERT_TRUE(page) << "viewer not answering on port " << port;
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("/screen.png"), std::string::npos);

    auto before = cli.Get("/state");
    ASSERT_TRUE(before);
    // The state is read on both sides of this one drawing program, so a changed frame id can be
    // put down to its flip.
    ASSERT_EQ(sim.run({FB_PROBE, "red"}).status, 0);
    auto after = cli.Get("/state");
    ASSERT_TRUE(after);
    EXPECT_NE(frame_of(before->body), frame_of(after->body)) << "a flip changes the frame id";
    EXPECT_NE(after->body.find("1 flips"), std::string::npos) << after->body;
    EXPECT_NE(after->body.find("\"touch_keys\":[{\"code\":139,"), std::string::npos)
        << "the virtual keys for the strip under the picture: " << after->body;

    auto png = cli.Get("/screen.png");
    ASSERT_TRUE(png);
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
    int w = 0, h = 0;
    uint8_t rgb[3] = {};
    ASSERT_TRUE(first_pixel(png->body, &w, &h, rgb));
    EXPECT_EQ(w, 64);
    EXPECT_EQ(h, 48);
    // With a red picture, red and blue in the wrong order would give 0 here instead of 255.
    EXPECT_EQ(rgb[0], 255);
    EXPECT_EQ(rgb[1], 0);

    // The probe runs beside the test. Its ready line is awaited before anything is posted, or the
    // key and the stroke could come before it is reading.
    auto probe = sim.start({INPUT_PROBE, "--frames", "5", "--tag", "viewer"});
    ASSERT_TRUE(sim.wait_log("input_probe ready viewer"));
    httplib::Headers page_header = {{"X-Handsim", "1"}};
    auto key = cli.Post("/key?code=115", page_header, "", "text/plain");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->status, 200) << key->body;
    // A stroke is a list of x,y points separated by semicolons, here from 3,4 to 10,12.
    auto touch = cli.Post("/touch?points=3,4;10,12", page_header, "", "text/plain");
    ASSERT_TRUE(touch);
    EXPECT_EQ(touch->status, 200) << touch->body;
    ASSERT_EQ(probe->wait(), 0);
    std::string out = probe->output();
    EXPECT_NE(out.find(" 1 115 1\n"), std::string::npos) << out;
    // 10 is the x of the stroke's second point, so this needs the movement to arrive and not just
    // the first contact.
    EXPECT_NE(out.find(" 3 53 10\n"), std::string::npos) << out;
    auto state = cli.Get("/state");
    ASSERT_TRUE(state);
    EXPECT_NE(state->body.find("input_probe ready viewer"), std::string::npos)
        << "recent log lines are in the state: " << state->body;
    EXPECT_EQ(sim.stop_server(), 0) << "serve ends cleanly with the viewer: " << sim.server_output();
}

TEST(Viewer, RefusesBadAndForeignRequests) {
    SimFixture sim(with_viewer());
    ASSERT_TRUE(sim.ok()) << sim.error();
    httplib::Client cli("127.0.0.1", sim.viewer_port());
    // The client has a valid cookie, so the 403s below come from the missing page header or the
    // foreign Host, not from the token.
    cli.set_default_headers({{"Cookie", sim.viewer_cookie()}});
    httplib::Headers page_header = {{"X-Handsim", "1"}};
    struct Case {
        const char* url;
        bool from_page;
        int status;
    } cases[] = {
        {"/key?code=116", false, 403},   /* a form on another site cannot press keys */
        {"/touch?points=1,1", false, 403},
        {"/key?code=abc", true, 400},
        {"/key?code=0", true, 400},
        {"/touch?points=1,1;64,1", true, 400},
        {"/touch?points=", true, 400},
    };
    // In the case "1,1;64,1" the first point is good, but columns run from 0 to 63, so one bad
    // point refuses the whole stroke.
    for (const Case& c : cases) {
        auto r = c.from_page ? cli.Post(c.url, page_header, "", "text/plain")
                             : cli.Post(c.url, "", "text/plain");
        ASSERT_TRUE(r) << c.url;
        EXPECT_EQ(r->status, c.status) << c.url << ": " << r->body;
    }
    /* A foreign name resolved to this machine: refused before any route. */
    for (const char* host : {"evil.example", "evil.example:8080", "127.0.0.1.evil.example"}) {
        auto r = cli.Get("/screen.png", {{"Host", host}});
        ASSERT_TRUE(r) << host;
        EXPECT_EQ(r->status, 403) << host;
    }
    // The port in Host is not compared with the viewer's own: 9000 and 1 are both accepted, though
    // at most one of them could be the real port.
    for (const char* host : {"localhost", "localhost:9000", "127.0.0.1:1"}) {
        auto r = cli.Get("/state", {{"Host", host}});
        ASSERT_TRUE(r) << host;
        EXPECT_EQ(r->status, 200) << host;
    }
}

/* Every request needs the serve's token, from the URL (which sets the
 * cookie) or the cookie; the token is private to the user running handsim
 * and new for every serve. */
TEST(Viewer, EveryRequestNeedsTheToken) {
    SimFixture sim(with_viewer());
    ASSERT_TRUE(sim.ok()) << sim.error();
    const std::string token = sim.viewer_token();
    ASSERT_EQ(token.size(), 64u) << token;
    struct stat st;
    ASSERT_EQ(stat(sim.path("/.handsim/viewer-token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    /* Not in the server's messages, which often go to a file others can read. */
    EXPECT_EQ(sim.server_output().find(token), std::string::npos) << sim.server_output();
    const int port = sim.viewer_port();
    const std::string cookie = sim.viewer_cookie();
    // The wrong token has the right length and differs only in its last character (a final 0
    // becomes 1, anything else becomes 0), so comparing just the length or a prefix would let it
    // through.
    std::string wrong = token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    // The cookie's name contains the port because browsers do not keep cookies apart by port; two
    // serves on one machine would otherwise overwrite each other's.
    const std::string wrong_cookie = "handsim_token_" + std::to_string(port) + "=" + wrong;
    // No default cookie is set on this client: each request carries only the credentials its own
    // check adds.
    httplib::Client cli("127.0.0.1", port);
    // The page header goes with every request, so a refused post is refused for its token and not
    // for a missing header.
    const httplib::Headers page = {{"X-Handsim", "1"}};
    struct Route {
        std::string path;
        bool post;
    } routes[] = {{"/", false},          {"/screen.png", false}, {"/state", false},       {"/log?after=0", false},
                  {"/mag", false},       {"/key?code=115", true}, {"/touch?points=1,1", true}, {"/restart", true}};
    for (const Route& r : routes) {
        auto with = [&](const std::string& path, const httplib::Headers& extra) {
            httplib::Headers h = page;
            h.insert(extra.begin(), extra.end());
            return r.post ? cli.Post(path.c_str(), h, "", "text/plain") : cli.Get(path.c_str(), h);
        };
        // Routes that already have a query get the token after "&", as in /key?code=115&token=...,
        // the others after "?".
        const std::string q = r.path.find('?') == std::string::npos ? "?" : "&";
        auto none = with(r.path, {});
        ASSERT_TRUE(none) << r.path;
        EXPECT_EQ(none->status, 403) << r.path;
        EXPECT_EQ(with(r.path + q + "token=" + wrong, {})->status, 403) << r.path;
        EXPECT_EQ(with(r.path + q + "token=", {})->status, 403) << r.path;
        EXPECT_EQ(with(r.path, {{"Cookie", wrong_cookie}})->status, 403) << r.path;
        /* Another serve's cookie (another port) does not do either. */
        EXPECT_EQ(with(r.path, {{"Cookie", "handsim_token_1=" + token}})->status, 403) << r.path;
        // The cookie sits between two unrelated ones, so the server has to find it in a list.
        auto by_cookie = with(r.path, {{"Cookie", "a=b; " + cookie + "; c=d"}});
        ASSERT_TRUE(by_cookie);
        // Only "not 403" is asked for, since a route may refuse for its own reasons: /restart
        // answers 409 while the handset is on.
        EXPECT_NE(by_cookie->status, 403) << r.path << ": " << by_cookie->body;
    }
    auto first = cli.Get(("/?token=" + token).c_str());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->get_header_value("Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");

    /* A new serve, a new token; the old one is refused. */
    ASSERT_EQ(sim.stop_server(), 0);
    EXPECT_FALSE(sim.exists("/.handsim/viewer-token")) << "the token outlived its serve";
    ASSERT_TRUE(sim.start_server()) << sim.error();
    EXPECT_NE(sim.viewer_token(), token);
    // The port is asked for again because the new serve chooses its own.
    httplib::Client again("127.0.0.1", sim.viewer_port());
    auto old = again.Get(("/state?token=" + token).c_str());
    ASSERT_TRUE(old);
    EXPECT_EQ(old->status, 403);
}

/* After a power-off the page says so instead of showing the last picture as
 * a live handset, and its Restart (or handsim restart) powers on again. */
TEST(Viewer, ShowsPowerOffAndRestarts) {
    SimFixture sim(with_viewer());
    ASSERT_TRUE(sim.ok()) << sim.error();
    httplib::Client cli("127.0.0.1", sim.viewer_port());
    cli.set_default_headers({{"Cookie", sim.viewer_cookie()}});
    httplib::Headers page_header = {{"X-Handsim", "1"}};
    auto on = cli.Get("/state");
    ASSERT_TRUE(on);
    EXPECT_NE(on->body.find("\"power\":\"on\""), std::string::npos) << on->body;

    ASSERT_EQ(sim.handsim({"power", "poweroff", "4321"}).status, 0);
    auto off = cli.Get("/state");
    ASSERT_TRUE(off);
    EXPECT_NE(off->body.find("\"power\":\"off\""), std::string::npos) << off->body;
    EXPECT_NE(off->body.find("powered off (poweroff pid="), std::string::npos) << off->body;

    EXPECT_EQ(cli.Post("/restart", "", "text/plain")->status, 403);   /* not from the page */
    // The refused post above must have left the handset off for this one to get 200; the repeat
    // below finds it on and gets 409.
    EXPECT_EQ(cli.Post("/restart", page_header, "", "text/plain")->status, 200);
    EXPECT_NE(cli.Get("/state")->body.find("\"power\":\"on\""), std::string::npos);
    EXPECT_EQ(cli.Post("/restart", page_header, "", "text/plain")->status, 409);

    /* The verb does the same. */
    EXPECT_EQ(sim.handsim({"restart"}).status, 1);
    // A reboot also leaves the handset off until it is restarted: the verb, which exits 1 on a
    // running handset, exits 0 after it.
    ASSERT_EQ(sim.handsim({"power", "reboot", "4321"}).status, 0);
    EXPECT_EQ(sim.handsim({"restart"}).status, 0);
    EXPECT_NE(cli.Get("/state")->body.find("\"power\":\"on\""), std::string::npos);
}

TEST(Viewer, BusyPortStopsServeWithAMessage) {
    SimFixture first(with_viewer());
    ASSERT_TRUE(first.ok()) << first.error();
    std::string port = first.read_file("/.handsim/http-port");
    // Drops the trailing newline, so that "40123\n" becomes "40123"; for text with nothing else in
    // it, npos + 1 wraps to 0 and the string ends up empty.
    port.erase(port.find_last_not_of("\n") + 1);
    SimOptions o = with_viewer();
    o.serve_args = {"--http", port};
    // The fixture must not start the server itself, as the failing start is what is tested. The
    // first fixture stays alive to the end of the test and keeps the port taken.
    o.start = false;
    SimFixture second(o);
    EXPECT_FALSE(second.start_server()) << "the viewer cannot listen: serve never gets ready";
    EXPECT_NE(second.error().find("ended with status 1"), std::string::npos) << second.error();
    EXPECT_NE(second.server_output().find("cannot listen on 127.0.0.1:" + port), std::string::npos)
        << second.server_output();
}
