#include "usbengine.h"

#include <algorithm>

namespace core8051 {

using namespace ezreg;

namespace {

constexpr uint16_t inCs(int ep)
{
    return uint16_t(IN1CS + 2 * (ep - 1));
}
constexpr uint16_t outCs(int ep)
{
    return uint16_t(OUT1CS + 2 * (ep - 1));
}
constexpr uint16_t inBuf(int ep)
{
    return ep == 0 ? IN0BUF : uint16_t(IN7BUF + (7 - ep) * 128);
}
constexpr uint16_t outBuf(int ep)
{
    return ep == 0 ? OUT0BUF : uint16_t(OUT7BUF + (7 - ep) * 128);
}

// Standard requests (bRequest).
constexpr uint8_t GET_STATUS = 0, CLEAR_FEATURE = 1, SET_FEATURE = 3, SET_ADDRESS = 5,
                  GET_DESCRIPTOR = 6, GET_CONFIGURATION = 8, SET_CONFIGURATION = 9,
                  GET_INTERFACE = 10, SET_INTERFACE = 11;

// The chip's own descriptors before firmware takes over: a vendor-specific
// device with one configuration whose one interface has only EP0 (enough
// for the firmware-load request, which is what a host wants of it).
constexpr uint8_t DEFAULT_DEVICE[] = {18,
                                      1,
                                      0x00,
                                      0x01,
                                      0xFF,
                                      0xFF,
                                      0xFF,
                                      64,
                                      uint8_t(DEFAULT_VENDOR_ID),
                                      uint8_t(DEFAULT_VENDOR_ID >> 8),
                                      uint8_t(DEFAULT_PRODUCT_ID),
                                      uint8_t(DEFAULT_PRODUCT_ID >> 8),
                                      0x00,
                                      0x00,
                                      0,
                                      0,
                                      0,
                                      1};
constexpr uint8_t DEFAULT_CONFIGURATION[] = {
    9, 2, 18, 0, 1, 1,    0,    0x80, 50, // one interface, bus powered, 100 mA
    9, 4, 0,  0, 0, 0xFF, 0xFF, 0xFF, 0}; // interface 0: no endpoints besides EP0

constexpr uint8_t PORTB_T2 = 0x01, PORTB_T2EX = 0x02;
constexpr uint8_t PORTC_INT0 = 0x04, PORTC_INT1 = 0x08, PORTC_T0 = 0x10, PORTC_T1 = 0x20;

} // namespace

bool UsbEngine::reservedRegister(uint16_t address)
{
    // The gaps of the chip's register map (7F80h..7F91h lists nothing).
    if ((address >= 0x7F40 && address <= 0x7F5F) || (address >= 0x7F80 && address <= 0x7F91))
        return true;
    switch (address) {
    case 0x7F9F:
    case 0x7FA3:
    case 0x7FA4:
    case 0x7FA7:
    case 0x7FB0:
    case 0x7FB1:
    case 0x7FC4:
    case 0x7FDA:
    case 0x7FDC:
    case 0x7FE6:
    case 0x7FE7:
        return true;
    default:
        return false;
    }
}

UsbEngine::UsbEngine(Core& core, Peripherals& peripherals) : core_(core), peripherals_(peripherals)
{
    core_.hookXdata([this](uint16_t a) { return read(a); },
                    [this](uint16_t a, uint8_t v) { write(a, v); });
    // Comes up on the bus: the first reset is no change of attachment.
    regs(USBCS) = USBCS_DISCOE;
    reset();
}

UsbEngine::~UsbEngine()
{
    core_.hookXdata({}, {});
    peripherals_.setUsbAutovector(-1);
}

void UsbEngine::reset()
{
    // The endpoint buffers are RAM and keep their bytes; the registers above them reset.
    const uint8_t oldUsbcs = regs(USBCS);
    std::fill(regs_.begin() + (IN0BUF + MAX_PACKET - BLOCK), regs_.end(), uint8_t(0));
    regs(USBCS) = USBCS_DISCOE;
    setAttach(oldUsbcs);
    // Assumed: EP0 to EP2 valid, as firmware that uses more enables them itself.
    regs(IN07VAL) = 0x07;
    regs(OUT07VAL) = 0x07;
    toggles_ = {};
    togSelect_ = 0;
    control_ = {};
    frame_ = 0;
    defaultConfiguration_ = 0;
    i2cDoneAt_.reset();
    peripherals_.setUsbAutovector(-1);
    for (int port = 0; port < 3; ++port)
        portChanged(port);
}

// ------------------------------------------------------------------ bus side

bool UsbEngine::attached() const
{
    const uint8_t usbcs = regs(USBCS);
    return (usbcs & USBCS_DISCOE) && !(usbcs & USBCS_DISCON);
}

void UsbEngine::setAttach(uint8_t oldUsbcs)
{
    const bool before = (oldUsbcs & USBCS_DISCOE) && !(oldUsbcs & USBCS_DISCON);
    if (before != attached())
        ++attachChanges_;
}

void UsbEngine::busReset()
{
    regs(FNADDR) = 0;
    toggles_ = {};
    control_ = {};
    defaultConfiguration_ = 0;
    regs(EP0CS) = 0;
    for (int ep = 1; ep < 8; ++ep) {
        regs(inCs(ep)) &= uint8_t(~EPCS_BUSY);
        regs(outCs(ep)) &= uint8_t(~EPCS_BUSY);
    }
    raise(USBIRQ, USBIRQ_URES);
}

void UsbEngine::startOfFrame()
{
    frame_ = uint16_t((frame_ + 1) & 0x7FF);
    regs(USBFRAMEL) = uint8_t(frame_);
    regs(USBFRAMEH) = uint8_t(frame_ >> 8);
    raise(USBIRQ, USBIRQ_SOF);
}

Handshake UsbEngine::setup(std::span<const uint8_t, 8> packet)
{
    if (!attached())
        return Handshake::None;
    Control c;
    c.active = true;
    std::copy(packet.begin(), packet.end(), c.setup.begin());
    const uint8_t type = packet[0], request = packet[1];
    const bool vendorLoad = (type & 0x60) == 0x40 && request == FIRMWARE_LOAD_REQUEST;
    const bool setAddress = type == 0x00 && request == SET_ADDRESS;
    c.chipServes = !renumerated() || vendorLoad || setAddress;
    control_ = std::move(c);
    toggles_[0] = toggles_[8] = false;
    // A new SETUP ends what the last transfer left: stall, armed buffers,
    // whoever answers this one.
    regs(EP0CS) = control_.chipServes ? 0 : EP0CS_HSNAK;
    if (control_.chipServes) {
        chipSetup();
        return Handshake::Ack;
    }
    std::copy(packet.begin(), packet.end(), regs_.begin() + (SETUPDAT - BLOCK));
    raise(USBIRQ, USBIRQ_SUTOK);
    raise(USBIRQ, USBIRQ_SUDAV);
    return Handshake::Ack;
}

void UsbEngine::chipSetup()
{
    const auto& s = control_.setup;
    const uint8_t type = s[0], request = s[1];
    const uint16_t value = uint16_t(s[2] | s[3] << 8);
    const uint16_t length = uint16_t(s[6] | s[7] << 8);
    std::vector<uint8_t>& reply = control_.reply;
    bool ok = true;
    if (request == FIRMWARE_LOAD_REQUEST && (type & 0x60) == 0x40) {
        if (type & 0x80) {
            for (uint32_t i = 0; i < length; ++i)
                reply.push_back(memoryRead(uint16_t(value + i)));
        } else {
            control_.loadAddress = value;
            control_.loadLeft = length;
        }
    } else if ((type & 0x60) != 0) {
        ok = false; // the chip knows no other class or vendor request
    } else {
        switch (request) {
        case GET_DESCRIPTOR:
            if (s[3] == 1)
                reply.assign(std::begin(DEFAULT_DEVICE), std::end(DEFAULT_DEVICE));
            else if (s[3] == 2 && s[2] == 0)
                reply.assign(std::begin(DEFAULT_CONFIGURATION), std::end(DEFAULT_CONFIGURATION));
            else
                ok = false;
            break;
        case GET_STATUS:
            reply = {0, 0};
            break;
        case GET_CONFIGURATION:
            reply = {defaultConfiguration_};
            break;
        case GET_INTERFACE:
            reply = {0};
            break;
        case SET_CONFIGURATION:
            ok = (value & 0xFF) <= 1;
            if (ok)
                defaultConfiguration_ = uint8_t(value);
            break;
        case SET_INTERFACE:
            ok = value == 0;
            break;
        case SET_ADDRESS:
        case CLEAR_FEATURE:
        case SET_FEATURE:
            break;
        default:
            ok = false;
        }
    }
    if (reply.size() > length)
        reply.resize(length);
    if (!ok)
        regs(EP0CS) |= EP0CS_STALL;
}

void UsbEngine::chipData(std::span<const uint8_t> data)
{
    const size_t n = std::min(data.size(), control_.loadLeft);
    for (size_t i = 0; i < n; ++i)
        memoryWrite(uint16_t(control_.loadAddress + i), data[i]);
    control_.loadAddress = uint16_t(control_.loadAddress + n);
    control_.loadLeft -= n;
}

uint8_t UsbEngine::memoryRead(uint16_t address) const
{
    if (address < core_.ramEnd())
        return core_.memory()[address];
    if (address == CPUCS)
        return cpucs_;
    if (address >= BLOCK && address < BLOCK_END)
        return regs(address);
    return 0;
}

void UsbEngine::memoryWrite(uint16_t address, uint8_t value)
{
    if (address < core_.ramEnd()) {
        const uint8_t byte[1] = {value};
        core_.load(address, byte);
    } else if (address < BLOCK || address >= BLOCK_END) {
        fault(address, Rule::ReservedMemory); // no RAM there to load
    } else if (address == CPUCS) {
        // The chip keeps only the reset bit and the clock output enable.
        cpucs_ = uint8_t(value & 0x03);
        if (onCpucs)
            onCpucs(cpucs_);
    } else if (address >= BLOCK && address < BLOCK_END) {
        regs(address) = value;
    }
}

void UsbEngine::startSudptr()
{
    const auto& s = control_.setup;
    if (!control_.active || control_.chipServes || !(s[0] & 0x80))
        return;
    const uint16_t address = uint16_t(regs(SUDPTRH) << 8 | regs(SUDPTRL));
    if (address >= core_.ramEnd())
        fault(address, Rule::ReservedMemory); // the chip sends descriptors from RAM
    const uint8_t descriptorType = memoryRead(uint16_t(address + 1));
    // A configuration descriptor goes with its interfaces and endpoints.
    const size_t length =
        descriptorType == 2 || descriptorType == 7
            ? size_t(memoryRead(uint16_t(address + 2)) | memoryRead(uint16_t(address + 3)) << 8)
            : size_t(memoryRead(address));
    control_.sudptr = true;
    control_.sudAddress = address;
    control_.sudLength = std::min<size_t>(length, size_t(s[6] | s[7] << 8));
    control_.sent = 0;
}

InResult UsbEngine::in(int ep)
{
    InResult r;
    if (!attached() || ep < 0 || ep > 7)
        return r;
    if (ep == 0)
        return inEp0();
    if (!(regs(IN07VAL) & (1 << ep)))
        return r;
    uint8_t& cs = regs(inCs(ep));
    if (cs & EPCS_STALL) {
        r.handshake = Handshake::Stall;
    } else if (cs & EPCS_BUSY) {
        const size_t count = std::min<size_t>(regs(uint16_t(inCs(ep) + 1)), MAX_PACKET);
        const auto first = regs_.begin() + (inBuf(ep) - BLOCK);
        r.data.assign(first, first + long(count));
        r.handshake = Handshake::Ack;
        cs &= uint8_t(~EPCS_BUSY);
        toggle(ep, true);
        raise(IN07IRQ, uint8_t(1 << ep));
    } else {
        r.handshake = Handshake::Nak;
    }
    return r;
}

InResult UsbEngine::inEp0()
{
    InResult r;
    Control& c = control_;
    if (!c.active) {
        r.handshake = Handshake::Stall;
        return r;
    }
    if (regs(EP0CS) & EP0CS_STALL) {
        r.handshake = Handshake::Stall;
        return r;
    }
    const bool deviceToHost = c.setup[0] & 0x80;
    if (!deviceToHost) {
        // The status stage of a host-to-device request: the chip holds it
        // off with NAK until the firmware clears HSNAK.
        if (!c.chipServes && (regs(EP0CS) & EP0CS_HSNAK)) {
            r.handshake = Handshake::Nak;
            return r;
        }
        if (c.chipServes && c.setup[1] == SET_ADDRESS)
            regs(FNADDR) = uint8_t(c.setup[2] & 0x7F);
        r.handshake = Handshake::Ack;
        c.active = false;
        return r;
    }
    if (c.chipServes || c.sudptr) {
        const size_t total = c.chipServes ? c.reply.size() : c.sudLength;
        const size_t n = std::min<size_t>(total - std::min(total, c.sent), MAX_PACKET);
        for (size_t i = 0; i < n; ++i)
            r.data.push_back(c.chipServes ? c.reply[c.sent + i]
                                          : memoryRead(uint16_t(c.sudAddress + c.sent + i)));
        c.sent += n;
        r.handshake = Handshake::Ack;
        toggle(0, true);
        return r;
    }
    if (regs(EP0CS) & EP0CS_IN0BSY) {
        const size_t count = std::min<size_t>(regs(IN0BC), MAX_PACKET);
        const auto first = regs_.begin() + (IN0BUF - BLOCK);
        r.data.assign(first, first + long(count));
        r.handshake = Handshake::Ack;
        regs(EP0CS) &= uint8_t(~EP0CS_IN0BSY);
        toggle(0, true);
        raise(IN07IRQ, 0x01);
        return r;
    }
    r.handshake = Handshake::Nak;
    return r;
}

Handshake UsbEngine::out(int ep, std::span<const uint8_t> data)
{
    if (!attached() || ep < 0 || ep > 7)
        return Handshake::None;
    if (data.size() > MAX_PACKET)
        data = data.first(MAX_PACKET);
    if (ep == 0)
        return outEp0(data);
    if (!(regs(OUT07VAL) & (1 << ep)))
        return Handshake::None;
    uint8_t& cs = regs(outCs(ep));
    if (cs & EPCS_STALL)
        return Handshake::Stall;
    if (!(cs & EPCS_BUSY))
        return Handshake::Nak;
    std::copy(data.begin(), data.end(), regs_.begin() + (outBuf(ep) - BLOCK));
    regs(uint16_t(outCs(ep) + 1)) = uint8_t(data.size());
    cs &= uint8_t(~EPCS_BUSY);
    toggle(ep, false);
    raise(OUT07IRQ, uint8_t(1 << ep));
    return Handshake::Ack;
}

Handshake UsbEngine::outEp0(std::span<const uint8_t> data)
{
    Control& c = control_;
    if (!c.active || (regs(EP0CS) & EP0CS_STALL))
        return Handshake::Stall;
    const bool deviceToHost = c.setup[0] & 0x80;
    if (deviceToHost) {
        // The status stage of a device-to-host request.
        if (!c.chipServes && (regs(EP0CS) & EP0CS_HSNAK))
            return Handshake::Nak;
        c.active = false;
        return Handshake::Ack;
    }
    if (c.chipServes) {
        chipData(data);
        toggle(0, false);
        return Handshake::Ack;
    }
    if (!(regs(EP0CS) & EP0CS_OUT0BSY))
        return Handshake::Nak;
    std::copy(data.begin(), data.end(), regs_.begin() + (OUT0BUF - BLOCK));
    regs(OUT0BC) = uint8_t(data.size());
    regs(EP0CS) &= uint8_t(~EP0CS_OUT0BSY);
    toggle(0, false);
    raise(OUT07IRQ, 0x01);
    return Handshake::Ack;
}

void UsbEngine::toggle(int ep, bool in)
{
    bool& t = toggles_[size_t(ep + (in ? 0 : 8))];
    t = !t;
}

// ---------------------------------------------------------------- interrupts

void UsbEngine::raise(uint16_t irqRegister, uint8_t bit)
{
    const uint16_t enable = irqRegister == USBIRQ ? USBIEN : uint16_t(irqRegister + 3);
    const bool fresh = !(regs(irqRegister) & bit);
    regs(irqRegister) |= bit;
    updateInterrupt(fresh && (regs(enable) & bit));
}

// The chip asks for INT2 when an enabled request comes (the firmware clears
// EXIF's flag and the request bit in its handler), and again while enabled
// requests are left after the firmware cleared one, so none is lost. IVEC
// names the first pending source in the chip's order; with AVEN the INT2
// vector's LJMP lands there.
void UsbEngine::updateInterrupt(bool newRequest)
{
    int vector = -1;
    const uint8_t usb = regs(USBIRQ) & regs(USBIEN) & 0x1F;
    const uint8_t in = regs(IN07IRQ) & regs(IN07IEN);
    const uint8_t out = regs(OUT07IRQ) & regs(OUT07IEN);
    for (int bit = 0; bit < 5 && vector < 0; ++bit)
        if (usb & (1 << bit))
            vector = bit * 4;
    for (int ep = 0; ep < 8 && vector < 0; ++ep) {
        if (in & (1 << ep))
            vector = ivec::in(ep);
        else if (out & (1 << ep))
            vector = ivec::out(ep);
    }
    regs(IVEC) = uint8_t(vector < 0 ? 0 : vector);
    peripherals_.setUsbAutovector((regs(USBBAV) & USBBAV_AVEN) ? regs(IVEC) : -1);
    if (newRequest)
        peripherals_.requestUsb();
}

// -------------------------------------------------------------- 8051 side

uint8_t UsbEngine::read(uint16_t address)
{
    if (address < BLOCK || address >= BLOCK_END) {
        fault(address, Rule::ReservedMemory);
        return 0;
    }
    if (reservedRegister(address)) [[unlikely]] {
        fault(address, Rule::ReservedRegister);
        return 0;
    }
    switch (address) {
    case CPUCS:
        return cpucs_;
    case PINSA:
    case PINSB:
    case PINSC:
        return pins(address - PINSA).levels;
    case TOGCTL:
        return uint8_t(togSelect_ |
                       (toggles_[size_t((togSelect_ & 7) + ((togSelect_ & TOGCTL_IO) ? 0 : 8))]
                            ? TOGCTL_Q
                            : 0));
    case I2DAT:
        // No device answers: a read sees the bus's pull-ups, and clocks the
        // next byte unless this was the last.
        if (!(regs(I2CS) & I2CS_LASTRD) && !(regs(I2CS) & I2CS_STOP)) {
            regs(I2CS) &= uint8_t(~I2CS_DONE);
            i2cDoneAt_ = core_.cycles() + I2C_BYTE_CYCLES;
        }
        return 0xFF;
    default:
        return regs(address);
    }
}

void UsbEngine::write(uint16_t address, uint8_t value)
{
    if (address < BLOCK || address >= BLOCK_END) {
        fault(address, Rule::ReservedMemory);
        return;
    }
    if (address < IN0BUF + MAX_PACKET) {
        regs(address) = value;
        return;
    }
    if (reservedRegister(address)) [[unlikely]] {
        fault(address, Rule::ReservedRegister);
        return;
    }
    if (address >= SETUPDAT && address < SETUPDAT + 8) {
        fault(address, Rule::ReadOnlyRegister); // the host's
        return;
    }
    if ((address >= IN1CS && address <= IN1CS + 13) ||
        (address >= OUT1CS && address <= OUT1CS + 13)) {
        const bool isIn = address < OUT1CS;
        const int offset = isIn ? address - IN1CS : address - OUT1CS;
        const bool countRegister = offset % 2 == 1;
        const int ep = offset / 2 + 1;
        uint8_t& cs = regs(isIn ? inCs(ep) : outCs(ep));
        if (countRegister) {
            regs(address) = isIn ? std::min<uint8_t>(value, MAX_PACKET) : regs(address);
            cs |= EPCS_BUSY; // armed: the buffer belongs to the USB side now
        } else {
            cs = uint8_t((cs & EPCS_BUSY) | (value & EPCS_STALL));
        }
        return;
    }
    switch (address) {
    case CPUCS:
        return; // the 8051 cannot hold itself
    case PORTACFG:
    case PORTBCFG:
    case PORTCCFG: {
        const int port = address - PORTACFG;
        if (value & regs(uint16_t(OEA + port)) & ~regs(address))
            fault(address, Rule::AlternateFunctionPin);
        regs(address) = value;
        portChanged(port);
        return;
    }
    case OUTA:
    case OUTB:
    case OUTC:
        regs(address) = value;
        portChanged(address - OUTA);
        return;
    case OEA:
    case OEB:
    case OEC: {
        const int port = address - OEA;
        if (value & regs(uint16_t(PORTACFG + port)) & ~regs(address))
            fault(address, Rule::AlternateFunctionPin);
        regs(address) = value;
        portChanged(port);
        return;
    }
    case PINSA:
    case PINSB:
    case PINSC:
    case IVEC:
    case USBFRAMEL:
    case USBFRAMEH:
    case FNADDR:
        fault(address, Rule::ReadOnlyRegister);
        return;
    case I2CS: {
        uint8_t& s = regs(I2CS);
        s = uint8_t((s & ~(I2CS_START | I2CS_STOP | I2CS_LASTRD)) |
                    (value & (I2CS_START | I2CS_STOP | I2CS_LASTRD)));
        if ((s & I2CS_STOP) && !i2cDoneAt_)
            s &= uint8_t(~I2CS_STOP); // idle: the stop condition is sent at once
        return;
    }
    case I2DAT:
        regs(I2DAT) = value;
        regs(I2CS) &= uint8_t(~(I2CS_DONE | I2CS_ACK | I2CS_BERR));
        i2cDoneAt_ = core_.cycles() + I2C_BYTE_CYCLES;
        return;
    case IN07IRQ:
    case OUT07IRQ:
    case USBIRQ: {
        const uint8_t before = regs(address);
        regs(address) &= uint8_t(~value);
        const bool cleared = before != regs(address);
        const bool left = (regs(USBIRQ) & regs(USBIEN) & 0x1F) || (regs(IN07IRQ) & regs(IN07IEN)) ||
                          (regs(OUT07IRQ) & regs(OUT07IEN));
        updateInterrupt(cleared && left);
        return;
    }
    case IN07IEN:
    case OUT07IEN:
    case USBIEN: {
        const uint16_t irq = address == USBIEN ? USBIRQ : uint16_t(address - 3);
        const uint8_t newlyEnabled = uint8_t(value & ~regs(address));
        regs(address) = value;
        updateInterrupt((regs(irq) & newlyEnabled) != 0);
        return;
    }
    case USBBAV:
        regs(address) = value;
        updateInterrupt(false);
        return;
    case EP0CS: {
        uint8_t& cs = regs(EP0CS);
        cs = uint8_t((cs & ~EP0CS_STALL) | (value & EP0CS_STALL));
        if (value & EP0CS_HSNAK)
            cs &= uint8_t(~EP0CS_HSNAK); // writing 1 completes the status stage
        return;
    }
    case IN0BC:
        regs(IN0BC) = std::min<uint8_t>(value, MAX_PACKET);
        regs(EP0CS) |= EP0CS_IN0BSY;
        return;
    case OUT0BC:
        regs(EP0CS) |= EP0CS_OUT0BSY;
        return;
    case SUDPTRL:
        regs(SUDPTRL) = value;
        startSudptr();
        return;
    case USBCS: {
        const uint8_t old = regs(USBCS);
        regs(USBCS) = uint8_t((value & 0x0F) | (old & USBCS_WAKESRC & ~value));
        setAttach(old);
        return;
    }
    case TOGCTL: {
        togSelect_ = uint8_t(value & (0x07 | TOGCTL_IO));
        bool& t = toggles_[size_t((value & 7) + ((value & TOGCTL_IO) ? 0 : 8))];
        if (value & TOGCTL_R)
            t = false;
        if (value & TOGCTL_S)
            t = true;
        return;
    }
    case IN07VAL:
    case OUT07VAL:
        regs(address) = uint8_t(value | 1); // EP0 is always valid
        return;
    default:
        regs(address) = value;
        return;
    }
}

// ------------------------------------------------------------------- pins

PortPins UsbEngine::pins(int port) const
{
    PortPins p;
    p.out = regs(uint16_t(OUTA + port));
    p.enable = regs(uint16_t(OEA + port));
    p.config = regs(uint16_t(PORTACFG + port));
    // A pin is low when the chip drives it low or something outside pulls
    // it down (a fight of both ways is reported, and the low side wins
    // here). A pin given to its alternate function is not the latch's.
    p.levels = uint8_t((p.out | ~p.enable | p.config) & external_[size_t(port)]);
    return p;
}

void UsbEngine::drive(int port, uint8_t levels)
{
    if (port < 0 || port > 2)
        return;
    external_[size_t(port)] = levels;
    portChanged(port);
}

void UsbEngine::portChanged(int port)
{
    const PortPins p = pins(port);
    const uint8_t fight = uint8_t(p.enable & p.out & ~p.config & ~external_[size_t(port)]);
    if (fight & ~contention_[size_t(port)])
        fault(uint16_t(OUTA + port), Rule::PinContention);
    contention_[size_t(port)] = fight;
    // Inputs of the 8051's peripherals see the pin when the port routes it
    // to them, and stay high (inactive) when not.
    auto feed = [&](Pin pin, uint8_t bit) {
        peripherals_.setPin(pin, !(p.config & bit) || (p.levels & bit));
    };
    if (port == 1) {
        feed(Pin::T2, PORTB_T2);
        feed(Pin::T2ex, PORTB_T2EX);
    } else if (port == 2) {
        feed(Pin::Int0, PORTC_INT0);
        feed(Pin::Int1, PORTC_INT1);
        feed(Pin::T0, PORTC_T0);
        feed(Pin::T1, PORTC_T1);
    }
    if (onPins)
        onPins(port);
}

// ------------------------------------------------------------------- time

std::optional<uint64_t> UsbEngine::nextEvent() const
{
    return i2cDoneAt_;
}

void UsbEngine::tick()
{
    if (!i2cDoneAt_ || core_.cycles() < *i2cDoneAt_)
        return;
    i2cDoneAt_.reset();
    uint8_t& s = regs(I2CS);
    // Nobody acknowledges: ACK stays 0. The byte is done either way.
    s = uint8_t((s & ~(I2CS_START | I2CS_STOP)) | I2CS_DONE);
    peripherals_.requestI2c();
}

} // namespace core8051
