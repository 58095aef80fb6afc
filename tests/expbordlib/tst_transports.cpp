// The transport table: which rows try a device name in which order, what each
// row serves, the user's words for a failed step, and a row's board list.
#include "devicelayer.h"
#include "transports.h"

#include "printrows.h"
#include "simboard.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using testsupport::PrintTo;

namespace {

// Sets (or, for null, removes) an environment variable for the test's lifetime.
struct Env {
    Env(const char* name, const char* value) : name_(name)
    {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~Env() { ::unsetenv(name_); }
    const char* name_;
};

} // namespace

TEST(TransportTable, RowsAreFoundByTheirNamesInOrder)
{
    std::vector<std::string> names;
    for (const device::TransportRow& row : device::transportRows()) {
        names.push_back(row.name);
        EXPECT_EQ(device::findTransport(row.name), &row) << row.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"sim", "usb"}));
    EXPECT_EQ(device::findTransport("serial"), nullptr);
    EXPECT_EQ(device::findTransport(""), nullptr);
    EXPECT_EQ(device::transportNames("of"), "sim of usb");
}

struct ServesCase {
    const char* name;
    const char* transport;
    const char* device;
    bool serves;
};

class TransportServes : public ::testing::TestWithParam<ServesCase> {};

TEST_P(TransportServes, OnlyTheNamesOfItsBoards)
{
    const device::TransportRow* row = device::findTransport(GetParam().transport);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->serves(GetParam().device), GetParam().serves);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransportServes,
                         ::testing::Values(ServesCase{"SimBoardName", "sim", "ezusb-0", true},
                                           ServesCase{"SimAnyName", "sim", "bord", true},
                                           ServesCase{"UsbBoardName", "usb", "ezusb-12", true},
                                           ServesCase{"UsbOtherName", "usb", "bord", false},
                                           ServesCase{"UsbControlSocket", "usb", "ezusb-0.ctl",
                                                      false}));

// What an open tried, as "transport:reason" in order.
struct AttemptsCase {
    const char* name;
    const char* mode; // EXPBORD_TRANSPORT, null for unset
    const char* device;
    std::vector<std::string> attempts;
};

class TransportOrder : public ::testing::TestWithParam<AttemptsCase> {};

// In an empty device folder nothing opens, so every row the mode allows and
// that serves the name leaves its attempt. A USB attempt's reason depends on
// the machine (no libusb, no boards), so only its row is compared.
TEST_P(TransportOrder, TriesTheRowsTheModeAllows)
{
    const AttemptsCase& c = GetParam();
    testsupport::TempDir dir;
    Env folder("EXPBORD_DEVICE_DIR", dir.path().c_str());
    Env mode("EXPBORD_TRANSPORT", c.mode);
    const std::string path = std::string("\\\\.\\") + c.device;
    EXPECT_EQ(device::openDevice(path.c_str()), device::INVALID_HANDLE_VALUE);
    std::vector<std::string> seen;
    for (const device::OpenAttempt& a : device::lastOpenAttempts()) {
        std::string text = a.transport;
        if (a.transport != "usb" || a.reason == device::OpenAttempt::NotABoardName)
            text += ":" + std::to_string(int(a.reason));
        seen.push_back(text);
    }
    EXPECT_EQ(seen, c.attempts);
}

namespace {
std::string attempt(const char* transport, device::OpenAttempt::Reason reason)
{
    return std::string(transport) + ":" + std::to_string(int(reason));
}
using R = device::OpenAttempt;
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, TransportOrder,
    ::testing::Values(
        AttemptsCase{
            "UnsetTriesSocketThenUsb", nullptr, "ezusb-0", {attempt("sim", R::SystemError), "usb"}},
        AttemptsCase{"UnsetOtherNameIsNoUsbBoard",
                     nullptr,
                     "bord",
                     {attempt("sim", R::SystemError), attempt("usb", R::NotABoardName)}},
        AttemptsCase{"SimOnly", "sim", "ezusb-0", {attempt("sim", R::SystemError)}},
        AttemptsCase{"UsbOnly", "usb", "ezusb-0", {"usb"}},
        AttemptsCase{"UsbOnlyOtherName", "usb", "bord", {attempt("usb", R::NotABoardName)}},
        AttemptsCase{"UnknownMode", "serial", "ezusb-0", {attempt("-", R::BadTransport)}}));

struct TextCase {
    const char* name;
    device::OpenAttempt attempt;
    std::string text;
};

class OpenFailureText : public ::testing::TestWithParam<TextCase> {};

TEST_P(OpenFailureText, SaysWhyInDutch)
{
    EXPECT_EQ(device::openFailureText(GetParam().attempt), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFailureText,
    ::testing::Values(
        TextCase{"SystemError", {"sim", "", "", R::SystemError, ENOENT}, std::strerror(ENOENT)},
        TextCase{"BadTransport",
                 {"-", "EXPBORD_TRANSPORT", "", R::BadTransport},
                 "EXPBORD_TRANSPORT moet sim of usb zijn"},
        TextCase{"NotABoardName",
                 {"usb", "", "", R::NotABoardName},
                 "op USB zijn alleen namen van de vorm ezusb-N borden"},
        TextCase{"NoSuchUsbBoard",
                 {"usb", "", "", R::NoSuchUsbBoard, 3, 1},
                 "geen EZ-USB-bord nummer 3 op USB (1 gevonden)"},
        TextCase{"FolderWritable",
                 {"sim", "", "", R::FolderWritable},
                 "anderen kunnen in de apparaatmap schrijven"}));

// The virtual board's row finds each served board with its CPUCS, in number
// order, and ignores other names and sockets nobody serves.
TEST(TransportTable, SimRowListsTheServedBoards)
{
    testsupport::SimBoard board({2, 0});
    const device::TransportRow* row = device::findTransport("sim");
    ASSERT_NE(row, nullptr);
    const device::BoardList list = row->list();
    EXPECT_EQ(list.searched, "virtueel in " + board.dir());
    ASSERT_EQ(list.boards.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        const unsigned n = unsigned(2 * i);
        EXPECT_EQ(list.boards[i].number, n);
        EXPECT_EQ(list.boards[i].where, board.dir() + "/ezusb-" + std::to_string(n));
        EXPECT_EQ(list.boards[i].id, "-");
        EXPECT_EQ(list.boards[i].cpucs, 0);
    }
}
