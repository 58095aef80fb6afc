// Fails the running test when firmware does what the chip does not promise
// (chiprules.h): a test that runs firmware passes only on a clean run.
#pragma once

#include "chip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace testsupport {

inline std::string describe(const core8051::ChipFault& f)
{
    char text[96];
    std::snprintf(text, sizeof text, "%s at %04X (pc %04X, cycle %llu)", core8051::ruleName(f.rule),
                  unsigned(f.address), unsigned(f.pc), static_cast<unsigned long long>(f.cycle));
    return text;
}

class ChipFaultWatch {
public:
    // Takes the chip's onFault; the chip must outlive the watch.
    explicit ChipFaultWatch(core8051::Chip& chip) { watch(chip.onFault); }
    // For an owner that forwards the chip's faults through a callback of its own.
    explicit ChipFaultWatch(std::function<void(const core8051::ChipFault&)>& callback)
    {
        watch(callback);
    }
    ~ChipFaultWatch()
    {
        if (count_ == 0 || !enabled_)
            return;
        std::string text;
        for (const core8051::ChipFault& f : first_)
            text += "\n  " + describe(f);
        ADD_FAILURE() << count_ << " chip fault(s):" << text;
    }
    ChipFaultWatch(const ChipFaultWatch&) = delete;
    ChipFaultWatch& operator=(const ChipFaultWatch&) = delete;

    // For a test that runs faulty firmware on purpose and checks the faults itself.
    void expectFaults() { enabled_ = false; }
    const std::vector<core8051::ChipFault>& faults() const { return first_; }
    size_t count() const { return count_; }

private:
    void watch(std::function<void(const core8051::ChipFault&)>& callback)
    {
        callback = [this](const core8051::ChipFault& f) {
            if (first_.size() < 64)
                first_.push_back(f);
            ++count_;
        };
    }

    std::vector<core8051::ChipFault> first_;
    size_t count_ = 0;
    bool enabled_ = true;
};

} // namespace testsupport
