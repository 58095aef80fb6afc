// A fresh folder under /tmp for a test or a benchmark, removed with everything in it.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
public:
    // Throws std::runtime_error when no folder can be made.
    explicit TempDir(const std::string& prefix = "expbord-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

} // namespace testsupport
