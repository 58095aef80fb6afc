// The virtual board running the player board's image in this process: when
// it wakes. It sleeps while the firmware waits, so what the firmware does in
// answer to a device on its pins must still reach the host in time. Skipped
// where SDCC did not build the image.
#include "boardmodel.h"
#include "chip.h"
#include "imagefile.h"
#include "waituntil.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using boardsim::BoardModel;
using boardsim::CoreBoard;
using core8051::Chip;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t FRAME = Chip::CYCLES_PER_FRAME;

bool runUntil(const std::function<bool()>& pred)
{
    return testsupport::waitUntil(pred, 10s, [] { QCoreApplication::processEvents(); });
}

void runFor(std::chrono::milliseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    runUntil([&] { return std::chrono::steady_clock::now() > end; });
}

// Runs the board by its own clock in small steps, without its own wake-ups,
// until pred holds: as exact on a machine too slow to keep up with the clock.
void stepUntil(CoreBoard& core, const std::function<bool()>& pred)
{
    while (!pred())
        core.stepTo(core.chip().now() + 50);
}

// The board's clock against the monotonic clock, for as long as a board may
// run: whole cycles in a span, and a span long enough for its cycles.
TEST(CoreBoardClock, CyclesAndTimeConvertExactlyOverYears)
{
    struct Row {
        std::chrono::nanoseconds span;
        uint64_t cycles;
    };
    constexpr uint64_t CPS = Chip::CYCLES_PER_SECOND;
    const Row rows[] = {
        {0ns, 0},
        {166ns, 0}, // not yet a whole cycle
        {167ns, 1},
        {1ms, CPS / 1000},
        {1s, CPS},
        {52min, 52 * 60 * CPS}, // past where ns × rate leaves 64 bits
        {std::chrono::hours(24 * 365), 24ull * 365 * 3600 * CPS},
        {std::chrono::hours(24 * 365) + 500ms, (24ull * 365 * 3600) * CPS + CPS / 2},
        {-5ms, 0}, // before the epoch
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.span.count());
        EXPECT_EQ(CoreBoard::cyclesIn(r.span), r.cycles);
    }
    for (uint64_t cycles : {uint64_t(0), uint64_t(1), CPS - 1, CPS, 3 * CPS + 7,
                            uint64_t(24 * 365 * 3600) * CPS + 1}) {
        SCOPED_TRACE(cycles);
        const std::chrono::nanoseconds span = CoreBoard::spanOf(cycles);
        EXPECT_EQ(CoreBoard::cyclesIn(span), cycles) << "the span holds the cycles";
        EXPECT_LT(CoreBoard::cyclesIn(span - 1ns), std::max<uint64_t>(cycles, 1))
            << "and no more time than that";
    }
}

// A byte comes from the keyboard while a key read waits on pipe 0: the
// firmware arms the endpoint and goes back to waiting, and the board must
// run the host's next frame, not sleep until its next refresh (the byte
// would reach the program up to 100 ms late). The key is typed so that the
// firmware arms early in a frame, and the board is stepped past that without
// crossing a frame boundary (where the host would see it anyway) before it
// schedules its next run. An attempt where the key is typed too late in the
// frame (the board runs on to the moment it is typed), or that ends with the
// firmware or the host due to work in the next frame anyway, is not counted.
// The chip's USB state as `ctl state` gives it, stepped by the board's own
// clock through the jog image's start: off the bus while the firmware holds
// DISCON (500 ms), then reset, addressed and configured by the host, in that
// order; without power, detached again.
TEST(CoreBoardUsb, TheDeviceStateFollowsTheEnumeration)
{
    const std::vector<uint8_t> image = coretest::hexImageFile(JOG_IMAGE ".hex");
    if (image.empty())
        GTEST_SKIP() << "the jog image was not built (no SDCC)";
    BoardModel model;
    model.useCore(image, "jog");
    CoreBoard& core = *model.core();
    core.stepTo(core.chip().now() + 100 * FRAME);
    EXPECT_STREQ(core.deviceState(), "detached");
    std::vector<std::string> seen{core.deviceState()};
    stepUntil(core, [&] {
        if (seen.back() != core.deviceState())
            seen.push_back(core.deviceState());
        return seen.back() == "configured" || core.chip().now() > 10 * Chip::CYCLES_PER_SECOND;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"detached", "default", "addressed", "configured"}));
    model.unplug();
    EXPECT_STREQ(core.deviceState(), "detached");
}

TEST(CoreBoardWake, AByteFromTheKeyboardBringsTheHostsNextFrame)
{
    const std::vector<uint8_t> image = coretest::hexImageFile(PLAYER_IMAGE ".hex");
    if (image.empty())
        GTEST_SKIP() << "the player image was not built (no SDCC)";
    BoardModel model;
    model.useCore(image, "player");
    CoreBoard& core = *model.core();
    ASSERT_TRUE(runUntil([&] { return core.hasPipe(0); }));
    ASSERT_TRUE(model.open(1));
    runFor(200ms); // the firmware's display set-up, after which the keyboard may send

    bool tried = false;
    for (int attempt = 0; attempt < 20 && !tried; ++attempt) {
        bool done = false;
        std::vector<uint8_t> got;
        model.read(1, 64, [&](bool ok, const std::vector<uint8_t>& bytes) {
            done = ok;
            got = bytes;
        });
        runFor(30ms); // the host finds the endpoint empty a few times
        // The frame (300 cycles of hold-off, 11 bits at 12.5 kHz: 5280)
        // typed a quarter into a frame ends some 1000 cycles into the next.
        stepUntil(core, [&] {
            const uint64_t phase = core.chip().now() % FRAME;
            return phase >= FRAME / 4 && phase < FRAME / 3;
        });
        ASSERT_TRUE(model.queueKeys({0x1C}));
        const uint64_t armFrame = core.chip().now() / FRAME + 1;
        // Two thirds into the frame the firmware's main loop shows as waiting.
        core.stepTo(armFrame * FRAME + 2 * FRAME / 3);
        const auto waiting = core.chip().waitingUntil();
        const auto hostWork = core.board().host().nextWork();
        tried = !done && core.chip().now() / FRAME == armFrame && waiting &&
                *waiting > (armFrame + 1) * FRAME && (!hostWork || *hostWork > armFrame + 1);
        if (tried) {
            EXPECT_LE(core.nextWake(), (armFrame + 1) * FRAME);
        }
        ASSERT_TRUE(runUntil([&] { return done; }));
        EXPECT_EQ(got, std::vector<uint8_t>{0x1C});
    }
    EXPECT_TRUE(tried) << "no attempt ended between the firmware's arming and the next frame";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
