// Runs a program to its end and keeps what it wrote, without Qt: the core's
// tests drive expbord-sim, s51 and sdas8051 with it.
#pragma once

#include <string>
#include <vector>

namespace coretest {

struct Ran {
    bool started = false;
    int exitCode = -1; // -1 when killed by a signal
    std::string out, err;
};

// argv[0] is looked up in PATH when it has no '/'. stdin is /dev/null.
Ran runProgram(const std::vector<std::string>& argv, const std::string& workDir = {});

// Whether a program is found in PATH.
bool inPath(const std::string& name);

// A fresh folder under /tmp, removed with its files.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes bytes to name in the folder; returns its path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

} // namespace coretest
