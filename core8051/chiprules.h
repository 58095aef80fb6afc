// What firmware can do that the AN2131 does not promise to carry out. The
// chip model still does something (a reserved address reads 0, a write to
// it is dropped, a pin stays with its alternate function), but it reports
// each case, so that firmware which works only on the model is caught.
// docs/board.md names the source of every rule.
#pragma once

#include <cstdint>

namespace core8051 {

enum class Rule : uint8_t {
    // MOVX, MOVC or a host load outside the RAM (0000h..1B3Fh) and the
    // register block (7B40h..7FFFh): nothing on this board answers there.
    ReservedMemory,
    // An address inside the register block that the chip reserves.
    ReservedRegister,
    // A write to a register the 8051 can only read.
    ReadOnlyRegister,
    // A special function register the EZ-USB's 8051 does not have (P0..P3
    // among them: its ports sit in the register block).
    MissingSfr,
    // An output enabled through OEx on a pin whose alternate function
    // PORTxCFG has selected: the pin belongs to that function.
    AlternateFunctionPin,
    // The chip drives a pin high while something on the board pulls it low.
    PinContention,
    // A push past FFh, onto the register banks and variables.
    StackOverflow,
    // An instruction fetched from outside the RAM.
    CodeOutsideRam,
    // An opcode the 8051 leaves undefined (A5h).
    UndefinedOpcode,
};

inline constexpr int RULE_COUNT = 9;

// The rule's name in events and logs ("reserved-memory", ...).
const char* ruleName(Rule rule);

} // namespace core8051
