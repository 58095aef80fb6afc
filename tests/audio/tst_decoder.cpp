// A stream's decoder thread against an output that takes its frames in
// bursts and pauses, as a sound server does.
#include "audiotesting.h"
#include "decoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace audio::detail;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kRate = 44100;

struct HoldOff {
    const char* name;
    size_t takenBefore;              // frames the output takes before it holds off
    std::chrono::milliseconds pause; // how long it then takes nothing
};

void PrintTo(const HoldOff& h, std::ostream* os)
{
    *os << h.name;
}

class DecoderHoldOff : public testing::TestWithParam<HoldOff> {};

// A server may take a first burst and then ask for nothing for over a second
// (PulseAudio's null sink does so at a stream's start); an idle decoder must
// still go on once the output takes again, or the track falls silent.
TEST_P(DecoderHoldOff, PlaysToTheEndOnceTheOutputTakesAgain)
{
    auto source = std::make_shared<Source>();
    source->path = audiotesting::fixture("tone440_4s.mp3");
    const auto decoder = Decoder::start(source, kRate, 2);
    ASSERT_TRUE(decoder);
    const HoldOff& h = GetParam();
    std::vector<float> buffer(kRate * 2);
    size_t taken = 0;
    const auto take = [&](size_t frames) {
        const bool ready = testsupport::waitUntil(
            [&] { return decoder->drained() || decoder->readyFrames() >= frames; }, 2000ms);
        EXPECT_TRUE(ready) << "no frames after " << taken;
        taken += decoder->mixInto(buffer.data(), frames);
        return ready;
    };
    while (taken < h.takenBefore)
        if (!take(std::min<size_t>(kRate / 2, h.takenBefore - taken)))
            return;
    std::this_thread::sleep_for(h.pause);
    // Then 100 ms at a time, faster than real time: what is ready must be
    // followed by more.
    while (!decoder->drained())
        if (!take(kRate / 10))
            return;
    EXPECT_NEAR(double(taken) / kRate, 4.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Output, DecoderHoldOff,
                         testing::Values(HoldOff{"AfterTheFirstBurst", kRate / 2, 1500ms},
                                         HoldOff{"AfterTwoSeconds", 2 * kRate, 1500ms},
                                         HoldOff{"Briefly", kRate / 2, 100ms}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
