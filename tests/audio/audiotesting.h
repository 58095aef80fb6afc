// Shared by the audio tests: fixture paths, output driver choice, waiting.
#pragma once

#include "tempdir.h"
#include "waituntil.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace audiotesting {

// An end procedure that counts into the std::atomic<int> it is given.
inline void countEnd(uint32_t, uint32_t, uint32_t, void* counter)
{
    static_cast<std::atomic<int>*>(counter)->fetch_add(1);
}

inline std::string fixture(const std::string& name)
{
    return std::string(AUDIO_FIXTURE_DIR) + "/" + name;
}

// The output the next audioInit opens. The variables are read when the output
// opens, so each test chooses its own.
inline void useDummyOutput()
{
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

// Played out as fast as the machine goes, into nothing: for tests that only
// need streams to end.
inline void useFastOutput()
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", "/dev/null", 1);
    setenv("SDL_DISKAUDIODELAY", "0", 1);
}

// Real-time output captured as raw float32 stereo frames in file.
inline void useCapturedOutput(const std::string& file)
{
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    unsetenv("SDL_DISKAUDIODELAY");
}

using testsupport::waitUntil;

inline std::vector<char> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using testsupport::TempDir;

} // namespace audiotesting
