/* play_benchtest.cpp -- benchtest's full phone test: from the start page
 * (leaving a verdict or results page first), every item answered as an
 * operator would: any key on each colour of the screen test, the seven keys
 * of the key test, the headset plugged in and its key pressed, and on every
 * item that asks for a verdict the pass key (camera, 212) once the
 * simulated hardware showed what the item is about, else the fail key
 * (power, 116) with the reason printed. */
#include <stdio.h>
#include <stdlib.h>

#include "tools/operator/evidence.h"
#include "tools/operator/play.h"
#include "tools/operator/session.h"

namespace op {

namespace {

constexpr int K_DOWN = 114, K_POWER = 116, K_CAMERA = 212;
constexpr int kItems = 20;
const std::string kWaiting = "eng_handle_softkey: waiting for item [";
const std::string kStartPage = "go to chosen_item";
const std::string kItemPage = "install[20]";   /* the item page's last line: it takes keys */
const std::string kItemCall = "eng_item_page: call item(";
/* Handset seconds a careful operator gives the accelerometer's axes. */
constexpr double kAxesPatienceS = 15;

class BenchtestRun {
  public:
    explicit BenchtestRun(const BenchtestOptions& o) : o_(o), s_(o.root, "BENCHTEST", o.timeout_s), ev_(s_) {}

    int run() {
        mark_ = ev_.mark();
        to_start_page();
        s_.say("full phone test");
        full_result_ = -1;
        mark_ = ev_.mark();
        s_.key(K_POWER);   /* the start page opens on "整机测试" */
        while (verdict_ < 0) handle(s_.next_line());
        bool pass = verdict_ == 1;
        printf("MMI full Phone test %s\n", pass ? "PASS" : "FAIL");
        fflush(stdout);
        return pass ? 0 : 1;
    }

  private:
    long pans() { return number_after(s_.must({"fb"}), "pans=", 0); }
    /* Blocks until the screen has been flipped n times in all. */
    void wait_pans(long n) {
        char secs[32];
        snprintf(secs, sizeof secs, "%g", o_.timeout_s);
        std::string out;
        if (s_.verb({"fb", "--wait-pans", std::to_string(n), "--timeout", secs}, &out,
                    static_cast<int>(o_.timeout_s * 1000) + 10000) != 0)
            throw Stop{"the screen did not change for " + std::string(secs) + " s"};
    }

    /* Follows which page the item page's lines belong to: start-up logs
     * the same lines before the start page. */
    void note_page(const std::string& line) {
        if (contains(line, "eng_start_page: chosen_item=")) {
            in_item_page_ = number_after(line, "chosen_item=", -1) == 1;
            item_sel_ = 0;
        }
        if (contains(line, kItemCall)) item_sel_ = static_cast<int>(number_after(line, kItemCall, 0));
        if (contains(line, kStartPage) || contains(line, "install board service")) in_item_page_ = false;
    }
    bool item_page(const std::string& line) const { return in_item_page_ && contains(line, kItemPage); }

    /* The start page, from whatever benchtest shows: a verdict or results
     * page is left with a key, the item page through its way back (the
     * line after the 20 items), and an item waiting for its verdict is
     * judged first as in the full test. */
    void to_start_page() {
        std::vector<std::string> h = s_.history();
        size_t last = h.size();
        for (size_t i = 0; i < h.size(); i++) {
            note_page(h[i]);
            if (contains(h[i], kStartPage) || contains(h[i], kWaiting) || item_page(h[i]) ||
                contains(h[i], "SELECT_ITEM") || contains(h[i], "eng_wait_any_key") ||
                contains(h[i], "eng_key_start: start"))
                last = i;
        }
        if (last < h.size()) {
            if (contains(h[last], kStartPage)) return;
            if (!contains(h[last], "SELECT_ITEM")) s_.unread({h[last]});
        }
        s_.say("going to the start page");
        for (;;) {
            std::string line = s_.next_line();
            if (contains(line, kStartPage)) {
                s_.progress();
                return;
            }
            note_page(line);
            if (item_page(line)) {
                s_.progress();
                s_.say("item page: back to the start page");
                for (int k = item_sel_; k < kItems; k++) s_.key(K_DOWN);
                s_.key(K_POWER);
            } else if (contains(line, kWaiting) && number_after(line, kWaiting, 0) >= kItems) {
                s_.progress();
                s_.key(K_CAMERA);
            } else {
                handle(line);
            }
        }
    }

    /* What the hardware showed on an item the operator judges; "" when
     * it did what the item is about. */
    std::string evidence(int item, const std::string& waiting_line) {
        switch (item) {
        case 1: return ev_.vibrated(mark_, 1500);
        case 2: {
            /* The lights blink for a while: watch until the item says it
             * finished (its screen is drawn again). */
            wait_pans(pans_at_wait_ + 1);
            std::string why = ev_.backlight_stepped(mark_, true);
            if (!why.empty()) wait_pans(pans() + 1), why = ev_.backlight_stepped(mark_, true);
            return why;
        }
        case 4: return ev_.loopback_on(mark_, 0);
        case 5: return ev_.tone_played(mark_, {63, 64, 87});
        case 7: return axes(waiting_line);
        case 8:
            /* The reading is drawn as each report comes (or each second):
             * after eight draws the light sensor has reported. */
            wait_pans(pans_at_wait_ + 8);
            return "";
        case 9: return ev_.camera_moving(mark_, false);
        case 10: return ev_.camera_moving(mark_, true);
        case 13: return ev_.loopback_on(mark_, 2);   /* the headset's microphone to its earpieces */
        case 19: return ev_.tone_played(mark_, {89});   /* benchtest's receiver control */
        default: return "";
        }
    }

    /* The accelerometer item: the axes pass as the handset is turned; the
     * operator waits until all three show "Pass", a while at most. */
    std::string axes(const std::string& waiting_line) {
        double start = Session::stamp_seconds(waiting_line);
        std::string why = "the accelerometer's axes did not all pass";
        for (;;) {
            std::string line = s_.next_line();
            if (contains(line, "x_pass=1; y_pass=1; z_pass=1")) {
                why.clear();
                break;
            }
            if (contains(line, "eng_gsensortest_show draw softkey") &&
                Session::stamp_seconds(line) - start > kAxesPatienceS)
                break;
        }
        return why;
    }

    void handle(const std::string& line) {
        if (contains(line, kWaiting)) {
            s_.progress();
            int item = static_cast<int>(number_after(line, kWaiting, 0));
            if (item >= kItems) {
                if (verdict_ < 0 && full_result_ >= 0) verdict_ = full_result_;
                return;
            }
            pans_at_wait_ = pans();
            if (item == 13 && !o_.fail.count(item)) headset();
            if (o_.fail.count(item)) {
                s_.say("item " + std::to_string(item) + ": fail (116)");
                s_.key(K_POWER);
                return;
            }
            std::string why = evidence(item, line);
            if (!why.empty()) {
                s_.say("item " + std::to_string(item) + ": " + why + ", fail (116)");
                s_.key(K_POWER);
            } else {
                s_.say("item " + std::to_string(item) + ": pass (212)");
                s_.key(K_CAMERA);
            }
        } else if (contains(line, "eng_wait_any_key")) {
            s_.progress();
            s_.key(K_DOWN);
        } else if (contains(line, "eng_key_start: start")) {
            s_.progress();
            s_.say("key test: the seven keys");
            for (int k : {114, 115, 116, 139, 158, 172, 212}) s_.key(k);
        } else if (contains(line, "eng_full_test: full result = ")) {
            s_.progress();
            full_result_ = static_cast<int>(number_after(line, "full result = ", 0));
        } else if (contains(line, "eng_handle_result: is item")) {
            s_.progress();
        }
    }

    /* Plugs the headset in (it stays in for the FM item next), presses its
     * key until the item saw it, and waits for the loop. */
    void headset() {
        s_.say("headset: inserted, key pressed");
        s_.set("headset.state", "1");
        bool seen = false;
        for (int attempt = 0; attempt < 10 && !seen; attempt++) {
            s_.must({"headset-key", "226"});
            seen = s_.look_for("eng_headsetkey_pressed: pressed", 2);
        }
        s_.look_for("eng_headsettest_loopback: start loopback", 10);
    }

    const BenchtestOptions& o_;
    Session s_;
    Evidence ev_;
    Mark mark_;
    int verdict_ = -1, full_result_ = -1;
    long pans_at_wait_ = 0;
    int item_sel_ = 0;   /* the item page's selection when it opens */
    bool in_item_page_ = false;
};

}  // namespace

int play_benchtest(const BenchtestOptions& o) {
    BenchtestRun run(o);
    return run.run();
}

}  // namespace op
