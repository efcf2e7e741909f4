/* play_hwcheck.cpp -- a factory run of hwcheck: from whatever screen it
 * shows, back to the top menu, then "- 自动测试" of the PCBA branch and of
 * the whole-phone branch, each followed by its report. On every item the
 * operator must judge it looks at the simulated hardware first and answers
 * "成功" (MENU) only when the item did what it shows, else "失败" (HOME)
 * with the reason printed. With carry-on, a branch stopped by a failure is
 * finished from its report ("测未测项"). */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "tools/operator/evidence.h"
#include "tools/operator/play.h"
#include "tools/operator/session.h"

namespace op {

namespace {

constexpr int K_DOWN = 114, K_UP = 115, K_POWER = 116, K_MENU = 139, K_BACK = 158, K_HOME = 172;

/* The items of a branch in the order the automatic test runs them. */
const char* const kLabels[22] = {"- 软件版本信息", "- 按键",       "- 屏幕",       "- 震动",     "- 背光",
                                 "- 触摸屏",       "- 手机回路",   "- 存储卡",     "- 加速度传感器",
                                 "- 光距离传感器", "- 前置摄像头", "- 后置摄像头", "- 充电",     "- RTC时钟",
                                 "- 耳机",         "- 收音机",     "- 蓝牙",       "- WIFI无线网络",
                                 "- GPS定位",      "- SIM卡",      "- 听筒",       "- HALL"};
const std::string kTop = "[ui_run_menu]:  维拓工厂测试模式  waits on";
const std::string kMenu = "[ui_run_menu]:";
const std::string kSoftkey = "[ui_wait_softkey]: ";
const std::string kReportKey = "[ui_wait_report_key]:";
const std::string kMoved = "ui_update_menu: ";   /* a menu's selection asked for, before it wraps */

/* The entry a menu of n shows for a selection asked for (it wraps). */
long wrapped(long index, int n) { return index < 0 ? n - 1 : index >= n ? 0 : index; }
/* The top menu's line, as hwcheck logs it, for a selection known otherwise. */
std::string top_line(long sel) { return kTop + " " + std::to_string(sel); }

class HwcheckRun {
  public:
    explicit HwcheckRun(const HwcheckOptions& o) : o_(o), s_(o.root, "FACTORY", o.timeout_s), ev_(s_) {}

    int run() {
        back_to_top();
        while (!done_) handle(s_.next_line());
        for (int r = 0; r < 44; r++)
            if (results_.count(r) && results_[r] == 1) printf("failed: %d %s\n", r, kLabels[r % 22]);
        std::string flag;
        FILE* f = fopen((o_.root + "/productinfo/mmitest.txt").c_str(), "rb");
        if (f) {
            int c = fgetc(f);
            if (c != EOF) flag = std::string(1, static_cast<char>(c));
            fclose(f);
        }
        printf("mmitest: %s\n", flag.empty() ? "missing" : flag.c_str());
        fflush(stdout);
        return flag == "1" ? 0 : 1;
    }

  private:
    /* The log line that says the running item's result was recorded. */
    std::string item_done() const {
        return mode_auto_ ? std::string("[auto_test] ") + kLabels[item_] + " result" : "[retest_na_items] result=";
    }
    const char* label() const { return item_ >= 0 && item_ < 22 ? kLabels[item_] : ""; }

    /* Presses code until the program logs text (a key pressed before the
     * program flushed its queue is lost); the lines read meanwhile stay to
     * be handled. */
    void press_confirmed(const std::string& text, int code) {
        for (int attempt = 0; attempt < 10; attempt++) {
            s_.key(code);
            if (s_.look_for(text, 3)) return;
        }
        throw Stop{"key " + std::to_string(code) + " was never taken"};
    }
    /* Moves a menu of n entries from sel to want and selects it. */
    void choose(long sel, int want, int n) {
        for (long k = 0; k < ((want - sel) % n + n) % n; k++) s_.key(K_DOWN);
        s_.key(K_POWER);
    }
    void new_item(int i) {
        item_ = i;
        fm_asked_ = false;
        fm_heard_.clear();
        fm_judged_ = false;
        loopback_failed_ = false;
    }
    /* Evidence checks count from the start of a run of items. */
    void start_items() { mark_ = ev_.mark(); }

    /* Back to the top menu from whatever hwcheck shows: every menu below
     * it and every item are left with "返回" (BACK). */
    void back_to_top() {
        std::vector<std::string> h = s_.history();
        size_t last = h.size();
        for (size_t i = h.size(); i-- > 0;)
            if (contains(h[i], kMenu) || contains(h[i], kSoftkey) || contains(h[i], kReportKey) ||
                contains(h[i], "chosen_item")) {
                last = i;
                break;
            }
        if (last < h.size() && contains(h[last], kTop)) {
            /* Keys pressed by hand since may have moved the selection. */
            long sel = number_after(h[last], "waits on ", 0);
            for (size_t i = last + 1; i < h.size(); i++)
                if (contains(h[i], kMoved)) sel = wrapped(number_after(h[i], kMoved, 0), 5);
            s_.unread({top_line(sel)});
            return;
        }
        /* Nothing yet: hwcheck is starting, and its top menu comes; unless
         * its lines have left the simulator's history, when only keys tell
         * where it is. */
        bool backing = last < h.size() || s_.history_trimmed();
        if (backing) {
            s_.say("backing out to the top menu");
            s_.key(K_BACK);
        } else {
            s_.say("waiting for hwcheck's top menu");
        }
        for (;;) {
            std::string line;
            if (!backing) {
                line = s_.next_line();
            } else if (!s_.next_line_within(5, &line)) {
                s_.key(K_BACK);   /* an item that had not yet waited for keys when BACK came */
                line = s_.next_line();
            }
            if (contains(line, kTop)) {
                s_.unread({line});
                return;
            }
            if (contains(line, "GO_BACK") && !s_.look_for(kMenu, 2)) {
                /* Only the top menu stays on "返回"; a move down tells its selection. */
                s_.progress();
                s_.key(K_DOWN);
                for (;;) {
                    std::string moved = s_.next_line();
                    if (contains(moved, kMoved)) {
                        s_.unread({top_line(wrapped(number_after(moved, kMoved, 0), 5))});
                        return;
                    }
                }
            }
            if (contains(line, "[test_key_start]: start")) {
                for (int k : {114, 115, 116, 139, 158, 172}) s_.key(k);
            } else if (contains(line, "[at_cmd_audio_loop]:en:1,mode:0,")) {
                s_.key(K_POWER);
            } else if (contains(line, kMenu) || contains(line, kSoftkey) || contains(line, kReportKey)) {
                s_.progress();
                backing = true;
                s_.key(K_BACK);
            }
        }
    }

    /* "成功" once the hardware showed what the item asks the operator to
     * judge, else "失败" with the reason. */
    void judge(const std::string& why_not) {
        if (why_not.empty()) {
            s_.key(K_MENU);
            return;
        }
        s_.say(std::string(label()) + ": " + why_not + ", 失败");
        press_confirmed(item_done(), K_HOME);
    }
    std::string evidence_for_item() {
        std::string l = label();
        if (l == "- 震动") return ev_.vibrated(mark_, 3000);
        if (l == "- 背光") return ev_.backlight_stepped(mark_, true);
        if (l == "- 听筒") return ev_.tone_played(mark_, {90});
        if (l == "- 手机回路") return ev_.loopback_on(mark_, 1);
        if (l == "- 前置摄像头") return ev_.camera_moving(mark_, false);
        if (l == "- 后置摄像头") return ev_.camera_moving(mark_, true);
        return "";
    }

    void fm_judge() {
        if (!fm_asked_ || fm_heard_.empty() || fm_judged_) return;
        fm_judged_ = true;
        if (fm_heard_ == "fault" || atoi(fm_heard_.c_str()) < -105) {
            s_.say(std::string("- 收音机: heard ") + fm_heard_ + ", 失败");
            press_confirmed(item_done(), K_HOME);
            return;
        }
        std::string why = ev_.fm_routed(mark_);
        if (!why.empty()) {
            s_.say("- 收音机: " + why + ", 失败");
            press_confirmed(item_done(), K_HOME);
            return;
        }
        s_.say("- 收音机: heard " + fm_heard_ + " dBm, 成功");
        press_confirmed(item_done(), K_MENU);
    }

    void save_page() {
        page_++;
        std::string file = o_.shots + "/report-" + std::to_string(branch_) + "-" + std::to_string(page_) + ".png";
        s_.must({"shot", file});
        s_.say("report page saved: " + file);
    }

    void handle(const std::string& line) {
        if (contains(line, kTop)) {
            s_.progress();
            if (branch_ >= 2) {
                done_ = true;
                return;
            }
            choose(number_after(line, "waits on ", 0), branch_, 5);
        } else if (contains(line, "[ui_run_menu]: - PCBA测试 waits on") ||
                   contains(line, "[ui_run_menu]: - 整机测试 waits on")) {
            s_.progress();
            long sel = number_after(line, "waits on ", 0);
            int& step = step_[branch_];
            if (step == 0) {
                step = 2;
                mode_auto_ = true;
                new_item(0);
                s_.say("branch " + std::to_string(branch_) + ": automatic test");
                start_items();
                choose(sel, 0, 3);
            } else if (step == 1) {
                step = 2;
                rerun_ = true;
                s_.say("branch " + std::to_string(branch_) + ": report, to rerun the untested items");
                choose(sel, 2, 3);
            } else if (step == 2) {
                step = 3;
                final_ = true;
                page_ = 0;
                s_.say("branch " + std::to_string(branch_) + ": report");
                choose(sel, 2, 3);
            } else {
                branch_++;
                s_.key(K_BACK);
            }
        } else if (contains(line, "[test_key_start]: start")) {
            s_.progress();
            s_.say("key test: the six keys");
            for (int k : {114, 115, 116, 139, 158, 172})
                press_confirmed("[test_key_start]:key = " + std::to_string(k), k);
        } else if (contains(line, "[tp_thread]tp width=")) {
            s_.progress();
            s_.say("touch test: along the four edges");
            s_.must({"strokes", "edges"});
        } else if (contains(line, "[auto_test] ") && contains(line, " result = ")) {
            s_.progress();
            long result = number_after(line, " result = ", -1);
            s_.say(line.substr(line.find("[auto_test] ") + 12));
            results_[branch_ * 22 + item_] = static_cast<int>(result);
            if (result == 1 && o_.carry_on) step_[branch_] = 1;
            new_item(item_ + 1);
        } else if (contains(line, "[retest_na_items] idx ")) {
            s_.progress();
            new_item(static_cast<int>(number_after(line, "[retest_na_items] idx ", 0)) - branch_ * 22);
        } else if (contains(line, "[retest_na_items] result=")) {
            s_.progress();
            long result = number_after(line, "[retest_na_items] result=", -1);
            s_.say(std::string("rerun: ") + label() + " result = " + std::to_string(result));
            results_[branch_ * 22 + item_] = static_cast<int>(result);
        } else if (contains(line, "[at_cmd_audio_loop]:en:1,mode:0,")) {
            if (std::string(label()) == "- 手机回路") {
                s_.progress();
                std::string why = ev_.loopback_on(mark_, 0);
                if (!why.empty()) s_.say("- 手机回路: " + why);
                else s_.say("loopback: on to the loudspeaker");
                loopback_failed_ = !why.empty();
                press_confirmed("[at_cmd_audio_loop]:en:1,mode:1,", K_POWER);
            }
        } else if (contains(line, "inpw=")) {
            if (std::string(label()) == "- 收音机") {
                s_.progress();
                fm_heard_ = std::to_string(number_after(line, "inpw=", 0));
                fm_judge();
            }
        } else if (contains(line, "FM open faile!") || contains(line, "FM enable faile!") ||
                   (contains(line, "FM set ") && contains(line, " faile!")) || contains(line, "FM get rssi faile!")) {
            if (std::string(label()) == "- 收音机") {
                s_.progress();
                fm_heard_ = "fault";
                fm_judge();
            }
        } else if (contains(line, kSoftkey)) {
            s_.progress();
            std::string l = label();
            if (l == "- 耳机") {
                /* Plug the headset in; "成功" is offered once the item saw it. */
                s_.say(l + ": headset inserted");
                s_.set("headset.state", "1");
                s_.look_for("[at_cmd_audio_loop]:en:1,mode:2,", 10);
                std::string why = ev_.loopback_on(mark_, 2);
                if (!why.empty()) {
                    s_.say(l + ": " + why + ", 失败");
                    press_confirmed(item_done(), K_HOME);
                } else {
                    press_confirmed(item_done(), K_MENU);
                }
            } else if (l == "- 收音机") {
                s_.say(l + ": headset inserted");
                s_.set("headset.state", "1");
                fm_asked_ = true;
                fm_judge();
            } else if (l == "- 存储卡" && contains(line, "[ui_wait_softkey]: |失败|")) {
                /* A card that passes ends the item by itself; this wait
                 * follows a failure shown on the screen. */
                s_.say(l + ": failed, 失败");
                press_confirmed(item_done(), K_HOME);
            } else if (contains(line, "[ui_wait_softkey]: 成功|")) {
                std::string why = evidence_for_item();
                if (l == "- 手机回路" && loopback_failed_ && why.empty())
                    why = "the modem was never asked for the receiver loopback";
                judge(why);
            }
        } else if (contains(line, kReportKey)) {
            s_.progress();
            if (rerun_) {
                rerun_ = false;
                mode_auto_ = false;
                s_.say("report: 测未测项");
                start_items();
                s_.key(K_MENU);
            } else if (final_ && !o_.shots.empty() && page_ < 2) {
                save_page();
                /* Volume down shows the page one line further on. */
                if (page_ == 1) {
                    s_.key(K_DOWN);
                } else {
                    final_ = false;
                    s_.key(K_BACK);
                }
            } else {
                final_ = false;
                s_.key(K_BACK);
            }
        }
    }

    const HwcheckOptions& o_;
    Session s_;
    Evidence ev_;
    Mark mark_;
    bool done_ = false;
    int branch_ = 0;           /* 0 PCBA, 1 whole phone, 2 both done */
    int step_[3] = {0, 0, 0};  /* per branch: 0 automatic test, 1 rerun from the report, 2 report, 3 out */
    bool rerun_ = false, final_ = false, mode_auto_ = true;
    int page_ = 0;
    int item_ = 0;
    std::map<int, int> results_;
    bool fm_asked_ = false, fm_judged_ = false, loopback_failed_ = false;
    std::string fm_heard_;
};

}  // namespace

int play_hwcheck(const HwcheckOptions& o) {
    HwcheckRun run(o);
    return run.run();
}

}  // namespace op
