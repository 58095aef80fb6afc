#include "chiprules.h"

namespace core8051 {

const char* ruleName(Rule rule)
{
    switch (rule) {
    case Rule::ReservedMemory:
        return "reserved-memory";
    case Rule::ReservedRegister:
        return "reserved-register";
    case Rule::ReadOnlyRegister:
        return "read-only-register";
    case Rule::MissingSfr:
        return "missing-sfr";
    case Rule::AlternateFunctionPin:
        return "alternate-function-pin";
    case Rule::PinContention:
        return "pin-contention";
    case Rule::StackOverflow:
        return "stack-overflow";
    case Rule::CodeOutsideRam:
        return "code-outside-ram";
    case Rule::UndefinedOpcode:
        return "undefined-opcode";
    }
    return "?";
}

} // namespace core8051
