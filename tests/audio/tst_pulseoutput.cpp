// The audio library through a real sound server: a private PulseAudio daemon
// with a null sink whose monitor is recorded, so what the tests check is what
// a listener would hear.
#include "audiolib.h"
#include "audiotesting.h"
#include "pulseserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <string_view>
#include <unistd.h>

using namespace audio;
using namespace audiotesting;
using namespace pulsetesting;
using namespace std::chrono_literals;

namespace {

bool ourStreamIsThere(const Server& server)
{
    return server.sinkInputs().find("application.name = \"ORLU\"") != std::string::npos;
}

double secondsSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Rising edges (with hysteresis at a tenth of full scale) that end a period of
// about hz, within 5 %: where a tone of that pitch is heard.
std::vector<size_t> periodsAt(const std::vector<int16_t>& pcm, double hz)
{
    const double nominal = kRate / hz;
    std::vector<size_t> ends;
    size_t lastEdge = 0;
    bool low = false;
    for (size_t i = 0; i < pcm.size(); ++i) {
        if (pcm[i] < -3277)
            low = true;
        else if (low && pcm[i] > 3277) {
            low = false;
            if (lastEdge != 0 && std::fabs(double(i - lastEdge) - nominal) < 0.05 * nominal)
                ends.push_back(i);
            lastEdge = i;
        }
    }
    return ends;
}

// ALSA reads this configuration instead of the system's while it lives: the
// machine then has the devices the text defines and no other.
class AlsaConfig {
public:
    AlsaConfig(const std::string& file, const std::string& text)
    {
        std::ofstream(file) << text;
        setenv("ALSA_CONFIG_PATH", file.c_str(), 1);
    }
    ~AlsaConfig() { unsetenv("ALSA_CONFIG_PATH"); }
    AlsaConfig(const AlsaConfig&) = delete;
    AlsaConfig& operator=(const AlsaConfig&) = delete;
};

class PulseOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Server::available())
            GTEST_SKIP() << "pulseaudio is not installed";
        unsetenv("SDL_AUDIODRIVER"); // the sound server is the output of choice
        ASSERT_TRUE(server.start()) << "private pulseaudio did not start";
    }
    void TearDown() override { audioRelease(); }

    // Plays file to its end (and its tail out of the server), recording the sink.
    Sound playRecorded(const std::string& file)
    {
        Recorder rec(dir.file("sink.raw"));
        const StreamHandle s = audioOpenFile(false, fixture(file).c_str(), 0, 0, 0);
        std::atomic<int> ended{0};
        if (s == 0 || audioOnEnd(s, SYNC_END_ONCE, 0, &countEnd, &ended) == 0 ||
            !audioPlay(s, false) || !waitUntil([&] { return ended > 0; }, 15s)) {
            ADD_FAILURE() << file << " did not play to its end";
            return {};
        }
        std::this_thread::sleep_for(800ms); // the server's buffer plays out
        audioFree(s);
        return analyse(rec.stop());
    }

    TempDir dir;
    Server server{dir.file("pulse")};
};

// The tone is heard whole, at its pitch, without a gap, under the program's
// own name; start-up opens nothing, and the stream goes once nothing plays.
TEST_F(PulseOutput, PlaysTheToneWholeWithoutGapsUnderTheProgramsName)
{
    ASSERT_TRUE(audioInit(1, 44100, 0, nullptr, nullptr));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ourStreamIsThere(server)) << "nothing plays yet";

    std::string inputs;
    std::thread watch([&] {
        // While the tone plays: how the desktop's mixer lists us.
        waitUntil([&] { return ourStreamIsThere(server); }, 5s);
        inputs = server.sinkInputs();
    });
    const Sound sound = playRecorded("tone440.mp3");
    watch.join();
    EXPECT_NE(inputs.find("application.name = \"ORLU\""), std::string::npos) << inputs;
    EXPECT_NE(inputs.find("application.icon_name = \"audio-x-generic\""), std::string::npos);
    EXPECT_NEAR(double(sound.last - sound.first), 2.0 * kRate, 0.02 * kRate);
    EXPECT_EQ(sound.silentWindows, 0u);
    EXPECT_NEAR(sound.frequency, 440.0, 4.4);

    EXPECT_TRUE(waitUntil([&] { return !ourStreamIsThere(server); }, 3s))
        << "the idle stream stays open:\n"
        << server.sinkInputs();
}

// A pause is silent at once, and what the server had queued is not lost:
// after resuming, the whole tone has been heard, nothing missing and nothing
// twice. The paused stream stays open for a moment (a quick resume needs no
// new connection), then goes like an idle one, so a paused player costs the
// server nothing; the resume after that connects again.
TEST_F(PulseOutput, PauseIsSilentAtOnceLosesNothingAndClosesTheStream)
{
    ASSERT_TRUE(audioInit(1, 44100, 0, nullptr, nullptr));
    Recorder rec(dir.file("sink.raw"));
    const StreamHandle s = audioOpenFile(false, fixture("tone440_1s.mp3").c_str(), 0, 0, 0);
    ASSERT_NE(s, 0u);
    std::atomic<int> ended{0};
    ASSERT_NE(audioOnEnd(s, SYNC_END_ONCE, 0, &countEnd, &ended), 0u);
    ASSERT_TRUE(audioPlay(s, false));
    std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(audioPause(s));
    const auto pausedAt = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(ourStreamIsThere(server)) << "closed at once on pause";
    EXPECT_STREQ(audioOutputName(), "server");
    ASSERT_TRUE(waitUntil([&] { return !ourStreamIsThere(server); }, 2500ms))
        << "the paused stream stays open:\n"
        << server.sinkInputs();
    const double closedAfter = secondsSince(pausedAt);
    EXPECT_GT(closedAfter, 1.2) << "closed well before the idle time";
    EXPECT_STREQ(audioOutputName(), "");
    ASSERT_TRUE(audioPlay(s, false));
    const double pause = secondsSince(pausedAt);
    ASSERT_TRUE(waitUntil([&] { return ended > 0; }, 5s));
    std::this_thread::sleep_for(700ms); // the server's buffer plays out
    const Sound sound = analyse(rec.stop());

    ASSERT_EQ(sound.gaps.size(), 1u) << "one silence: the pause";
    EXPECT_NEAR(double(sound.gaps[0].second), pause * kRate, 0.15 * kRate);
    EXPECT_NEAR(double(sound.audible), 1.0 * kRate, 0.03 * kRate);
    EXPECT_NEAR(sound.frequency, 440.0, 4.4);
}

// A track change is heard at once: what the server had queued of the old
// track (half a second) is dropped when its stream is freed, so no more of it
// is heard than was played before the change, give or take the latency.
TEST_F(PulseOutput, TrackChangeDropsWhatIsQueuedOfTheOldTrack)
{
    ASSERT_TRUE(audioInit(1, 44100, 0, nullptr, nullptr));
    Recorder rec(dir.file("sink.raw"));
    const StreamHandle a = audioOpenFile(false, fixture("tone440.mp3").c_str(), 0, 0, 0);
    const StreamHandle b = audioOpenFile(false, fixture("short.mp3").c_str(), 0, 0, 0); // 880 Hz
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    std::atomic<int> ended{0};
    ASSERT_NE(audioOnEnd(b, SYNC_END_ONCE, 0, &countEnd, &ended), 0u);
    ASSERT_TRUE(audioPlay(a, false));
    // Counted from the server's first request, not from the play: connecting
    // to the server takes a while, longer on a loaded machine.
    ASSERT_TRUE(waitUntil([&] { return audioPositionBytes(a) > 0; }, 3s));
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(600ms);
    const double givenToA = secondsSince(t0);
    ASSERT_TRUE(audioFree(a));
    ASSERT_TRUE(audioPlay(b, false));
    ASSERT_TRUE(waitUntil([&] { return ended > 0; }, 5s));
    std::this_thread::sleep_for(700ms); // the server's buffer plays out
    const std::vector<int16_t> pcm = rec.stop();
    const Sound sound = analyse(pcm);

    const std::vector<size_t> aPeriods = periodsAt(pcm, 440.0);
    const std::vector<size_t> bPeriods = periodsAt(pcm, 880.0);
    ASSERT_GT(aPeriods.size(), 100u) << "the first track was not heard";
    ASSERT_GT(bPeriods.size(), 100u) << "the second track was not heard";
    EXPECT_LT(aPeriods.back(), bPeriods.front()) << "the tracks overlap";
    const double heardOfA = double(aPeriods.back() - sound.first) / kRate;
    EXPECT_LT(heardOfA, givenToA + 0.12) << "played for " << givenToA << " s";
    EXPECT_GT(heardOfA, givenToA - 0.25) << "played for " << givenToA << " s";
    const double bHeard = double(bPeriods.back() - bPeriods.front()) / kRate;
    EXPECT_NEAR(bHeard, 0.25, 0.03) << "the second track whole";
}

// A restart of a playing track drops what the server queued of the run
// before, as a track change does: the first run is heard for as long as it
// played, then the whole track once.
TEST_F(PulseOutput, RestartDropsWhatIsQueuedOfTheRunBefore)
{
    ASSERT_TRUE(audioInit(1, 44100, 0, nullptr, nullptr));
    Recorder rec(dir.file("sink.raw"));
    const StreamHandle s = audioOpenFile(false, fixture("tone440_1s.mp3").c_str(), 0, 0, 0);
    ASSERT_NE(s, 0u);
    std::atomic<int> ended{0};
    ASSERT_NE(audioOnEnd(s, SYNC_END_ONCE, 0, &countEnd, &ended), 0u);
    ASSERT_TRUE(audioPlay(s, false));
    ASSERT_TRUE(waitUntil([&] { return audioPositionBytes(s) > 0; }, 3s)); // see above
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    const double firstRun = secondsSince(t0);
    ASSERT_TRUE(audioPlay(s, true));
    ASSERT_TRUE(waitUntil([&] { return ended > 0; }, 5s));
    std::this_thread::sleep_for(700ms); // the server's buffer plays out
    const Sound sound = analyse(rec.stop());

    ASSERT_GT(sound.audible, 0u) << "nothing heard";
    const double heard = double(sound.audible) / kRate;
    EXPECT_LT(heard, firstRun + 1.0 + 0.12) << "the first run played for " << firstRun << " s";
    EXPECT_GT(heard, firstRun + 1.0 - 0.25) << "the first run played for " << firstRun << " s";
    EXPECT_NEAR(sound.frequency, 440.0, 4.4);
}

// With nobody recording, the null sink asks for nothing for over a second
// after the first burst; the track must still play on and end on time.
TEST_F(PulseOutput, PlaysToTheEndWhenTheServerHoldsOffAtTheStart)
{
    ASSERT_TRUE(audioInit(1, 44100, 0, nullptr, nullptr));
    const StreamHandle s = audioOpenFile(false, fixture("tone440_4s.mp3").c_str(), 0, 0, 0);
    ASSERT_NE(s, 0u);
    std::atomic<int> ended{0};
    ASSERT_NE(audioOnEnd(s, SYNC_END_ONCE, 0, &countEnd, &ended), 0u);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(audioPlay(s, false));
    EXPECT_TRUE(waitUntil([&] { return ended > 0; }, 10s))
        << "stuck at " << double(audioPositionBytes(s)) / (kRate * 4) << " s";
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // In real time, the null sink's late start and the server's half second
    // of queue allowed for.
    EXPECT_GT(took, 3.0);
    EXPECT_LT(took, 7.0);
    audioFree(s);
}

// After the sound server went away and came back, the next play is heard.
TEST_F(PulseOutput, PlaysAgainAfterTheServerRestarts)
{
    ASSERT_TRUE(audioInit(1, 44100, 0, nullptr, nullptr));
    const StreamHandle s = audioOpenFile(false, fixture("tone440_8s.mp3").c_str(), 0, 0, 0);
    ASSERT_NE(s, 0u);
    ASSERT_TRUE(audioPlay(s, false));
    ASSERT_TRUE(waitUntil([&] { return ourStreamIsThere(server); }, 3s));
    server.stop();
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(server.start());
    audioFree(s);

    const Sound sound = playRecorded("tone440.mp3");
    EXPECT_NEAR(double(sound.last - sound.first), 2.0 * kRate, 0.02 * kRate);
    EXPECT_EQ(sound.silentWindows, 0u);
}

// ALSA's plugin that plays through the sound server is installed.
bool alsaHasPulsePlugin()
{
    glob_t found{};
    const bool any = glob("/usr/lib{,64,/*}/alsa-lib/libasound_module_pcm_pulse.so", GLOB_BRACE,
                          nullptr, &found) == 0;
    globfree(&found);
    return any;
}

// A server that takes the connection but does not answer in time (a restarted
// one on a loaded machine) is busy, not absent. On a desktop ALSA's default
// device leads to that same server, as in the configuration given here: a
// fallback to it would wait on the stalled server without a time-out, and so
// would closing it at the next play. Playback goes on silently instead, and
// the next play once the server answers again is heard whole through it.
TEST_F(PulseOutput, AStalledServerIsNotReachedThroughAlsa)
{
    if (!alsaHasPulsePlugin())
        GTEST_SKIP() << "ALSA's pulse plugin is not installed";
    const AlsaConfig alsa(dir.file("asound.conf"),
                          "pcm.!default { type pulse }\nctl.!default { type pulse }\n");
    ASSERT_TRUE(audioInit(1, 44100, 0, nullptr, nullptr));
    const StreamHandle a = audioOpenFile(false, fixture("tone440_8s.mp3").c_str(), 0, 0, 0);
    ASSERT_NE(a, 0u);
    const auto frozen = server.freeze();
    ASSERT_TRUE(frozen) << "the server did not stop";
    ASSERT_TRUE(audioPlay(a, false));
    const bool opened = waitUntil([] { return *audioOutputName() != '\0'; }, 4s);
    const std::string output = audioOutputName();
    frozen->thaw();
    EXPECT_TRUE(opened) << "no output opened while the server stalled";
    EXPECT_EQ(output, "silent");
    ASSERT_TRUE(audioFree(a));

    const Sound sound = playRecorded("tone440.mp3");
    EXPECT_NEAR(double(sound.last - sound.first), 2.0 * kRate, 0.02 * kRate);
    EXPECT_EQ(sound.silentWindows, 0u);
    EXPECT_EQ(server.sinkInputs().find("ALSA"), std::string::npos) << server.sinkInputs();
}

// A play that replaces the open output (here an ALSA device, which ALSA's
// null device lets run far ahead, back to the server) holds the track until
// the old output is gone: none of its start is taken by the output on its
// way out. The server stalls, so the swap is slow enough to be watched.
TEST_F(PulseOutput, TheOutputAPlayReplacesTakesNothingOfTheTrack)
{
    server.stop();
    const AlsaConfig alsa(dir.file("asound.conf"), "pcm.!default { type null }\n");
    ASSERT_TRUE(audioInit(1, 44100, 0, nullptr, nullptr));
    const StreamHandle a = audioOpenFile(false, fixture("tone440_8s.mp3").c_str(), 0, 0, 0);
    ASSERT_NE(a, 0u);
    ASSERT_TRUE(audioPlay(a, false));
    ASSERT_TRUE(waitUntil([] { return *audioOutputName() != '\0'; }, 3s));
    ASSERT_STREQ(audioOutputName(), "device");
    ASSERT_TRUE(audioFree(a));
    const StreamHandle b = audioOpenFile(false, fixture("tone440.mp3").c_str(), 0, 0, 0);
    ASSERT_NE(b, 0u);
    ASSERT_TRUE(server.start());
    const auto frozen = server.freeze();
    ASSERT_TRUE(frozen) << "the server did not stop";

    ASSERT_TRUE(audioPlay(b, false));
    const bool swapping = waitUntil([] { return *audioOutputName() == '\0'; }, 3s);
    const uint64_t taken = audioPositionBytes(b);
    frozen->thaw();
    ASSERT_TRUE(swapping) << "the device was not closed";
    EXPECT_EQ(taken, 0u) << "taken by the device on its way out: " << double(taken) / (kRate * 4)
                         << " s";
}

// Without a server (or device) the library still plays, silently and in
// real time, and neither it nor the libraries under it write to stderr.
TEST_F(PulseOutput, QuietAndInRealTimeWithoutAServer)
{
    server.stop();
    setenv("PULSE_SERVER", ("unix:" + dir.file("nothing-here")).c_str(), 1);
    const AlsaConfig noDevice(dir.file("asound.conf"), "");
    fflush(stderr);
    const int saved = dup(2);
    const std::string errFile = dir.file("stderr.txt");
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(err, 0);
    dup2(err, 2);
    ::close(err);

    bool opened = audioInit(1, 44100, 0, nullptr, nullptr);
    const StreamHandle s = opened ? audioOpenFile(false, fixture("short.mp3").c_str(), 0, 0, 0) : 0;
    std::atomic<int> ended{0};
    const auto t0 = std::chrono::steady_clock::now();
    const bool started = s != 0 && audioOnEnd(s, SYNC_END_ONCE, 0, &countEnd, &ended) != 0 &&
                         audioPlay(s, false) &&
                         waitUntil([] { return *audioOutputName() != '\0'; }, 3s);
    const std::string output = audioOutputName();
    const bool played = started && waitUntil([&] { return ended > 0; }, 5s);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    audioRelease();

    fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(played);
    EXPECT_EQ(output, "silent");
    EXPECT_GT(took, 0.2) << "0.25 s of audio: not faster than real time";
    const std::vector<char> said = readFile(errFile);
    EXPECT_EQ(std::string(said.begin(), said.end()), "");
}

struct ChoiceCase {
    const char* name;
    bool server;        // a sound server answers
    bool alsaDevice;    // ALSA has a default device (a null one)
    const char* driver; // SDL_AUDIODRIVER, or nullptr
    int device;         // audioInit's
    const char* chosen; // audioOutputName() while playing
};

void PrintTo(const ChoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

class OutputChoice : public PulseOutput, public ::testing::WithParamInterface<ChoiceCase> {
protected:
    void TearDown() override
    {
        PulseOutput::TearDown();
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
    }
};

// The output that plays: the sound server where one answers, else an ALSA
// device through SDL2, else the silent one; a named SDL driver goes before
// the server, and device 0 or the dummy driver ask for the silent output.
TEST_P(OutputChoice, PlaysThroughTheFirstOutputThatOpens)
{
    const ChoiceCase& c = GetParam();
    if (!c.server) {
        server.stop();
        setenv("PULSE_SERVER", ("unix:" + dir.file("nothing-here")).c_str(), 1);
    }
    const AlsaConfig alsa(dir.file("asound.conf"),
                          c.alsaDevice ? "pcm.!default { type null }\n" : "");
    if (c.driver) {
        setenv("SDL_AUDIODRIVER", c.driver, 1);
        setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    }
    ASSERT_TRUE(audioInit(c.device, 44100, 0, nullptr, nullptr));
    EXPECT_STREQ(audioOutputName(), "") << "nothing opens before the first play";
    const StreamHandle s = audioOpenFile(false, fixture("short.mp3").c_str(), 0, 0, 0);
    ASSERT_NE(s, 0u);
    ASSERT_TRUE(audioPlay(s, false));
    ASSERT_TRUE(waitUntil([] { return *audioOutputName() != '\0'; }, 3s)) << "no output opened";
    EXPECT_STREQ(audioOutputName(), c.chosen);
    EXPECT_EQ(ourStreamIsThere(server), std::string_view(c.chosen) == "server");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputChoice,
    ::testing::Values(ChoiceCase{"ServerBeforeDevice", true, true, nullptr, 1, "server"},
                      ChoiceCase{"DeviceWithoutServer", false, true, nullptr, 1, "device"},
                      ChoiceCase{"SilentWithoutServerOrDevice", false, false, nullptr, 1, "silent"},
                      ChoiceCase{"NamedDriverBeforeServer", true, true, "disk", 1, "device"},
                      ChoiceCase{"DummyDriverIsSilent", true, true, "dummy", 1, "silent"},
                      ChoiceCase{"DeviceZeroIsSilent", true, true, nullptr, 0, "silent"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
