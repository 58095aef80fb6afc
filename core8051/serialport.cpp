#include "serialport.h"

#include "peripherals.h"

#include <utility>

namespace core8051 {

using namespace bits;

namespace {

// Serial timing is kept in 1/192 of a bit, which makes every baud clock a
// whole number: 16 per clock at clk/12, 3 or 6 per clock at clk/64 or
// clk/32, 6 or 12 per timer 1 overflow (32 or 16 overflows a bit), 12 per
// timer 2 overflow (16 a bit).
constexpr uint32_t BIT = 192;

} // namespace

SerialPort::SerialPort(Core& core, int port)
    : SfrBytes(core), port_(port), scon_(port == 0 ? sfr::SCON0 : sfr::SCON1),
      sbuf_(port == 0 ? sfr::SBUF0 : sfr::SBUF1)
{
    core_.hookSfr(
        sbuf_, [this](uint8_t) { return rxBuffer_; },
        [this](uint8_t, uint8_t v) {
            const uint8_t scon = reg(scon_);
            txFrame_ = uint16_t(v | ((scon >> 6) >= 2 && (scon & TB8) ? 0x100 : 0));
            txBusy_ = true;
            txFresh_ = true;
            txElapsed_ = 0;
        });
}

void SerialPort::unhook()
{
    core_.hookSfr(sbuf_, nullptr, nullptr);
}

void SerialPort::reset()
{
    rxBuffer_ = 0;
    txBusy_ = false;
    rxBusy_ = false;
}

void SerialPort::tickBusy(unsigned cycles, unsigned t1Overflows, unsigned t2Overflows)
{
    const uint8_t scon = reg(scon_);
    const unsigned mode = scon >> 6;
    const bool smod = port_ == 0 ? reg(sfr::PCON) & PCON_SMOD0 : reg(sfr::EICON) & EICON_SMOD1;
    const uint8_t t2con = reg(sfr::T2CON);
    const auto units = [&](bool fromTimer2) -> uint32_t {
        switch (mode) {
        case 0: // clk/12, or clk/4 with SM2
            return cycles * 4 * ((scon & SM2) ? 48 : 16);
        case 2: // clk/64, or clk/32 with SMOD
            return cycles * 4 * (smod ? 6 : 3);
        default:
            return fromTimer2 ? t2Overflows * 12 : t1Overflows * (smod ? 12 : 6);
        }
    };

    if (txBusy_) {
        // The character time counts from the end of the instruction that
        // wrote SBUF.
        if (!std::exchange(txFresh_, false))
            txElapsed_ += units(port_ == 0 && (t2con & TCLK));
        // TI comes at the end of the last data bit: 8 bits in mode 0, the
        // start bit and 8 in mode 1, and TB8 too in modes 2 and 3.
        const uint32_t tiAt = BIT * (mode == 0 ? 8 : mode == 1 ? 9 : 10);
        if (txElapsed_ >= tiAt) {
            txBusy_ = false;
            txDone_.push_back(mode >= 2 ? txFrame_ : uint16_t(txFrame_ & 0xFF));
            setBits(scon_, TI, true);
        }
    }

    if (rxBusy_) {
        rxElapsed_ += units(port_ == 0 && (t2con & RCLK));
        // RI when the last bit is sampled, in its middle: the stop bit in
        // mode 1, the ninth data bit in modes 2 and 3.
        const uint32_t riAt = mode == 0 ? BIT * 8 : BIT * 9 + BIT / 2;
        const uint32_t end = BIT * (mode == 0 ? 8 : mode == 1 ? 10 : 11);
        if (!rxDelivered_ && rxElapsed_ >= riAt) {
            rxDelivered_ = true;
            const uint8_t now = reg(scon_);
            const bool ninth = rxFrame_ & 0x100;
            // A frame that finds RI still set is lost; with SM2 so is one
            // whose ninth (mode 1: stop) bit is 0.
            if (mode == 0) {
                rxBuffer_ = uint8_t(rxFrame_);
                setBits(scon_, RI, true);
            } else if (!(now & RI) && (!(now & SM2) || ninth)) {
                rxBuffer_ = uint8_t(rxFrame_);
                setReg(scon_, uint8_t((now & ~RB8) | (ninth ? RB8 : 0) | RI));
            }
        }
        if (rxElapsed_ >= end)
            rxBusy_ = false;
    }
    // The next frame starts on the line once the receiver is enabled and
    // free (in mode 0 it also waits for RI to be cleared).
    const uint8_t now = reg(scon_);
    if (!rxBusy_ && !rxQueue_.empty() && (now & REN) && (mode != 0 || !(now & RI))) {
        rxBusy_ = true;
        rxDelivered_ = false;
        rxElapsed_ = 0;
        rxFrame_ = rxQueue_.front();
        rxQueue_.pop_front();
    }
}

std::vector<uint16_t> SerialPort::takeTransmitted()
{
    std::deque<uint16_t> done = std::exchange(txDone_, {});
    return {done.begin(), done.end()};
}

} // namespace core8051
