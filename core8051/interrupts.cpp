#include "interrupts.h"

#include "peripherals.h"

namespace core8051 {

using namespace bits;

InterruptController::InterruptController(Core& core) : SfrBytes(core)
{
    // A write to an enable or priority register holds off the interrupt
    // entry for one more instruction, as RETI does.
    for (uint8_t address : {sfr::IE, sfr::IP, sfr::EIE, sfr::EIP}) {
        const uint8_t fixed = (address == sfr::EIE || address == sfr::EIP) ? EIE_EIP_FIXED : 0x00;
        core_.hookSfr(
            address, [this](uint8_t a) { return reg(a); },
            [this, fixed](uint8_t a, uint8_t v) {
                setReg(a, uint8_t(v | fixed));
                holdOff_ = true;
            });
    }
    core_.onReti = [this] {
        holdOff_ = true;
        // RETI ends the higher of the levels in service.
        if (inService_ & 2)
            inService_ &= ~2u;
        else
            inService_ &= ~1u;
    };
    reset();
}

void InterruptController::unhook()
{
    for (uint8_t address : {sfr::IE, sfr::IP, sfr::EIE, sfr::EIP})
        core_.hookSfr(address, nullptr, nullptr);
    core_.onReti = nullptr;
}

void InterruptController::reset()
{
    setReg(sfr::EIE, EIE_EIP_FIXED);
    setReg(sfr::EIP, EIE_EIP_FIXED);
    setReg(sfr::EXIF, EXIF_FIXED);
    setReg(sfr::EICON, EICON_FIXED);
    inService_ = 0;
    holdOff_ = false;
}

void InterruptController::externalPin(int n, bool high, bool falling)
{
    const uint8_t it = n == 1 ? IT1 : IT0, flag = n == 1 ? IE1 : IE0;
    if (reg(sfr::TCON) & it) {
        if (falling)
            setBits(sfr::TCON, flag, true);
    } else {
        setBits(sfr::TCON, flag, !high);
    }
}

bool InterruptController::canInterrupt() const
{
    const uint8_t ie = reg(sfr::IE);
    return (ie & IE_EA) && ((ie & IE_SOURCES) || (reg(sfr::EIE) & EIE_SOURCES));
}

bool InterruptController::poll(bool int0High, bool int1High)
{
    if (holdOff_)
        return false;
    // A level-triggered external request follows its pin.
    const uint8_t tcon0 = reg(sfr::TCON);
    uint8_t level = tcon0;
    if (!(level & IT0))
        level = int0High ? uint8_t(level & ~IE0) : uint8_t(level | IE0);
    if (!(level & IT1))
        level = int1High ? uint8_t(level & ~IE1) : uint8_t(level | IE1);
    if (level != tcon0)
        setReg(sfr::TCON, level);
    const uint8_t ie = reg(sfr::IE);
    if (!(ie & IE_EA))
        return false;
    const uint8_t eie = reg(sfr::EIE);
    // Runs after every instruction: the common case, nothing enabled is
    // requested, ends on one mask.
    const unsigned enabled = (ie & IE_SOURCES) | unsigned(eie & EIE_SOURCES) << 7;
    const uint8_t exif = reg(sfr::EXIF);
    const unsigned requests =
        ((level & IE0) ? 1u << unsigned(Source::Int0) : 0) |
        ((level & TF0) ? 1u << unsigned(Source::Timer0) : 0) |
        ((level & IE1) ? 1u << unsigned(Source::Int1) : 0) |
        ((level & TF1) ? 1u << unsigned(Source::Timer1) : 0) |
        ((reg(sfr::SCON0) & (TI | RI)) ? 1u << unsigned(Source::Serial0) : 0) |
        ((reg(sfr::T2CON) & (TF2 | EXF2)) ? 1u << unsigned(Source::Timer2) : 0) |
        ((reg(sfr::SCON1) & (TI | RI)) ? 1u << unsigned(Source::Serial1) : 0) |
        unsigned(exif & EXIF_FLAGS) << 3 |
        ((reg(sfr::EICON) & EICON_INT6) ? 1u << unsigned(Source::Int6) : 0);
    const unsigned pending = enabled & requests;
    if (!pending)
        return false;
    const uint8_t ip = reg(sfr::IP), eip = reg(sfr::EIP);
    int best = -1;
    unsigned bestLevel = 0;
    for (int i = 0; i < SOURCE_COUNT; ++i) {
        const uint8_t mask = uint8_t(1u << (i < 7 ? i : i - 7));
        if (!(pending & (1u << i)))
            continue;
        const unsigned lvl = ((i < 7 ? ip : eip) & mask) ? 1 : 0;
        if (best < 0 || lvl > bestLevel) {
            best = i;
            bestLevel = lvl;
        }
    }
    if (best < 0 || (inService_ >> bestLevel) != 0)
        return false;

    // The hardware clears the timer flags, and an edge-triggered external
    // flag, as it vectors; the others stay for the handler.
    const uint8_t tcon = reg(sfr::TCON);
    switch (Source(best)) {
    case Source::Int0:
        if (tcon & IT0)
            setBits(sfr::TCON, IE0, false);
        break;
    case Source::Timer0:
        setBits(sfr::TCON, TF0, false);
        break;
    case Source::Int1:
        if (tcon & IT1)
            setBits(sfr::TCON, IE1, false);
        break;
    case Source::Timer1:
        setBits(sfr::TCON, TF1, false);
        break;
    default:
        break;
    }
    inService_ |= 1u << bestLevel;
    ++taken_;
    core_.enterInterrupt(vectorOf(Source(best)));
    return true;
}

} // namespace core8051
