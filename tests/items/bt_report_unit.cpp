/* The Bluetooth scan report parser and the device list, without a handset:
 * the report is text that crosses a pipe from the scan child and carries
 * names given by remote devices. */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "items/bluetooth.h"

namespace {

// One report text and what parsing it into an empty list must give. When added is 0 the two
// expected strings are not compared, so those cases leave them empty.
struct ReportCase {
    // Becomes the suffix of the generated test name, so it must be unique in the suite and hold
    // just letters, digits and underscores.
    const char* name;
    std::string text;
    int added;
    const char* first_name;   /* of the first entry added */
    const char* first_addr;
};

class BtReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(BtReport, Parses) {
    const ReportCase& c = GetParam();
    // Zeroed so that count starts at 0: the parser appends after the entries already there, and
    // the return value equals count only from an empty list.
    bt_device_list_t list{};
    EXPECT_EQ(bt_parse_scan_report(c.text.c_str(), &list), c.added);
    EXPECT_EQ(list.count, c.added);
    if (c.added > 0) {
        EXPECT_STREQ(list.dev[0].name, c.first_name);
        EXPECT_STREQ(list.dev[0].addr, c.first_addr);
    }
}

/* n blocks named d<first>.. with addresses 00:00:00:00:00:<first>.. (two
 * decimal digits). */
std::string blocks(int n, int first = 0) {
    std::string t;
    for (int i = first; i < first + n; i++) {
        char addr[32];
        snprintf(addr, sizeof addr, "00:00:00:00:00:%02d", i % 100);
        t += "device:\nname: d" + std::to_string(i) + "\n\naddr: " + addr + "\n\n";
    }
    return t + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Reports, BtReport,
    ::testing::Values(
        ReportCase{"empty", "", 0, "", ""},
        ReportCase{"first_scan_zeros", "\n", 0, "", ""},
        ReportCase{"named", "device:\nname: Alpha\n\naddr: 11:22:33:44:55:66\n\n\n", 1, "Alpha",
                   "11:22:33:44:55:66"},
        ReportCase{"no_name", "device:\naddr: 11:22:33:44:55:66\n\n\n", 1, "unkown", "11:22:33:44:55:66"},
        ReportCase{"no_address", "device:\nname: Alpha\n\n\n", 1, "Alpha", "unkown"},
        /* Only line starts are fields: a name cannot pose as the address. */
        ReportCase{"name_holding_a_key", "device:\nname: xaddr: 66\n\naddr: 11:22:33:44:55:66\n\n", 1,
                   "xaddr: 66", "11:22:33:44:55:66"},
        /* An over-long field is cut to its buffer. */
        ReportCase{"long_address", "device:\naddr: 11:22:33:44:55:66:77:88\n", 1, "unkown",
                   "11:22:33:44:55:66"},
        ReportCase{"twelve_blocks", blocks(12), 10, "d0", "00:00:00:00:00:00"},
        /* One device reported twice (the case of the letters aside) is one entry. */
        ReportCase{"same_address_twice",
                   "device:\nname: Alpha\n\naddr: AA:BB:CC:DD:EE:FF\n\ndevice:\nname: Alpha\n\naddr: "
                   "aa:bb:cc:dd:ee:ff\n\n",
                   1, "Alpha", "AA:BB:CC:DD:EE:FF"},
        /* Without addresses two devices cannot be told apart: both stay. */
        ReportCase{"two_without_address", "device:\nname: A\n\ndevice:\nname: B\n\n", 2, "A", "unkown"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BtReportList, AppendsUpToTenInAll) {
    bt_device_list_t list{};
    EXPECT_EQ(bt_parse_scan_report(blocks(7).c_str(), &list), 7);
    /* A later report of the same devices adds none of them again. */
    EXPECT_EQ(bt_parse_scan_report(blocks(7).c_str(), &list), 0);
    EXPECT_EQ(bt_parse_scan_report(blocks(7, 7).c_str(), &list), 3);
    EXPECT_EQ(list.count, 10);
    EXPECT_STREQ(list.dev[9].name, "d9");
}

TEST(BtDeviceList, KeepsOneEntryPerAddress) {
    bt_device_list_t list{};
    const uint8_t a[6] = {0x40, 0x45, 0xda, 0x10, 0x20, 0x30}, b[6] = {0x40, 0x45, 0xda, 0x10, 0x20, 0x31};
    EXPECT_EQ(bt_device_list_add(&list, a, "one"), 1);
    EXPECT_EQ(bt_device_list_add(&list, a, "again"), 0);
    // A null name is stored as an empty string, not as the parser's "unkown".
    EXPECT_EQ(bt_device_list_add(&list, b, nullptr), 1);
    ASSERT_EQ(list.count, 2);
    EXPECT_STREQ(list.dev[0].addr, "40:45:DA:10:20:30");
    EXPECT_STREQ(list.dev[0].name, "one");
    EXPECT_STREQ(list.dev[1].name, "");
    // Two entries are present, so i equals the count before each add until the list is full. The
    // last byte is i, making each address new: a 0 here means no room, not a duplicate.
    for (int i = 2; i < 12; i++) {
        uint8_t c[6] = {1, 2, 3, 4, 5, static_cast<uint8_t>(i)};
        EXPECT_EQ(bt_device_list_add(&list, c, "x"), i < BT_MAX_DEVICES ? 1 : 0);
    }
    EXPECT_EQ(list.count, BT_MAX_DEVICES);
}

struct PropCase {
    const char* name;
    std::vector<bt_property_t> props;
    // The BT_HAVE_ bits expected as the return value; they also decide whether the address is
    // compared.
    int have;
    std::string dev_name;
};

// The property cases keep raw pointers into these buffers, so they must outlive the tests and stay
// unchanged. They are not const because val is a plain void pointer.
uint8_t kAddr[6] = {0x40, 0x45, 0xda, 0x10, 0x20, 0x30};
char kName[] = "Alpha";
char kTwoLines[] = "Alpha\naddr: 66";
std::string kLong(300, 'n');

bt_property_t prop(int type, int len, void* val) { return {type, len, val}; }

class BtProps : public ::testing::TestWithParam<PropCase> {};

TEST_P(BtProps, NameAndAddressFromTheProperties) {
    const PropCase& c = GetParam();
    // Starts non-empty so that the cases without a name prove the buffer is cleared. Its 249 bytes
    // hold 248 characters and the NUL, hence the cut of the 300-byte name.
    char name[249] = "stale";
    uint8_t raw[6] = {};
    EXPECT_EQ(bt_property_fields(static_cast<int>(c.props.size()), c.props.data(), name, sizeof name, raw),
              c.have);
    EXPECT_EQ(std::string(name), c.dev_name);
    if (c.have & BT_HAVE_ADDR) {
        char text[18];
        bt_format_addr(raw, text);
        EXPECT_STREQ(text, "40:45:DA:10:20:30");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Props, BtProps,
    ::testing::Values(
        PropCase{"both", {prop(BT_PROPERTY_BDNAME, 5, kName), prop(BT_PROPERTY_BDADDR, 6, kAddr)},
                 BT_HAVE_NAME | BT_HAVE_ADDR, "Alpha"},
        PropCase{"address_only", {prop(BT_PROPERTY_BDADDR, 6, kAddr)}, BT_HAVE_ADDR, ""},
        /* The name is not NUL-terminated: only len bytes count. */
        PropCase{"name_by_length", {prop(BT_PROPERTY_BDNAME, 3, kName)}, BT_HAVE_NAME, "Alp"},
        PropCase{"name_cut_at_line_break", {prop(BT_PROPERTY_BDNAME, 15, kTwoLines)}, BT_HAVE_NAME,
                 "Alpha"},
        PropCase{"long_name_cut", {prop(BT_PROPERTY_BDNAME, 300, kLong.data())}, BT_HAVE_NAME,
                 std::string(248, 'n')},
        PropCase{"short_address_ignored", {prop(BT_PROPERTY_BDADDR, 4, kAddr)}, 0, ""},
        PropCase{"unknown_type_ignored", {prop(7, 6, kAddr)}, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
