// Fault injection of one board: requests of an op fail while a fault is armed.
#pragma once

#include "eventlog.h"

#include <map>
#include <optional>
#include <string_view>

namespace boardsim {

// First `skip` requests pass, then `remaining` fail (-1 = every one from then on).
struct Fault {
    int skip = 0;
    int remaining = 0;
    bool armed() const { return remaining != 0; }
};

// The names `fail` accepts; "text" is the display write, the same request as "write".
std::optional<Op> faultOpFromName(std::string_view name);
std::string_view faultOpNames();

class FaultTable {
public:
    // An unarmed fault clears op's.
    void set(Op op, Fault fault);
    // Whether this request of op fails; counts it against the armed fault.
    bool fires(Op op);
    const std::map<Op, Fault>& all() const { return faults_; }

private:
    std::map<Op, Fault> faults_;
};

} // namespace boardsim
