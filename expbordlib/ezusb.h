// Facts of the EZ-USB general-purpose driver and the AN21xx chip that the
// board library relies on.
#pragma once

#include "boardids.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace ezusb {

// CTL_CODE(FILE_DEVICE_UNKNOWN = 0x22, function, method, FILE_ANY_ACCESS).
constexpr uint32_t ctlCode(uint32_t function, uint32_t method)
{
    return (0x22u << 16) | (0u << 14) | (function << 2) | method;
}

constexpr uint32_t METHOD_BUFFERED = 0;
constexpr uint32_t METHOD_IN_DIRECT = 1;
constexpr uint32_t METHOD_OUT_DIRECT = 2;

constexpr uint32_t IOCTL_ANCHOR_DOWNLOAD = ctlCode(0x81B, METHOD_IN_DIRECT);
constexpr uint32_t IOCTL_SET_LEDS = ctlCode(0x832, METHOD_BUFFERED);
constexpr uint32_t IOCTL_ABORT_PIPE = ctlCode(0x80F, METHOD_IN_DIRECT);
constexpr uint32_t IOCTL_BULK_READ = ctlCode(0x813, METHOD_OUT_DIRECT);
constexpr uint32_t IOCTL_BULK_WRITE = ctlCode(0x814, METHOD_IN_DIRECT);

static_assert(IOCTL_ANCHOR_DOWNLOAD == 0x0022206D);
static_assert(IOCTL_SET_LEDS == 0x002220C8);
static_assert(IOCTL_ABORT_PIPE == 0x0022203D);
static_assert(IOCTL_BULK_READ == 0x0022204E);
static_assert(IOCTL_BULK_WRITE == 0x00222051);

// AN21xx-class chips: CPUCS bit 0 holds the 8051 in reset. (FX2 moved it to 0xE600.)
constexpr uint16_t CPUCS_ADDRESS = EXPBORD_CPUCS_ADDRESS;

// The chip's own firmware-load request (bRequest), served by its USB core
// whatever the 8051 runs: wValue = address, wIndex = 0; host to device it
// writes the chip's memory, device to host it reads it.
constexpr uint8_t RW_INTERNAL_REQUEST = EXPBORD_FIRMWARE_LOAD_REQUEST;

struct MemoryRegion {
    uint16_t first;
    uint16_t last;
    constexpr uint32_t size() const { return uint32_t(last) - first + 1; }
};
// The 8051's code/data RAM, where a firmware image goes.
constexpr MemoryRegion PROGRAM_RAM = {0x0000, 0x1B3F};
// What the anchor download can reach on an AN21xx: the RAM and the register
// block at the top of the 32 KiB window.
constexpr MemoryRegion ANCHOR_REGIONS[] = {PROGRAM_RAM, {0x7B40, 0x7FFF}};

// The anchor download's first buffer: the address the bytes go to, low byte first.
using AnchorAddressBlock = std::array<uint8_t, 2>;
constexpr AnchorAddressBlock anchorAddressBlock(uint16_t address)
{
    return {uint8_t(address), uint8_t(address >> 8)};
}
// The address a first buffer names; nothing when it is not exactly 2 bytes.
constexpr std::optional<uint16_t> anchorAddress(std::span<const uint8_t> block)
{
    if (block.size() != 2)
        return std::nullopt;
    return uint16_t(block[0] | block[1] << 8);
}

// Pipe 0 carries data from the board; pipe 1 the jog LED block to it.
constexpr uint32_t PIPE_IN = 0;
constexpr uint32_t PIPE_LEDS = 1;

constexpr uint32_t KEY_BLOCK_SIZE = 64;

} // namespace ezusb
