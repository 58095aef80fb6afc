// The small parsers behind the USB transport: the board-protocol file and
// the ID list of EXPBORD_USB_IDS.
#include "usbids.h"
#include "usbprotocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// Expected fields after parse, checked on failure too; errorHas is a substring the error must
// contain.
struct ProtocolCase {
    const char* name;
    const char* text;
    bool ok;
    uint32_t displayPipe;
    int ledsRequest;
    const char* errorHas;
};

void PrintTo(const ProtocolCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProtocolFile : public testing::TestWithParam<ProtocolCase> {};

TEST_P(ProtocolFile, Parses)
{
    const ProtocolCase& c = GetParam();
    usbprotocol::BoardProtocol p;
    std::string error;
    // The error text is streamed so a wrong verdict shows why.
    EXPECT_EQ(usbprotocol::parse(c.text, p, error), c.ok) << error;
    EXPECT_EQ(p.displayPipe, c.displayPipe);
    EXPECT_EQ(p.ledsRequest, c.ledsRequest);
    // The key pipe is expected to stay 0 in every case.
    EXPECT_EQ(p.keyPipe, 0u);
    // find("") returns 0, so an empty errorHas accepts any error text, including none.
    EXPECT_NE(error.find(c.errorHas), std::string::npos) << error;
}

// Defaults are display-pipe 2 and leds-request 0xB1. A refused file keeps both of them, even when
// an earlier line was valid, as in unknownKey. Values may be hex or decimal, take trailing #
// comments and CR LF line ends. The range is 0..255, display-pipe 0 is refused, and so is 0xA0.
INSTANTIATE_TEST_SUITE_P(
    Table, ProtocolFile,
    testing::Values(
        ProtocolCase{"empty", "", true, 2, 0xB1, ""},
        ProtocolCase{"commentsAndBlanks", "# board\n\n   # more\n", true, 2, 0xB1, ""},
        ProtocolCase{"both", "display-pipe = 1\nleds-request = 0xC3 # mine\n", true, 1, 0xC3, ""},
        ProtocolCase{"decimalAndCrLf", "leds-request=200\r\n", true, 2, 200, ""},
        ProtocolCase{"keyPipeCannotTakeText", "display-pipe = 0\n", false, 2, 0xB1, "line 1"},
        ProtocolCase{"loaderRequestsRefused", "\nleds-request = 0xA0\n", false, 2, 0xB1, "line 2"},
        ProtocolCase{"tooLarge", "leds-request = 256\n", false, 2, 0xB1, "0..255"},
        ProtocolCase{"notANumber", "display-pipe = two\n", false, 2, 0xB1, "display-pipe"},
        ProtocolCase{"unknownKey", "display-pipe = 3\ncolour = red\n", false, 2, 0xB1,
                     "unknown key \"colour\""},
        ProtocolCase{"noEquals", "display-pipe 3\n", false, 2, 0xB1, "KEY = VALUE"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets XDG_CONFIG_HOME for the whole process and unsets it at the end.
TEST(ProtocolFileLoad, ReadsTheUsersConfigurationFolder)
{
    const auto dir = std::filesystem::temp_directory_path() / "expbord-usbconf-test";
    std::filesystem::create_directories(dir / "expbord");
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    EXPECT_EQ(usbprotocol::configPath(), (dir / "expbord/usb.conf").string());
    EXPECT_EQ(usbprotocol::load().ledsRequest, 0xB1) << "no file: the defaults";
    // The temporary stream closes at the end of the statement, so the file is complete before load
    // reads it.
    std::ofstream(dir / "expbord/usb.conf") << "display-pipe = 3\nleds-request = 0x42\n";
    EXPECT_EQ(usbprotocol::load().displayPipe, 3u);
    EXPECT_EQ(usbprotocol::load().ledsRequest, 0x42);
    std::ofstream(dir / "expbord/usb.conf") << "display-pipe = 3\nbogus\n";
    // Any bad line drops the whole file: display-pipe 3 from the line before is not kept.
    EXPECT_EQ(usbprotocol::load().displayPipe, 2u) << "a broken file leaves the defaults";
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(dir);
}

// Entries are separated by commas or spaces, and hex digits may be in either case. An empty string
// is an empty list, while one bad entry refuses the whole list, e.g. "12345:1" has five vendor
// digits.
TEST(UsbIds, ListParsesOrRefusesWhole)
{
    auto ids = usbids::parseIdList("04b4:1004, 1234:ABCD 0547:2131");
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids,
              (std::vector<usbids::UsbId>{{0x04B4, 0x1004}, {0x1234, 0xABCD}, {0x0547, 0x2131}}));
    EXPECT_TRUE(usbids::parseIdList("")->empty());
    for (const char* bad : {"04b4", "04b4:", "12345:1", "04b4:1004,x", "g000:0000"})
        EXPECT_FALSE(usbids::parseIdList(bad)) << bad;
}

// Without the variable only the known chips count. A malformed variable adds nothing.
TEST(UsbIds, KnownChipsPlusEnvironment)
{
    unsetenv("EXPBORD_USB_IDS");
    auto ids = usbids::boardIds();
    EXPECT_TRUE(usbids::isBoard({0x0547, 0x2131}, ids));
    EXPECT_TRUE(usbids::isBoard({0x04B4, 0x6473}, ids));
    // The player and jog boards under our firmware.
    EXPECT_TRUE(usbids::isBoard({0x0547, 0x7E50}, ids));
    EXPECT_TRUE(usbids::isBoard({0x0547, 0x7E51}, ids));
    EXPECT_FALSE(usbids::isBoard({0x0547, 0x7E57}, ids)) << "the loopback test image";
    EXPECT_FALSE(usbids::isBoard({0x04B4, 0x8613}, ids)) << "FX2: CPUCS at 0xE600";
    setenv("EXPBORD_USB_IDS", "04b4:1004", 1);
    EXPECT_TRUE(usbids::isBoard({0x04B4, 0x1004}, usbids::boardIds()));
    setenv("EXPBORD_USB_IDS", "04b4:1004:7", 1);
    EXPECT_FALSE(usbids::isBoard({0x04B4, 0x1004}, usbids::boardIds()));
    unsetenv("EXPBORD_USB_IDS");
}

} // namespace

namespace {

// The udev rule grants access to exactly the boards the transport looks for.
TEST(UdevRule, TagsEveryKnownChip)
{
    std::ifstream in(UDEV_RULES_FILE);
    ASSERT_TRUE(in) << UDEV_RULES_FILE;
    std::vector<usbids::UsbId> tagged;
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 tests a prefix; lines that are not USB rules are skipped.
        if (line.rfind("SUBSYSTEM==\"usb\"", 0) != 0)
            continue;
        EXPECT_NE(line.find("TAG+=\"uaccess\""), std::string::npos) << line;
        const size_t v = line.find("ATTR{idVendor}==\""), p = line.find("ATTR{idProduct}==\"");
        ASSERT_NE(v, std::string::npos) << line;
        ASSERT_NE(p, std::string::npos) << line;
        // 17 and 18 are the lengths of the two search strings, so each substring is the four hex
        // digits after the quote.
        auto id = usbids::parseIdList(line.substr(v + 17, 4) + ":" + line.substr(p + 18, 4));
        ASSERT_TRUE(id && id->size() == 1) << line;
        tagged.push_back(id->front());
    }
    std::vector<usbids::UsbId> known;
    for (const usbids::KnownChip& chip : usbids::knownChips)
        known.push_back(chip.id);
    // The vectors compare in order, so the rules must list the chips in the same order as
    // knownChips.
    EXPECT_EQ(tagged, known);
}

} // namespace
