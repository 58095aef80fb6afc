#include "unitexpbordlib.h"
#include "boardmessages.h"
#include "ezusb.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct PipeBlock {
    uint8_t bytes[4];
};

PipeBlock pipeBlock(uint32_t pipe)
{
    return {{uint8_t(pipe), uint8_t(pipe >> 8), uint8_t(pipe >> 16), uint8_t(pipe >> 24)}};
}

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
struct BufferFree {
    void operator()(void* p) const { std::free(p); }
};

} // namespace

BoardHandle openBoard(const char* path)
{
    return device::openDevice(path);
}

bool closeBoard(BoardHandle handle)
{
    return device::closeDevice(handle);
}

bool setBoardReset(BoardHandle handle, uint8_t value)
{
    return writeBoardMemory(handle, ezusb::CPUCS_ADDRESS, &value, 1);
}

bool writeBoardMemory(BoardHandle handle, uint16_t address, const uint8_t* bytes, uint32_t length)
{
    const ezusb::AnchorAddressBlock block = ezusb::anchorAddressBlock(address);
    uint32_t returned = 0;
    // The data only travel to the board; the buffer stays the caller's.
    return device::ioControl(handle, ezusb::IOCTL_ANCHOR_DOWNLOAD, block.data(),
                             uint32_t(block.size()), const_cast<uint8_t*>(bytes), length,
                             &returned);
}

bool downloadFirmware(BoardHandle handle, const char* imagePath)
{
    if (!imagePath)
        return false;
    // O_NONBLOCK: the open of a FIFO would wait for a writer without end. Only
    // a regular file is an image; anything else fails before the board is asked.
    const int fd = ::open(imagePath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::unique_ptr<FILE, FileCloser> file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    // The request carries a 32-bit length; a larger file cannot be sent whole.
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > UINT32_MAX)
        return false;
    const size_t length = size_t(st.st_size);
    std::unique_ptr<void, BufferFree> image(std::malloc(length ? length : 1));
    if (!image)
        return false;
    if (std::fread(image.get(), length, 1, file.get()) != 1)
        return false;
    if (!setBoardReset(handle, 1))
        return false;
    // On a failed transfer the processor stays held in reset.
    if (!writeBoardMemory(handle, ezusb::PROGRAM_RAM.first,
                          static_cast<const uint8_t*>(image.get()), uint32_t(length)))
        return false;
    return setBoardReset(handle, 0);
}

bool writeBoardText(BoardHandle handle, const char* text)
{
    uint32_t written = 0;
    return device::writeDevice(handle, text, text ? uint32_t(std::strlen(text)) : 0, &written);
}

bool setBoardLeds(BoardHandle handle, uint8_t pattern)
{
    uint32_t returned = 0;
    return device::ioControl(handle, ezusb::IOCTL_SET_LEDS, &pattern, 1, nullptr, 0, &returned);
}

bool readBoardKeys(BoardHandle handle, uint8_t* buffer, uint32_t& bytesRead)
{
    return device::readDevice(handle, buffer, ezusb::KEY_BLOCK_SIZE, &bytesRead);
}

bool abortBoardRead(BoardHandle handle)
{
    PipeBlock pipe = pipeBlock(ezusb::PIPE_IN);
    uint32_t returned = 0;
    return device::ioControl(handle, ezusb::IOCTL_ABORT_PIPE, pipe.bytes, sizeof pipe.bytes,
                             nullptr, 0, &returned);
}

bool cancelBoardRequests(BoardHandle handle)
{
    return device::cancelDevice(handle);
}

bool readBoardControls(BoardHandle handle, uint8_t keyBytes[3], int8_t& shuttle, uint8_t& jogLeft,
                       uint8_t& jogRight, uint8_t& keyByte6, uint8_t& keyByte7)
{
    PipeBlock pipe = pipeBlock(ezusb::PIPE_IN);
    uint8_t bytes[board::controlReportSize] = {};
    uint32_t returned = 0;
    if (!device::ioControl(handle, ezusb::IOCTL_BULK_READ, pipe.bytes, sizeof pipe.bytes, bytes,
                           sizeof bytes, &returned))
        return false;
    const std::optional<board::ControlReport> report =
        board::parseControlReport(std::span(bytes, std::min<size_t>(returned, sizeof bytes)));
    if (!report)
        return false;
    keyBytes[0] = report->keyBytes[0];
    keyBytes[1] = report->keyBytes[1];
    keyBytes[2] = report->keyBytes[2];
    shuttle = report->shuttle;
    jogLeft = report->jogLeft;
    jogRight = report->jogRight;
    keyByte6 = report->keyByte6;
    keyByte7 = report->keyByte7;
    return true;
}

bool writeBoardLeds(BoardHandle handle, uint8_t ledByte, uint8_t flagByte)
{
    PipeBlock pipe = pipeBlock(ezusb::PIPE_LEDS);
    auto block = board::buildJogLedBlock({flagByte, ledByte});
    uint32_t returned = 0;
    return device::ioControl(handle, ezusb::IOCTL_BULK_WRITE, pipe.bytes, sizeof pipe.bytes,
                             block.data(), uint32_t(block.size()), &returned);
}
