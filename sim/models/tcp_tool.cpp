/* tcp_tool.cpp -- the simulated packet-capture tool /system/bin/tcp.
 *
 *   tcp -i IFACE [-p] [-s SNAPLEN] -w FILE
 *
 * Writes a pcap capture to FILE (a handset path, resolved in the tree): the
 * global header (link type Linux cooked capture, as for "-i any"), then
 * tcp.packets_per_s synthetic UDP packets a handset second, each flushed,
 * until SIGTERM or SIGINT; then exits 0. "-s 0" may come as one argument.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/hw.h"
#include "sim/device.h"

SIM_SETTING("tcp.packets_per_s", "int 1..1000", "4",
            "synthetic packets the simulated capture tool writes per handset second");

namespace {

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

void put16(std::string* out, uint16_t v) { out->append(reinterpret_cast<const char*>(&v), 2); }
void put32(std::string* out, uint32_t v) { out->append(reinterpret_cast<const char*>(&v), 4); }
void put16be(std::string* out, uint16_t v) {
    out->push_back(static_cast<char>(v >> 8));
    out->push_back(static_cast<char>(v & 0xff));
}

/* One packet record: Linux cooked header, IPv4, UDP, a short payload. */
std::string packet(uint32_t n) {
    std::string payload = "handsim packet " + std::to_string(n);
    std::string frame;
    put16be(&frame, 0);          /* packet type: to us */
    put16be(&frame, 1);          /* ARPHRD_ETHER */
    put16be(&frame, 6);          /* address length */
    frame.append("\x02\x00\x00\x00\x00\x01\x00\x00", 8);
    put16be(&frame, 0x0800);     /* IPv4 */
    uint16_t ip_len = static_cast<uint16_t>(20 + 8 + payload.size());
    frame.append("\x45\x00", 2);
    put16be(&frame, ip_len);
    put16be(&frame, static_cast<uint16_t>(n));
    frame.append("\x40\x00\x40\x11\x00\x00", 6);   /* DF, TTL 64, UDP, checksum 0 */
    frame.append("\x0a\x00\x00\x02\x0a\x00\x00\x01", 8);
    put16be(&frame, 5353);
    put16be(&frame, 5353);
    put16be(&frame, static_cast<uint16_t>(8 + payload.size()));
    put16be(&frame, 0);
    frame += payload;

    struct timeval tv;
    hw::gettimeofday(&tv);
    std::string rec;
    put32(&rec, static_cast<uint32_t>(tv.tv_sec));
    put32(&rec, static_cast<uint32_t>(tv.tv_usec));
    put32(&rec, static_cast<uint32_t>(frame.size()));
    put32(&rec, static_cast<uint32_t>(frame.size()));
    return rec + frame;
}

}  // namespace

SIM_TOOL(tcp) {
    std::string out;
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "-w") == 0 && i + 1 < argc) out = argv[++i];
    if (out.empty()) {
        fprintf(stderr, "usage: tcp -i IFACE [-p] [-s SNAPLEN] -w FILE\n");
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    FILE* f = hw::fopen(out.c_str(), "wbe");
    if (!f) {
        perror(out.c_str());
        return 1;
    }
    std::string header;
    put32(&header, 0xa1b2c3d4);   /* microsecond time stamps, writer's byte order */
    put16(&header, 2);
    put16(&header, 4);
    put32(&header, 0);            /* time zone */
    put32(&header, 0);            /* accuracy */
    put32(&header, 65535);        /* snapshot length */
    put32(&header, 113);          /* LINKTYPE_LINUX_SLL */
    fwrite(header.data(), 1, header.size(), f);
    fflush(f);

    long per_s = atol(env.setting("tcp.packets_per_s", "4").c_str());
    if (per_s < 1) per_s = 1;
    for (uint32_t n = 1; !g_stop; n++) {
        hw::sleep_ms(1000 / per_s);
        if (g_stop) break;
        std::string rec = packet(n);
        fwrite(rec.data(), 1, rec.size(), f);
        fflush(f);
    }
    fclose(f);
    return 0;
}
