// The engine on a machine without libSDL2 and libpulse: the test runs with
// stand-ins for both first on LD_LIBRARY_PATH, which hold none of their
// functions. Tracks at the output's rate still play (through the silent
// output), others do not open, and nothing is said about it on stderr.
#include "audiolib.h"
#include "audiotesting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

using namespace audio;
using namespace audiotesting;
using namespace std::chrono_literals;

namespace {

// 44.1 kHz stereo 16-bit.
constexpr uint64_t kStereo44kBytesPerSecond = 44100 * 2 * 2;

class NoSoundLibs : public ::testing::Test {
protected:
    void SetUp() override
    {
        // No driver named: the engine tries the sound server, then ALSA, and
        // ends at the silent output.
        unsetenv("SDL_AUDIODRIVER");
    }
    void TearDown() override { audioRelease(); }
};

// Points fd 2 at a file while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& file)
    {
        std::fflush(stderr);
        saved_ = dup(2);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture()
    {
        std::fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

private:
    int saved_ = -1;
};

bool standInLoads(const char* soname, const char* function)
{
    void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    const bool standIn = lib && !dlsym(lib, function);
    if (lib)
        dlclose(lib);
    return standIn;
}

TEST_F(NoSoundLibs, StandInsAreFoundFirst)
{
    EXPECT_TRUE(standInLoads("libSDL2-2.0.so.0", "SDL_NewAudioStream"));
    EXPECT_TRUE(standInLoads("libpulse.so.0", "pa_context_new_with_proplist"));
}

TEST_F(NoSoundLibs, TrackAtTheOutputRatePlaysSilentlyToItsEnd)
{
    TempDir dir;
    const std::string said = dir.file("stderr.txt");
    std::atomic<int> ended{0};
    {
        StderrCapture capture(said);
        ASSERT_TRUE(audioInit(1, 44100, 0, nullptr, nullptr));
        const StreamHandle s = audioOpenFile(false, fixture("short.mp3").c_str(), 0, 0, 0);
        ASSERT_NE(s, 0u);
        ASSERT_NE(audioOnEnd(s, SYNC_END_ONCE, 0, &countEnd, &ended), 0u);
        ASSERT_TRUE(audioPlay(s, false));
        ASSERT_TRUE(waitUntil([] { return *audioOutputName() != '\0'; }, 3s));
        EXPECT_STREQ(audioOutputName(), "silent");
        ASSERT_TRUE(waitUntil([&] { return ended > 0; }, 5s));
        EXPECT_EQ(audioPositionBytes(s), kStereo44kBytesPerSecond / 4); // 0.25 s, whole
        ASSERT_TRUE(audioRelease());
    }
    const std::vector<char> text = readFile(said);
    EXPECT_TRUE(text.empty()) << std::string(text.begin(), text.end());
}

// Without SDL's converter another rate cannot be played.
TEST_F(NoSoundLibs, TrackAtAnotherRateDoesNotOpen)
{
    ASSERT_TRUE(audioInit(1, 44100, 0, nullptr, nullptr));
    EXPECT_EQ(audioOpenFile(false, fixture("tone660_22k_mono.mp3").c_str(), 0, 0, 0), 0u);
}

// 44.1 kHz stereo, then 48 kHz mono: the first part plays, and the track ends
// where the rate changes.
TEST_F(NoSoundLibs, TrackEndsWhereItsRateChanges)
{
    std::atomic<int> ended{0};
    ASSERT_TRUE(audioInit(1, 44100, 0, nullptr, nullptr));
    const StreamHandle s = audioOpenFile(false, fixture("format_change.mp3").c_str(), 0, 0, 0);
    ASSERT_NE(s, 0u);
    ASSERT_NE(audioOnEnd(s, SYNC_END_ONCE, 0, &countEnd, &ended), 0u);
    ASSERT_TRUE(audioPlay(s, false));
    ASSERT_TRUE(waitUntil([&] { return ended > 0; }, 10s));
    // A second, plus the encoder's delay and padding the untagged part keeps.
    const double seconds = double(audioPositionBytes(s)) / double(kStereo44kBytesPerSecond);
    EXPECT_GT(seconds, 0.95);
    EXPECT_LT(seconds, 1.1);
}

} // namespace
