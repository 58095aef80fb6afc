// expbord-fw as the shell runs it: exit code, what it says on which channel,
// and what reaches which virtual board.
#include "simboard.h"
#include "startprogram.h"
#include "unitexpbordlib.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryFile>
#include <QThread>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using testsupport::SimBoard;

namespace {

const QByteArray image = [] {
    QByteArray bytes(300, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 151 + 7) & 0xFF);
    return bytes;
}();

QString sha256(const QByteArray& bytes)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toUpper());
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

using Outcome = testsupport::ProgramRun;

Outcome runTool(const std::vector<std::string>& args)
{
    QStringList list;
    for (const std::string& a : args)
        list << QString::fromStdString(a);
    Outcome run = testsupport::runToEnd(EXPBORD_FW_PATH, list,
                                        QProcessEnvironment::systemEnvironment(), 10000);
    if (!run.ended)
        ADD_FAILURE() << "expbord-fw did not end normally";
    return run;
}

const std::string usageLine =
    "Gebruik: expbord-fw [--board N] [--wait[=SECONDEN]] [-v] [--] IMAGE\n";
const std::string openFailed = "Het openen van de VEK driver is mislukt!\n";
const std::string downloadFailed =
    "Downloaden van firmware \"@\" naar het experimenteerbord is mislukt!\n";

struct RunCase {
    const char* name;
    // "@image" is a 300-byte image, "@empty" an empty file, "@missing" no file,
    // "@fifo" a FIFO without a writer, "@large" one byte more than the memory.
    std::vector<std::string> args;
    std::vector<std::string> fault; // armed on board 0 before the run
    int exitCode;
    std::string out; // stdout holds this; "" = stdout is empty
    std::string err; // stderr starts with this; "" = stderr is empty; "@" = the image argument
    std::vector<std::string> errHas; // and holds each of these
    std::vector<std::string> board0; // requests that reach board 0, in order
    int imageBoard;                  // the board that holds the image afterwards, -1 none
    int cpucs0;
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExpbordFw : public ::testing::TestWithParam<RunCase> {};

TEST_P(ExpbordFw, Run)
{
    const RunCase& c = GetParam();
    SimBoard boards({0, 1});
    const std::string dir = boards.dir();
    {
        QFile f(QString::fromStdString(dir + "/proef.bix"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(image) == image.size());
        QFile e(QString::fromStdString(dir + "/leeg.bix"));
        ASSERT_TRUE(e.open(QIODevice::WriteOnly));
        QFile l(QString::fromStdString(dir + "/groot.bix"));
        ASSERT_TRUE(l.open(QIODevice::WriteOnly) && l.write(QByteArray(0x1B41, '\x55')) == 0x1B41);
        // With no writer, opening a FIFO for reading would wait for ever.
        ASSERT_EQ(::mkfifo((dir + "/pijp.bix").c_str(), 0600), 0);
    }
    std::string imageArg;
    std::vector<std::string> args;
    for (std::string a : c.args) {
        if (a.size() > 1 && a[0] == '@') {
            a = dir + (a == "@image"   ? "/proef.bix"
                       : a == "@empty" ? "/leeg.bix"
                       : a == "@fifo"  ? "/pijp.bix"
                       : a == "@large" ? "/groot.bix"
                                       : "/weg.bix");
            imageArg = a;
        }
        args.push_back(a);
    }
    if (!c.fault.empty()) {
        ASSERT_EQ(boards.ctl(c.fault).exitCode, 0);
    }

    const Outcome run = runTool(args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    if (c.out.empty()) {
        EXPECT_EQ(run.out, "");
    } else {
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    }
    std::string err = c.err;
    replaceAll(err, "@", imageArg);
    if (err.empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_EQ(run.err.substr(0, err.size()), err) << "the Dutch sentence comes first";
    }
    for (std::string part : c.errHas) {
        replaceAll(part, "@dir", dir);
        EXPECT_NE(run.err.find(part), std::string::npos) << part << " in:\n" << run.err;
    }

    std::vector<std::string> requests;
    for (const QJsonObject& e : boards.events(0))
        requests.push_back(e["op"].toString().toStdString() + (e["ok"].toBool() ? "" : " failed"));
    EXPECT_EQ(requests, c.board0);
    for (int b : {0, 1}) {
        const QJsonObject state = boards.state(b);
        const QJsonObject loaded = state["image"].toObject();
        if (b == c.imageBoard) {
            EXPECT_EQ(loaded["sha256"].toString(), sha256(image)) << "board " << b;
            EXPECT_EQ(loaded["bytes"].toInt(), image.size()) << "board " << b;
        } else {
            EXPECT_EQ(loaded["bytes"].toInt(), 0) << "board " << b;
        }
        EXPECT_EQ(state["openHandles"].toInt(), 0) << "board " << b;
    }
    EXPECT_EQ(boards.state(0)["cpucs"].toInt(), c.cpucs0);
}

using S = std::vector<std::string>;
const S loaded{"open", "anchor", "anchor", "anchor", "close"};
const std::string seeHelp = " (zie --help)\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpbordFw,
    ::testing::Values(
        RunCase{"Loads", {"@image"}, {}, 0, "", "", {}, loaded, 0, 0},
        RunCase{"BoardOption", {"--board", "1", "@image"}, {}, 0, "", "", {}, {}, 1, 0},
        RunCase{"BoardOptionJoined", {"--board=1", "@image"}, {}, 0, "", "", {}, {}, 1, 0},
        RunCase{"BoardOptionAfterImage", {"@image", "--board", "1"}, {}, 0, "", "", {}, {}, 1, 0},
        RunCase{"VerboseShowsEachRequest",
                {"-v", "@image"},
                {},
                0,
                "geheugendownload 0x7F92 := 1 (processor vasthouden): gelukt\n"
                "geheugendownload 0x0000, 300 bytes: gelukt\n"
                "geheugendownload 0x7F92 := 0 (processor vrijgeven): gelukt\n",
                "",
                {},
                loaded,
                0,
                0},
        // The file is read and checked whole before the board is opened.
        RunCase{"MissingFile",
                {"@missing"},
                {},
                1,
                "",
                downloadFailed,
                {"Bestand: No such file or directory"},
                {},
                -1,
                0},
        RunCase{"EmptyFile", {"@empty"}, {}, 1, "", downloadFailed, {"leeg"}, {}, -1, 0},
        RunCase{"Fifo", {"@fifo"}, {}, 1, "", downloadFailed, {"geen gewoon bestand"}, {}, -1, 0},
        RunCase{"ImageLargerThanMemory",
                {"@large"},
                {},
                1,
                "",
                downloadFailed,
                {"6977 bytes", "(0x0000..0x1B3F) houdt er 6976"},
                {},
                -1,
                0},
        RunCase{"HoldFails",
                {"@image"},
                {"fail", "anchor"},
                1,
                "",
                downloadFailed,
                {"Apparaat: \\\\.\\ezusb-0", "vasthouden", "niet veranderd"},
                {"open", "anchor failed", "close"},
                -1,
                0},
        RunCase{"TransferFails",
                {"@image"},
                {"fail", "anchor", "--after", "1"},
                1,
                "",
                downloadFailed,
                {"Apparaat: \\\\.\\ezusb-0", "300 bytes op adres 0x0000",
                 "in reset gehouden (CPUCS = 1)"},
                {"open", "anchor", "anchor failed", "close"},
                -1,
                1},
        RunCase{"ReleaseFails",
                {"@image"},
                {"fail", "anchor", "--after", "2"},
                1,
                "",
                downloadFailed,
                {"vrijgeven", "in reset gehouden"},
                {"open", "anchor", "anchor", "anchor failed", "close"},
                0,
                1},
        RunCase{"NoSuchBoard",
                {"--board", "5", "@image"},
                {},
                1,
                "",
                openFailed,
                {"Apparaat: \\\\.\\ezusb-5",
                 "Geprobeerd: virtueel bord, @dir/ezusb-5: ", "Geprobeerd: USB"},
                {},
                -1,
                0},
        RunCase{"OpenRefused",
                {"@image"},
                {"fail", "open"},
                1,
                "",
                openFailed,
                {"@dir/ezusb-0: het bord weigerde het openen"},
                {"open failed"},
                -1,
                0},
        RunCase{"DashDashEndsOptions",
                {"--", "-v"},
                {},
                1,
                "",
                "Downloaden van firmware \"-v\" naar",
                {"No such file or directory"},
                {},
                -1,
                0},
        RunCase{"NoArguments",
                {},
                {},
                2,
                "",
                "expbord-fw: geen firmwarebestand opgegeven" + seeHelp,
                {},
                {},
                -1,
                0},
        RunCase{"BoardWithoutNumber",
                {"@image", "--board"},
                {},
                2,
                "",
                "expbord-fw: --board verwacht een bordnummer" + seeHelp,
                {},
                {},
                -1,
                0},
        RunCase{"EmptyBoardNumber",
                {"--board", "", "@image"},
                {},
                2,
                "",
                "expbord-fw: --board verwacht een bordnummer" + seeHelp,
                {},
                {},
                -1,
                0},
        RunCase{"EmptyJoinedBoardNumber",
                {"--board=", "@image"},
                {},
                2,
                "",
                "expbord-fw: --board= verwacht een bordnummer" + seeHelp,
                {},
                {},
                -1,
                0},
        RunCase{"UnknownOption",
                {"-x", "@image"},
                {},
                2,
                "",
                "expbord-fw: onbekende optie -x" + seeHelp,
                {},
                {},
                -1,
                0},
        RunCase{"BadWait",
                {"--wait=soon", "@image"},
                {},
                2,
                "",
                "expbord-fw: --wait= verwacht een aantal seconden" + seeHelp,
                {},
                {},
                -1,
                0},
        RunCase{"TwoImages",
                {"@image", "@empty"},
                {},
                2,
                "",
                "expbord-fw: meer dan één firmwarebestand" + seeHelp,
                {},
                {},
                -1,
                0},
        RunCase{"WaitReopensTheBoard",
                {"--wait=5", "@image"},
                {},
                0,
                "",
                "",
                {},
                {"open", "anchor", "anchor", "anchor", "close", "open", "close"},
                0,
                0},
        RunCase{"Help", {"--help"}, {}, 0, usageLine, "", {}, {}, -1, 0},
        RunCase{"ShortHelp", {"-h"}, {}, 0, usageLine, "", {}, {}, -1, 0},
        RunCase{"HelpWinsOverAnImage", {"@image", "--help"}, {}, 0, usageLine, "", {}, {}, -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Wrong usage is one line, whatever went wrong.
TEST(ExpbordFwUsage, WrongUsageIsOneLine)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"-x"}, {"a", "b"}, {"--board"}, {"--list", "a"}}) {
        Outcome run = runTool(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find("(zie --help)"), std::string::npos) << run.err;
    }
}

// Intel HEX fixtures: records merge into runs; a bad one is refused before
// the board is touched.
const char* const goodHex = ":1000000002010000000000000000000000000000ED\n"
                            ":10001000000102030405060708090A0B0C0D0E0F68\n"
                            ":0401000075813FE8DE\n"
                            ":00000001FF\n";

struct HexCase {
    const char* name;
    std::string text;
    int exitCode;
    std::vector<std::string> errHas;
    std::vector<std::string> anchors; // "ADDR/LENGTH" of each anchor request
};

void PrintTo(const HexCase& c, std::ostream* os)
{
    *os << c.name;
}

class ExpbordFwHex : public ::testing::TestWithParam<HexCase> {};

TEST_P(ExpbordFwHex, Run)
{
    const HexCase& c = GetParam();
    SimBoard boards;
    const std::string path = boards.dir() + "/firmware.ihx";
    {
        QFile f(QString::fromStdString(path));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.text.data(), qint64(c.text.size()));
    }
    const Outcome run = runTool({path});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (c.exitCode) {
        EXPECT_EQ(run.err.rfind("Downloaden van firmware \"" + path + "\"", 0), 0u) << run.err;
    }
    for (const std::string& part : c.errHas)
        EXPECT_NE(run.err.find(part), std::string::npos) << part << " in:\n" << run.err;
    std::vector<std::string> anchors;
    for (const QJsonObject& e : boards.events("anchor"))
        anchors.push_back(e["addr"].toString().toStdString() + "/" +
                          std::to_string(e["length"].toInt()));
    EXPECT_EQ(anchors, c.anchors);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, ExpbordFwHex,
    ::testing::Values(
        HexCase{"good", goodHex, 0, {}, {"7F92/1", "0000/32", "0100/4", "7F92/1"}},
        HexCase{"goodWithCrLf",
                ":0400000001020304F2\r\n:00000001FF\r\n",
                0,
                {},
                {"7F92/1", "0000/4", "7F92/1"}},
        HexCase{"badChecksum",
                ":1000000002010000000000000000000000000000ED\n"
                ":10001000000102030405060708090A0B0C0D0E0F69\n:00000001FF\n",
                1,
                {"Intel HEX, regel 2: controlegetal klopt niet"},
                {}},
        HexCase{"recordOutsideMemory",
                ":020000000102FB\n:041B3E00AABBCCDD95\n:00000001FF\n",
                1,
                {"regel 2", "buiten het geheugen van het bord, op adres 0x1B40"},
                {}},
        HexCase{
            "registersAreNotMemory", ":017F920001ED\n:00000001FF\n", 1, {"op adres 0x7F92"}, {}},
        HexCase{"noEndRecord", ":0400000001020304F2\n", 1, {"zonder eindrecord"}, {}},
        HexCase{"notHexDigits", ":04000000010203ZZF2\n:00000001FF\n", 1, {"regel 1"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExpbordFwList, ShowsEachVirtualBoardWithCpucs)
{
    SimBoard boards({0, 2});
    ASSERT_EQ(boards.ctl({"fail", "anchor", "--after", "1"}).exitCode, 0);
    BoardHandle h = openBoard(boards.devicePath(0).c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(setBoardReset(h, 1));
    closeBoard(h);
    const Outcome run = runTool({"--list"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("0     virtueel  " + boards.dir() + "/ezusb-0"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("1 (8051 in reset)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2     virtueel  " + boards.dir() + "/ezusb-2"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("0 (8051 loopt)"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("ezusb-1"), std::string::npos) << run.out;
}

// A download onto a board running firmware restarts the 8051 with the new
// image, which comes back as the device it makes of the chip, on the same
// board: the jog image on a player board enumerates as the jog board but
// finds no key chain (its serial input reads the pull-up: every key bit 1),
// and the board keeps its keyboard.
TEST(ExpbordFwOnFirmware, TheJogImageOnAPlayerBoardRunsOnThePlayersParts)
{
    if (!QFile::exists(PLAYER_IMAGE ".hex") || !QFile::exists(JOG_IMAGE ".hex"))
        GTEST_SKIP() << "the board images were not built (no SDCC)";
    SimBoard board({0}, {"--firmware", PLAYER_IMAGE ".hex"});
    BoardHandle h = openBoard(board.devicePath().c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(setBoardLeds(h, 0x81));
    closeBoard(h);

    const Outcome run = runTool({"--wait", JOG_IMAGE ".hex"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const QJsonObject state = board.state();
    EXPECT_TRUE(state["image"].toObject()["running"].toBool());
    // As long as the image: the .bix holds it from address 0 on.
    EXPECT_EQ(state["image"].toObject()["bytes"].toInteger(), QFileInfo(JOG_IMAGE ".bix").size());
    EXPECT_EQ(state["kind"].toString(), "player");

    h = openBoard(board.devicePath().c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(board.ctl({"controls", "81", "00", "3C", "F0", "00", "00", "00", "02"}).exitCode, 0);
    uint8_t keys[3], left, right, key6, key7;
    int8_t shuttle;
    // The report armed before the change goes first.
    ASSERT_TRUE(readBoardControls(h, keys, shuttle, left, right, key6, key7));
    ASSERT_TRUE(readBoardControls(h, keys, shuttle, left, right, key6, key7));
    EXPECT_EQ(keys[0], 0xFF);
    EXPECT_EQ(keys[2], 0xFF);
    EXPECT_EQ(shuttle, -1);
    EXPECT_EQ(key7, 0xFF);
    closeBoard(h);
    EXPECT_EQ(board.ctl({"keys", "1C"}).exitCode, 0) << "the player board lost its keyboard";
}

// A bare chip on a jog board (--kind jog) becomes the jog board once its
// image is downloaded: the key chain is there to read.
TEST(ExpbordFwOnFirmware, TheJogImageOnABareJogBoardReadsItsKeyChain)
{
    if (!QFile::exists(JOG_IMAGE ".hex"))
        GTEST_SKIP() << "the board images were not built (no SDCC)";
    SimBoard board({0}, {"--core", "--kind", "jog"});
    EXPECT_EQ(board.state()["kind"].toString(), "jog");
    const Outcome run = runTool({"--wait", JOG_IMAGE ".hex"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    BoardHandle h = openBoard(board.devicePath().c_str());
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_EQ(board.ctl({"controls", "81", "00", "3C", "F0", "00", "00", "00", "02"}).exitCode, 0);
    uint8_t keys[3], left, right, key6, key7;
    int8_t shuttle;
    ASSERT_TRUE(readBoardControls(h, keys, shuttle, left, right, key6, key7));
    ASSERT_TRUE(readBoardControls(h, keys, shuttle, left, right, key6, key7));
    EXPECT_EQ(keys[0], 0x81);
    EXPECT_EQ(keys[2], 0x3C);
    EXPECT_EQ(shuttle, -16);
    EXPECT_EQ(key7, 0x02);
    closeBoard(h);
}

// "player" and "jog" name the boards' own images: those built beside the
// program, which a download by name loads as one by their path does.
TEST(ExpbordFwByName, LoadsTheBoardsImageFromBesideTheProgram)
{
    if (!QFile::exists(PLAYER_IMAGE ".hex") || !QFile::exists(JOG_IMAGE ".hex"))
        GTEST_SKIP() << "the board images were not built (no SDCC)";
    for (const std::string name : {"player", "jog"}) {
        SCOPED_TRACE(name);
        SimBoard boards({0, 1});
        const Outcome byName = runTool({name});
        ASSERT_EQ(byName.exitCode, 0) << byName.err;
        const std::string path = std::string(name == "player" ? PLAYER_IMAGE : JOG_IMAGE) + ".hex";
        const Outcome byPath = runTool({"--board", "1", path});
        ASSERT_EQ(byPath.exitCode, 0) << byPath.err;
        const QJsonObject image = boards.state(0)["image"].toObject();
        EXPECT_EQ(image["bytes"].toInteger(),
                  QFileInfo(QString::fromStdString(name == "player" ? PLAYER_IMAGE ".bix"
                                                                    : JOG_IMAGE ".bix"))
                      .size());
        EXPECT_EQ(image["sha256"].toString(),
                  boards.state(1)["image"].toObject()["sha256"].toString());
    }
}

// Without an image beside it or installed, the loader says where it looked
// and leaves the board alone; with one installed as the package has it
// (share/expbord/firmware beside the program's bin folder), it loads that.
TEST(ExpbordFwByName, LooksBesideTheProgramThenWhereThePackageInstalls)
{
    SimBoard board({0});
    const std::string copy = board.dir() + "/bin";
    const std::string installed = board.dir() + "/share/expbord/firmware";
    ASSERT_EQ(::mkdir(copy.c_str(), 0700), 0);
    ASSERT_TRUE(QFile::copy(EXPBORD_FW_PATH, QString::fromStdString(copy + "/expbord-fw")));
    const Outcome run = testsupport::runToEnd(QString::fromStdString(copy + "/expbord-fw"), {"jog"},
                                              QProcessEnvironment::systemEnvironment(), 10000);
    EXPECT_EQ(run.exitCode, 1);
    std::string failed = downloadFailed;
    replaceAll(failed, "@", "jog");
    EXPECT_EQ(run.err.substr(0, failed.size()), failed);
    EXPECT_NE(
        run.err.find("Geen firmware voor het jogbord gevonden: expbord-jog.hex staat niet in " +
                     copy + " en niet in " + installed + "."),
        std::string::npos)
        << run.err;
    EXPECT_TRUE(board.events(0).empty());

    ASSERT_TRUE(std::filesystem::create_directories(installed));
    QFile hex(QString::fromStdString(installed + "/expbord-jog.hex"));
    ASSERT_TRUE(hex.open(QIODevice::WriteOnly));
    hex.write(":0300000002010AF0\n:00000001FF\n");
    hex.close();
    const Outcome again =
        testsupport::runToEnd(QString::fromStdString(copy + "/expbord-fw"), {"jog"},
                              QProcessEnvironment::systemEnvironment(), 10000);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(board.state()["image"].toObject()["bytes"].toInt(), 3);
}

TEST(ExpbordFwDevice, NoDeviceFolderMeansNoBoard)
{
    const QString empty = QString::fromStdString(SimBoard().dir()); // removed again at once
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("EXPBORD_DEVICE_DIR", empty);
    tool.setProcessEnvironment(env);
    QTemporaryFile image;
    ASSERT_TRUE(image.open());
    image.write("\x02\x00\x00", 3);
    image.flush();
    tool.start(EXPBORD_FW_PATH, {image.fileName()});
    ASSERT_TRUE(tool.waitForFinished(10000));
    EXPECT_EQ(tool.exitCode(), 1);
    EXPECT_EQ(tool.readAllStandardOutput().toStdString(), "");
    const std::string err = tool.readAllStandardError().toStdString();
    EXPECT_EQ(err.substr(0, openFailed.size()), openFailed);
    EXPECT_NE(err.find("Geprobeerd: virtueel bord, " + empty.toStdString() +
                       "/ezusb-0: No such file or directory"),
              std::string::npos)
        << err;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
