/* handsim.cpp -- the handsim command line: `serve`, and every other verb
 * sent to the serving process over DIR/.handsim/ctl. */
#include "sim/handsim.h"

#include "platform/hw.h"
#include "platform/hw_internal.h"
#include "sim/server_impl.h"
#include "sim/tree.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

namespace sim {

namespace {

// Turns one command line into one action and an exit status. handsim_main first settles what needs
// no root: tools, by program name or by `tool`, then help, settings and wait-output-closed. It
// then separates --root from the other arguments, and either runs serve in this process or checks
// the arguments and passes the verb on with ctl_request, whose status becomes the exit status.
// Usage errors go through bad_usage, which finds the verb at the head of the message, so a message
// must start with "VERB: " to get that verb's own usage line.
const char* kUsage =
    "usage: handsim VERB --root DIR [ARGS]\n"
    "  serve --root DIR [--scenario FILE] [--screen WxHxD] [--http PORT]\n"
    "                                  serve the handset tree in DIR until SIGTERM/SIGINT\n"
    "  set   --root DIR NAME VALUE     change a scenario value\n"
    "  get   --root DIR NAME           print a scenario value\n"
    "  scenario --root DIR             print every scenario value\n"
    "  log   --root DIR [TAG] [--since SEQ [--wait SECONDS]]\n"
    "                                  Android log lines so far; with --since the records after\n"
    "                                  SEQ, each line after its sequence number (--wait: until one comes)\n"
    "  wait  --root DIR TEXT [--timeout SECONDS] [--count N]\n"
    "                                  until a log line contains TEXT (1 on time-out)\n"
    "  kmsg  --root DIR TEXT [LEVEL]   add a kernel message to /proc/kmsg\n"
    "  events --root DIR               power-off and reboot requests so far (host pids)\n"
    "  restart --root DIR              power the handset on again after a power-off\n"
    "                                  (make run then starts the program again)\n"
    "  settings [--markdown]           every scenario value with its kind, default and meaning\n"
    "  wait-output-closed              until nothing reads its standard output any more (the\n"
    "                                  pipe's reader ended); make run stops then\n";

// Sorts its own copy of the registered verbs, so the order of registration does not show. Each
// line gets the same two-space indent as those in kUsage, which verb_usage relies on to find it.
std::string usage_text() {
    std::string u = kUsage;
    auto extra = verb_usage_registry();
    std::sort(extra.begin(), extra.end());
    for (auto& [verb, line] : extra) u += "  " + line + "\n";
    return u;
}

/* The usage line of one verb ("key   --root DIR CODE ..."), "" when unknown. */
std::string verb_usage(const std::string& verb) {
    std::string u = usage_text();
    for (size_t at = 0; at < u.size();) {
        size_t nl = u.find('\n', at);
        std::string line = u.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? u.size() : nl + 1;
        // The indent and the space after the verb make the match exact: "set" finds "  set
        // --root" but not "  settings", and "wait" does not find "  wait-output-closed".
        // Continuation lines are indented further, so they do not match, and only the first line
        // of an entry is returned.
        if (line.rfind("  " + verb + " ", 0) == 0) {
            size_t b = line.find_first_not_of(' ');
            return line.substr(b);
        }
    }
    return "";
}

/* Every message of a verb is printed in one form, "handsim: VERB: text",
 * whatever form a model answered in ("handsim: wait wants ...", "shot: ...");
 * this is the text without those heads. */
std::string verb_text(const std::string& verb, std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    // The program head goes first, so that a verb head behind it can be seen: "handsim: wait wants
    // one TEXT" becomes "wait wants one TEXT" and then "wants one TEXT".
    if (text.rfind("handsim: ", 0) == 0) text.erase(0, 9);
    if (text.rfind(verb + ": ", 0) == 0) text.erase(0, verb.size() + 2);
    else if (text.rfind(verb + " ", 0) == 0) text.erase(0, verb.size() + 1);
    return text;
}
// Strips the heads before adding them, so text that already has this form does not get them twice.
std::string verb_message(const std::string& verb, const std::string& text) {
    return "handsim: " + verb + ": " + verb_text(verb, text) + "\n";
}

/* A usage error: "handsim: VERB: what is wrong" and that verb's usage line;
 * the whole usage when there is no verb to speak of. */
int bad_usage(const std::string& msg) {
    // "serve: --http wants ..." gives the verb "serve" and its usage line. "missing verb" has no
    // colon, so the whole usage is printed, as it is for a head that has no usage line.
    size_t colon = msg.find(": ");
    std::string verb = colon == std::string::npos ? "" : msg.substr(0, colon);
    std::string line = verb.empty() ? "" : verb_usage(verb);
    if (line.empty()) {
        fprintf(stderr, "handsim: %s\n%s", msg.c_str(), usage_text().c_str());
    } else {
        fprintf(stderr, "%susage: handsim %s\n", verb_message(verb, msg.substr(colon + 2)).c_str(),
                line.c_str());
    }
    // The exit status for bad usage, so that callers can simply return the result of this call.
    return 2;
}

bool parse_screen(const std::string& s) {
    unsigned w, h, d;
    char tail;
    // The %c catches anything after the depth: "480x854x32" converts three items, "480x854x32k"
    // four and "480x854" two, and only three is accepted.
    if (sscanf(s.c_str(), "%ux%ux%u%c", &w, &h, &d, &tail) != 3) return false;
    return w >= 16 && h >= 16 && w <= 8192 && h <= 8192 && (d == 16 || d == 32);
}

bool parse_port(const std::string& s) {
    // Five digits at most keep strtol far from overflow, and the digit test rules out signs and
    // blanks. "99999" gets past this line and is refused by the range below; 0 is accepted.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = strtol(s.c_str(), nullptr, 10);
    return v >= 0 && v <= 65535;
}

// A directory that cannot be opened counts as empty. The .handsim entry is skipped because serve
// creates it before asking, so it says nothing about whether a handset tree exists.
bool dir_is_empty(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return true;
    bool empty = true;
    while (struct dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == ".." || n == ".handsim") continue;
        empty = false;
        break;
    }
    ::closedir(d);
    return empty;
}

// Checks all its arguments and the scenario before it touches the file system, then claims the
// root, builds the tree, starts the models and runs the loop. Returns 2 for bad input, 1 when the
// root cannot be set up or is already served, otherwise the server's own status.
int serve(const std::string& root_arg, const std::vector<std::string>& args) {
    std::string scenario_file, screen = "480x854x32", http;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& a = args[i];
        // Takes the argument after the option and moves the loop's index past it. Returns false,
        // leaving the output alone, when the option is the last argument.
        auto value = [&](std::string* out) {
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        if (a == "--scenario") {
            if (!value(&scenario_file)) return bad_usage("serve: --scenario needs a FILE");
        } else if (a == "--screen") {
            if (!value(&screen) || !parse_screen(screen))
                return bad_usage("serve: --screen wants WxHxD with depth 16 or 32, e.g. 480x854x32");
        } else if (a == "--http") {
            if (!value(&http) || !parse_port(http))
                return bad_usage("serve: --http wants a port number (0-65535)");
        } else {
            return bad_usage("serve: unexpected argument '" + a + "'");
        }
    }
    std::map<std::string, std::string> loaded;
    if (!scenario_file.empty()) {
        bool ok = false;
        std::string text = hw::detail::read_file(scenario_file, &ok);
        if (!ok) {
            return bad_usage("serve: cannot read scenario " + scenario_file + ": " + strerror(errno));
        }
        loaded = hw::detail::parse_settings(text);
        // One bad value refuses the whole scenario, and this happens before the root directory is
        // created, so a rejected file leaves nothing behind.
        for (auto& [name, value] : loaded) {
            std::string err = check_setting(name, value);
            if (!err.empty()) {
                fprintf(stderr, "handsim: serve: %s: %s\n", scenario_file.c_str(), err.c_str());
                return 2;
            }
        }
    }
    if (!make_dirs(root_arg)) {
        fprintf(stderr, "handsim: serve: cannot create %s: %s\n", root_arg.c_str(), strerror(errno));
        return 1;
    }
    // realpath needs an existing path, hence the make_dirs before it. Comparing the resolved name
    // also catches other spellings of the host's root, such as "/tmp/..".
    char real[PATH_MAX];
    if (!::realpath(root_arg.c_str(), real)) {
        fprintf(stderr, "handsim: serve: %s: %s\n", root_arg.c_str(), strerror(errno));
        return 1;
    }
    std::string root = real;
    if (root == "/") {
        fprintf(stderr, "handsim: serve: refusing to serve the host's own / as a handset root\n");
        return 2;
    }
    // An answer within two seconds means the root is taken. This must come before the ready file
    // is unlinked, or a second serve would remove the file of the one still running.
    if (hw::detail::ctl_request(root, {"ping"}, nullptr, 2000) == 0) {
        fprintf(stderr, "handsim: serve: a simulator is already serving %s\n", root.c_str());
        return 1;
    }
    ::setenv("HANDSET_ROOT", root.c_str(), 1);
    std::string simdir = root + "/.handsim";
    make_dirs(simdir);
    ::unlink((simdir + "/ready").c_str());

    /* SIGTERM/SIGINT/SIGHUP end the loop through a signalfd; blocked before any
     * model starts a thread so that only the loop sees them. */
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);   /* a closed terminal: clean up as well */
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    int sfd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
    // Without this, writing to a peer that has closed its end would kill the process; now the
    // write fails with EPIPE instead.
    signal(SIGPIPE, SIG_IGN);

    // Has to be asked before make_tree, which needs to know whether the tree was there before this
    // run.
    bool fresh = dir_is_empty(root);
    int rc = 0;
    {
        // The inner scope destroys the server before the signalfd that its loop was given is
        // closed.
        ServerImpl impl(root);
        Server& server = impl.api;
        impl.values() = loaded;
        // The screen option, or its default, is only the fallback here. The next step puts an
        // explicit --screen over whatever came back, so the option wins over a value from the
        // scenario.
        impl.values()["screen"] = impl.scenario.get("screen", screen);
        if (args.end() != std::find(args.begin(), args.end(), "--screen"))
            impl.values()["screen"] = screen;
        if (!http.empty()) impl.values()["http.port"] = http;
        impl.save_enabled = true;
        impl.save_scenario();

        make_tree(server, fresh);
        add_builtin_verbs(server);
        auto models = model_registry();
        // Models start in order of name, whatever order they were registered in.
        std::sort(models.begin(), models.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [name, fn] : models) fn(server);
        install_tools(root);
        // Saved a second time because the tree, the verbs and the models have had the server in
        // their hands since the first save.
        impl.save_scenario();

        if (!impl.listen_ctl()) {
            rc = 1;
        } else if (impl.stopping) {
            rc = impl.exit_status;   /* a model could not start: never announce ready */
        } else {
            // Written only once the control channel listens and no model has asked to stop, so
            // whoever waits for this file can send requests at once. It holds the pid and is
            // removed when the loop returns.
            hw::detail::write_file_atomic(simdir + "/ready", std::to_string(getpid()) + "\n");
            fprintf(stderr, "handsim: serving %s (pid %d); stop with Ctrl-C or SIGTERM\n", root.c_str(),
                    getpid());
            rc = impl.run(sfd);
        }
        ::unlink((simdir + "/ready").c_str());
    }
    if (sfd >= 0) ::close(sfd);
    return rc;
}

/* Verbs the command line knows without a server (their arguments are checked
 * here so that bad usage is exit 2 even when nothing serves the root). */
const std::set<std::string> kBuiltinVerbs = {"set", "get", "scenario", "log", "wait", "kmsg",
                                             "events", "ping", "power", "restart"};

/* Blocks until the reader of standard output has gone: poll() reports
 * POLLERR on a pipe's write end (POLLHUP on a socket or terminal) whatever
 * events are asked for, so asking for none waits for exactly that. On a
 * regular file nothing is reported and it waits until it is stopped. */
int wait_output_closed() {
    struct pollfd p = {1, 0, 0};
    for (;;) {
        int r = ::poll(&p, 1, -1);
        // A standard output that is already closed also ends the wait at once, since poll reports
        // POLLNVAL for it. With no time limit a result of 0 does not occur, and an interrupted
        // call is simply repeated.
        if (r > 0) return 0;
        if (r < 0 && errno != EINTR) {
            fprintf(stderr, "handsim: wait-output-closed: %s\n", strerror(errno));
            return 1;
        }
    }
}

bool valid_seconds(const std::string& s, double* out) {
    char* end = nullptr;
    double v = strtod(s.c_str(), &end);
    // Written as !(v >= 0) so that NaN is refused too; the upper limit refuses infinity and keeps
    // the callers' milliseconds within an int (86400 s plus their 10 s margin is 86410000). The
    // empty string needs its own test because strtod leaves end at its terminator. The output is
    // set only on success, so a caller's default survives a failure.
    if (s.empty() || *end || !(v >= 0) || v > 86400) return false;
    *out = v;
    return true;
}

}  // namespace

int handsim_main(int argc, char** argv) {
    std::string argv0 = argc > 0 ? argv[0] : "handsim";
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    std::string base = argv0.substr(argv0.rfind('/') + 1);
    // Started under a tool's name, the program acts as that tool. A name that is no tool falls
    // through and is treated as handsim itself.
    if (base != "handsim") {
        if (ToolFn fn = find_tool(base)) return run_tool(fn, base, argc, argv);
    }
    if (argc < 2) return bad_usage("missing verb");
    std::string verb = argv[1];
    if (verb == "-h" || verb == "--help" || verb == "help") {
        printf("handsim: the handset simulator. `serve` builds a handset file tree in DIR (devices,\n"
               "sysfs, proc, properties, tools) and serves its devices; programs run on it with\n"
               "HANDSET_ROOT=DIR. Every other verb talks to the serving process over DIR/.handsim/ctl.\n"
               "Files: DIR/.handsim/ (ready, scenario, power.log, tools.log, modem traffic ...).\n"
               "Environment: HANDSET_TIME_SCALE=N runs handset time N times faster; HANDSET_ROOT\n"
               "names the root for `handsim tool`. Exit status: 0 success, 1 a time-out, a failed\n"
               "action or no simulator serving DIR, 2 bad usage.\n\n%s",
               usage_text().c_str());
        return 0;
    }
    if (verb == "settings") {   /* needs no root: the declarations are in this binary */
        if (argc > 3 || (argc == 3 && strcmp(argv[2], "--markdown") != 0))
            return bad_usage("settings: wants at most --markdown");
        printf("%s", settings_table(argc == 3).c_str());
        return 0;
    }
    if (verb == "wait-output-closed") {   /* needs no root: watches its own output */
        if (argc > 2) return bad_usage("wait-output-closed: takes no arguments");
        return wait_output_closed();
    }
    if (verb == "tool") {   /* handsim tool NAME ARGS: run a simulated tool directly */
        if (argc < 3) return bad_usage("tool: missing tool name");
        // Shifts the arguments by two so that the tool finds its own name in argv[0], as when it
        // is started directly: `handsim tool NAME X` passes two arguments, NAME and X.
        if (ToolFn fn = find_tool(argv[2])) return run_tool(fn, argv[2], argc - 2, argv + 2);
        return bad_usage(std::string("tool: unknown tool '") + argv[2] + "'");
    }
    std::string root;
    bool have_root = false;
    std::vector<std::string> args;
    // --root may stand anywhere after the verb, in either form, and the last one wins. Everything
    // else keeps its order.
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--root") {
            if (i + 1 >= argc) return bad_usage(verb + ": --root needs a DIR");
            root = argv[++i];
            have_root = true;
        } else if (a.rfind("--root=", 0) == 0) {
            root = a.substr(7);
            have_root = true;
        } else {
            args.push_back(a);
        }
    }
    bool known = kBuiltinVerbs.count(verb) || verb == "serve";
    // Models add verbs through this registry. An unknown verb is reported before a missing root.
    for (auto& [v, u] : verb_usage_registry()) known = known || v == verb;
    if (!known) return bad_usage("unknown verb '" + verb + "'");
    if (!have_root || root.empty()) return bad_usage(verb + ": missing --root DIR");
    if (verb == "serve") return serve(root, args);

    // Milliseconds to wait for the server's answer. `log --wait` and `wait` replace it, since they
    // may rightly take longer.
    int timeout_ms = 60000;
    if (verb == "set" && args.size() != 2) return bad_usage("set: wants NAME VALUE");
    if (verb == "set") {
        std::string err = check_setting(args[0], args[1]);
        if (!err.empty()) {
            fprintf(stderr, "handsim: set: %s\n", err.c_str());
            if (!find_setting(args[0])) fprintf(stderr, "known values:\n%s", settings_table(false).c_str());
            return 2;
        }
    }
    if (verb == "get" && args.size() != 1) return bad_usage("get: wants NAME");
    if ((verb == "restart" || verb == "events") && !args.empty()) return bad_usage(verb + ": takes no arguments");
    if (verb == "log") {
        std::vector<std::string> rest;
        bool since = false, wait = false;
        for (size_t i = 0; i < args.size(); i++) {
            if (args[i] == "--since") {
                char* end = nullptr;
                if (i + 1 < args.size()) strtoull(args[i + 1].c_str(), &end, 10);
                // The bounds test comes first because end is still null when the number is
                // missing. A minus sign is refused by hand, as strtoull would accept "-1" and wrap
                // it to the largest value.
                if (i + 1 >= args.size() || args[i + 1].empty() || *end || args[i + 1][0] == '-')
                    return bad_usage("log: --since wants a sequence number");
                since = true;
                i++;
            } else if (args[i] == "--wait") {
                double secs;
                if (i + 1 >= args.size() || !valid_seconds(args[i + 1], &secs))
                    return bad_usage("log: --wait wants SECONDS");
                // Ten seconds more than the server is asked to wait, so that its own time-out
                // answer arrives before this side gives up: --wait 5 allows 15000 ms.
                timeout_ms = static_cast<int>(secs * 1000) + 10000;
                wait = true;
                i++;
            } else {
                rest.push_back(args[i]);
            }
        }
        // A leading dash is taken for a mistyped option, not for a TAG.
        if (rest.size() > 1 || (!rest.empty() && rest[0].rfind("-", 0) == 0))
            return bad_usage("log: wants at most one TAG");
        if (wait && !since) return bad_usage("log: --wait needs --since SEQ");
    }
    if (verb == "kmsg" && (args.empty() || args.size() > 2)) return bad_usage("kmsg: wants TEXT [LEVEL]");
    if (verb == "wait") {
        double secs = 30;
        long count = 1;
        std::vector<std::string> rest;
        for (size_t i = 0; i < args.size(); i++) {
            if (args[i] == "--timeout") {
                if (i + 1 >= args.size() || !valid_seconds(args[i + 1], &secs))
                    return bad_usage("wait: --timeout wants SECONDS");
                i++;
            } else if (args[i] == "--count") {
                char* end = nullptr;
                if (i + 1 < args.size()) count = strtol(args[i + 1].c_str(), &end, 10);
                if (i + 1 >= args.size() || args[i + 1].empty() || *end || count < 1 ||
                    count > 1000000)
                    return bad_usage("wait: --count wants a number from 1");
                i++;
            } else {
                rest.push_back(args[i]);
            }
        }
        if (rest.size() != 1 || rest[0].empty()) return bad_usage("wait: wants one TEXT");
        char buf[32];
        snprintf(buf, sizeof buf, "%g", secs);
        // Rebuilt in a fixed order with the time-out always spelled out: `wait --count 3 boot` is
        // sent as boot --timeout 30 --count 3. The %g keeps six significant digits, so 0.5 stays
        // 0.5.
        args = {rest[0], "--timeout", buf};
        /* Sent only when asked for, so the request stays as it was otherwise. */
        if (count > 1) {
            args.push_back("--count");
            args.push_back(std::to_string(count));
        }
        timeout_ms = static_cast<int>(secs * 1000) + 10000;
    }
    auto check = verb_check_registry().find(verb);
    if (check != verb_check_registry().end()) {
        // Checks registered for a verb run here, before any request, so bad arguments give 2 even
        // when nothing serves the root.
        std::string err = check->second(args);
        if (!err.empty()) return bad_usage(verb + ": " + verb_text(verb, err));
    }
    char real[PATH_MAX];
    if (::realpath(root.c_str(), real)) root = real;
    /* shot's FILE is written by the serving process: make it absolute here. */
    if (verb == "shot" && !args.empty() && !args[0].empty() && args[0][0] != '/' &&
        ::getcwd(real, sizeof real))
        args[0] = std::string(real) + "/" + args[0];
    // The verb goes first, followed by its arguments as they stand after the changes above.
    std::vector<std::string> req = {verb};
    req.insert(req.end(), args.begin(), args.end());
    std::string out;
    int status = hw::detail::ctl_request(root, req, &out, timeout_ms);
    // A negative status means that no answer came, which is kept apart from the statuses a server
    // returns.
    if (status < 0) {
        fprintf(stderr, "handsim: %s: no simulator is serving %s (start `handsim serve --root %s`)\n",
                verb.c_str(), root.c_str(), root.c_str());
        return 1;
    }
    // Success prints the answer unchanged on standard output. Status 2 is shown as a usage error
    // with the verb's usage line, and other failures go to standard error, or print nothing when
    // the answer is empty.
    if (status == 0) {
        fputs(out.c_str(), stdout);
    } else if (status == 2) {
        bad_usage(verb + ": " + verb_text(verb, out));
    } else {
        fputs(out.empty() ? "" : verb_message(verb, out).c_str(), stderr);
    }
    return status;
}

}  // namespace sim
