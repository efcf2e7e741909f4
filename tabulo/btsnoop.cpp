/* btsnoop.cpp -- the Bluetooth worker: switches the stack's HCI snoop log on
 * into the dated directory while logs go to the card, and off again. */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tabulo/modem.h"

namespace {

// The equals sign is part of each key, so a longer key with the same beginning doesn't match. A
// match must start in the first column, which leaves commented or indented lines as they are.
const char kOutputKey[] = "BtSnoopLogOutput=";
const char kFileKey[] = "BtSnoopFileName=";

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

}  // namespace

// Copies the text line by line and replaces only lines that already exist: a missing key is not
// added. With value "true", "BtSnoopLogOutput=false" becomes "BtSnoopLogOutput=true". A null dir
// keeps the file name line as it was. A replaced last line gains a newline even if it had none.
std::string bt_conf_rewrite(const std::string& text, const char* value, const char* dir) {
    std::string out;
    out.reserve(text.size() + 256);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        size_t next = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(pos, next - pos);
        if (starts_with(line, kOutputKey))
            line = std::string(kOutputKey) + value + "\n";
        else if (dir && starts_with(line, kFileKey))
            line = std::string(kFileKey) + dir + "\n";
        out += line;
        pos = next;
    }
    return out;
}

int operate_bt_status(const char* value, const char* dir) {
    FILE* in = hw::fopen(BT_STACK_CONF, "r+e");
    if (!in) {
        TLOG("open %s failed!", BT_STACK_CONF);
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
    struct stat st;
    bool read_ok = !ferror(in) && fstat(fileno(in), &st) == 0;
    fclose(in);
    if (!read_ok) {
        TLOG("read %s failed!", BT_STACK_CONF);
        return -1;
    }

    /* The new text goes to a temporary file that replaces the old one, so
     * the stack never finds its configuration missing or cut. The file is
     * made new (mkstemp: nothing planted at its name is opened) in the same
     * folder, and gets the original's owner and mode before it takes its
     * place: the stack runs as its own user. */
    std::string out = bt_conf_rewrite(text, value, dir);
    const std::string conf = hw::path_nofollow(BT_STACK_CONF);
    std::string tmp = conf + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0) {
        TLOG("open %s failed!", tmp.c_str());
        return -1;
    }
    /* In simulation the tree is the simulator user's: an owner that user may
     * not give counts as given, as with hw::chown. */
    bool ok = fchown(fd, st.st_uid, st.st_gid) == 0 ||
              (hw::simulated() && (errno == EPERM || errno == EINVAL));
    ok = ok && fchmod(fd, st.st_mode & 07777) == 0;
    ok = ok && (out.empty() || write_all(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size()));
    ok = ok && fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), conf.c_str()) != 0) {
        TLOG("write %s failed!", BT_STACK_CONF);
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

void bt_snoop_off() {
    if (g_daemon.bt_running) operate_bt_status("false", nullptr);
}

void* bt_log_handler(void*) {
    DaemonState& d = g_daemon;
    LogEntry* bt = nullptr;
    // Takes the first enabled stream whose name begins with "bt".
    for (LogEntry* e = d.stream_list; e && !bt; e = e->next)
        if (!e->off && strncmp(e->name.c_str(), "bt", 2) == 0) bt = e;
    if (!bt) {
        operate_bt_status("false", nullptr);
        return nullptr;
    }
    // On internal storage the entry itself is switched off, so the state dump also shows it as
    // off.
    if (is_internal(d.current_logpath)) {
        bt->off = 1;
        operate_bt_status("false", nullptr);
        return nullptr;
    }
    char dir[512];
    snprintf(dir, sizeof dir, "%s/%s/%s/", d.current_logpath, d.log_dir_name, bt->subdir.c_str());
    if (hw::mkdir(dir, 0777) != 0 && errno != EEXIST) {
        TLOG("mkdir %s failed.", dir);
        tabulo_exit();
    }
    operate_bt_status("true", dir);
    d.bt_running = 1;
    while (d.state == STATE_ENABLED) hw::sleep(1);
    d.bt_running = 0;
    operate_bt_status("false", nullptr);
    return nullptr;
}

namespace {
struct BtHooks {
    BtHooks() {
        g_hooks.bt_worker = bt_log_handler;
        g_hooks.bt_snoop_off = bt_snoop_off;
    }
} g_bt_hooks;
}  // namespace
