/*
 * Maps fault names to ops and keeps at most one armed fault per op. fires() uses up the skips
 * first, then counts failures, and drops the fault when a positive count reaches zero.
 */
#include "faults.h"

namespace boardsim {

std::optional<Op> faultOpFromName(std::string_view name)
{
    if (name == "text")
        return Op::Write;
    return opFromName(name);
}

std::string_view faultOpNames()
{
    return "open close read write leds text anchor abort bulkread bulkwrite";
}

void FaultTable::set(Op op, Fault fault)
{
    if (fault.armed())
        faults_[op] = fault;
    else
        faults_.erase(op);
}

bool FaultTable::fires(Op op)
{
    auto it = faults_.find(op);
    if (it == faults_.end() || !it->second.armed())
        return false;
    Fault& f = it->second;
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    // A remaining of -1 is never decremented, so that fault keeps failing until set() clears it.
    if (f.remaining > 0 && --f.remaining == 0)
        faults_.erase(it);
    return true;
}

} // namespace boardsim
