#include "coreboard.h"
#include "ezusb.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>

namespace boardsim {

using core8051::Chip;
using core8051::UsbHost;

namespace {

bool succeeded(UsbHost::Status s)
{
    return s == UsbHost::Status::Done;
}

} // namespace

// Wakes the board at a moment of its clock. A frame is a millisecond, which
// a timer counting whole milliseconds would miss by up to one: a timerfd on
// the monotonic clock (steady_clock's) wakes it to the microsecond, a QTimer
// only where there is no timerfd.
struct CoreBoard::Timer {
    explicit Timer(std::function<void()> fired)
    {
        fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd >= 0) {
            notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
            QObject::connect(notifier.get(), &QSocketNotifier::activated, &context, [this, fired] {
                uint64_t expirations;
                if (::read(fd, &expirations, sizeof expirations) == sizeof expirations)
                    fired();
            });
        } else {
            fallback.setSingleShot(true);
            fallback.setTimerType(Qt::PreciseTimer);
            QObject::connect(&fallback, &QTimer::timeout, &context, fired);
        }
    }
    ~Timer()
    {
        notifier.reset();
        if (fd >= 0)
            ::close(fd);
    }
    void start(Clock::time_point at)
    {
        if (fd < 0) {
            const auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(at - Clock::now());
            // Rounded up, so that what is due is due when the timer fires.
            fallback.start(int(std::max<int64_t>(1, (us.count() + 999) / 1000)));
            return;
        }
        const int64_t ns = std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
        itimerspec due{};
        due.it_value.tv_sec = time_t(ns / 1'000'000'000);
        due.it_value.tv_nsec = long(ns % 1'000'000'000);
        timerfd_settime(fd, TFD_TIMER_ABSTIME, &due, nullptr);
    }
    void stop()
    {
        if (fd < 0) {
            fallback.stop();
            return;
        }
        const itimerspec off{};
        timerfd_settime(fd, 0, &off, nullptr);
    }

    QObject context;
    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    QTimer fallback;
};

CoreBoard::CoreBoard() : timer_(std::make_unique<Timer>([this] { wake(); }))
{
    host_.onState = [this] {
        if (onChange)
            onChange();
    };
    chip_.onFault = [this](const core8051::ChipFault& fault) {
        lastFault_ = fault;
        if (onChipFault)
            onChipFault(fault);
    };
    powerOn();
}

CoreBoard::~CoreBoard()
{
    timer_->stop();
    host_.onState = nullptr;
    chip_.onFault = nullptr;
}

void CoreBoard::setBootImage(std::vector<uint8_t> image, std::string name)
{
    bootImage_ = std::move(image);
    bootName_ = std::move(name);
}

bool CoreBoard::configured() const
{
    return powered_ && chip_.usb().attached() &&
           host_.state() == core8051::UsbHost::State::Configured;
}

const char* CoreBoard::deviceState() const
{
    if (configured())
        return "configured";
    if (!powered_ || !chip_.usb().attached())
        return "detached";
    return chip_.usb().address() != 0 ? "addressed" : "default";
}

bool CoreBoard::enumerated() const
{
    if (!configured())
        return false;
    return !releasedAt_ || chip_.usb().attachChanges() != attachAtRelease_ ||
           chip_.now() - *releasedAt_ >= RESTART_GRACE_CYCLES;
}

void CoreBoard::powerOn()
{
    chip_.powerOn();
    lastFault_.reset();
    releasedAt_.reset();
    powered_ = true;
    epoch_ = Clock::now();
    epochCycles_ = chip_.now();
    imageName_.clear();
    // The board's parts power up with it.
    keyboard_ = boarddev::Ps2Keyboard();
    keyboard_.onDropped = [this](uint8_t byte) {
        if (onKeyDropped)
            onKeyDropped(byte);
    };
    keyboard_.onFrameStart = [this](uint8_t byte, uint64_t cycle) {
        if (onKeyFrame)
            onKeyFrame(byte, cycle);
    };
    display_ = boarddev::Hd44780Display(chip_.now());
    ledChain_ = boarddev::LedChain();
    if (!bootImage_.empty()) {
        chip_.core().load(0, bootImage_);
        imageName_ = bootName_;
    }
    kind_ = Kind::Unknown;
    rewire();
    if (!bootImage_.empty())
        chip_.setCpucs(0);
    schedule();
    if (onChange)
        onChange();
}

void CoreBoard::powerOff()
{
    catchUp();
    powered_ = false;
    timer_->stop();
    // Off the bus: every transfer ends as the device went away.
    host_.deviceGone();
    if (onChange)
        onChange();
}

uint64_t CoreBoard::cyclesIn(std::chrono::nanoseconds span)
{
    // In whole seconds and the rest: a product of nanoseconds and the clock
    // rate leaves 64 bits after 51 minutes.
    constexpr uint64_t NS = 1'000'000'000;
    const uint64_t ns = uint64_t(std::max<int64_t>(0, span.count()));
    return ns / NS * Chip::CYCLES_PER_SECOND + ns % NS * Chip::CYCLES_PER_SECOND / NS;
}

std::chrono::nanoseconds CoreBoard::spanOf(uint64_t cycles)
{
    // Rounded up, so that the cycles have passed when the time has.
    constexpr uint64_t NS = 1'000'000'000;
    const uint64_t ns = cycles / Chip::CYCLES_PER_SECOND * NS +
                        (cycles % Chip::CYCLES_PER_SECOND * NS + Chip::CYCLES_PER_SECOND - 1) /
                            Chip::CYCLES_PER_SECOND;
    return std::chrono::nanoseconds(int64_t(ns));
}

CoreBoard::Clock::time_point CoreBoard::timeOf(uint64_t cycle) const
{
    return epoch_ + spanOf(cycle > epochCycles_ ? cycle - epochCycles_ : 0);
}

uint64_t CoreBoard::cyclesAt(Clock::time_point t) const
{
    return epochCycles_ +
           cyclesIn(std::chrono::duration_cast<std::chrono::nanoseconds>(t - epoch_));
}

void CoreBoard::catchUp()
{
    if (!powered_ || waking_)
        return;
    const auto now = Clock::now();
    uint64_t target = cyclesAt(now);
    if (target > chip_.now() + MAX_CATCH_UP_CYCLES) {
        epoch_ = now;
        epochCycles_ = chip_.now() + MAX_CATCH_UP_CYCLES;
        target = epochCycles_;
    }
    runTo(target);
}

void CoreBoard::stepTo(uint64_t cycle)
{
    if (!powered_ || waking_)
        return;
    epoch_ = Clock::now();
    epochCycles_ = std::max(cycle, chip_.now());
    runTo(epochCycles_);
    schedule();
}

void CoreBoard::runTo(uint64_t target)
{
    waking_ = true;
    const uint64_t framesBefore = board_.frame();
    const auto deviceDue = board_.nextDeviceEvent();
    board_.runUntil(target);
    if (deviceDue && *deviceDue <= target)
        deviceFrame_ = board_.frame();
    const bool progressed = board_.frame() != framesBefore;
    if (chip_.now() >= rateCycles_ + Chip::CYCLES_PER_SECOND) {
        rate_ = double(chip_.instructions() - rateInstructions_) * Chip::CYCLES_PER_SECOND /
                double(chip_.now() - rateCycles_);
        rateCycles_ = chip_.now();
        rateInstructions_ = chip_.instructions();
    }
    waking_ = false;
    // The window shows the pins and the rate: a few updates a second do.
    if (progressed && chip_.now() >= notified_ + Chip::CYCLES_PER_SECOND / 10) {
        notified_ = chip_.now();
        if (onChange)
            onChange();
    }
}

void CoreBoard::wake()
{
    catchUp();
    schedule();
}

void CoreBoard::schedule()
{
    if (!powered_)
        return;
    // Running later gives the same as running now, as long as nothing comes
    // from outside (and every request and board input calls catchUp first).
    // So wake when the board's answers can change by themselves: every frame
    // while the firmware works or a transfer moves, else when the firmware's
    // next own event (a timer) or the host's (a time-out) is due. A few
    // wake-ups a second keep the window's view of the chip fresh.
    const uint64_t now = chip_.now();
    const uint64_t nextFrame = (board_.frame() + 1) * Chip::CYCLES_PER_FRAME;
    uint64_t wakeAt = now + REFRESH_CYCLES;
    if (!host_.idle()) {
        const auto waiting = chip_.waitingUntil();
        if (!waiting) {
            wakeAt = nextFrame;
        } else {
            wakeAt = std::min(wakeAt, std::max(*waiting, nextFrame));
            if (const auto work = host_.nextWork())
                wakeAt = std::min(wakeAt, std::max(*work * Chip::CYCLES_PER_FRAME, nextFrame));
        }
    }
    // A device on the pins (a keyboard sending) wakes the board when it acts.
    if (const auto event = board_.nextDeviceEvent())
        wakeAt = std::min(wakeAt, std::max(*event, now + 1));
    // What a device did may have made the firmware arm an endpoint before it
    // went back to waiting, which neither the chip nor the host reports: the
    // host looks in the next frame (a key read waiting would else wait for
    // the next refresh).
    if (deviceFrame_ && *deviceFrame_ == board_.frame())
        wakeAt = std::min(wakeAt, nextFrame);
    nextWake_ = wakeAt;
    timer_->start(timeOf(std::max(wakeAt, now + 1)));
}

CoreBoard::Kind CoreBoard::kindOfImage(std::span<const uint8_t> memory)
{
    // A device descriptor: length 18, type 1, and at 8..11 the IDs.
    for (size_t i = 0; i + 12 <= memory.size(); ++i) {
        if (memory[i] != 18 || memory[i + 1] != 1)
            continue;
        const uint16_t vendor = uint16_t(memory[i + 8] | memory[i + 9] << 8);
        const uint16_t product = uint16_t(memory[i + 10] | memory[i + 11] << 8);
        if (vendor != BOARD_VENDOR)
            continue;
        if (product == PLAYER_PRODUCT)
            return Kind::Player;
        if (product == JOG_PRODUCT)
            return Kind::Jog;
    }
    return Kind::Unknown;
}

void CoreBoard::rewire()
{
    const Kind kind = hardware_ ? *hardware_ : kindOfImage(bootImage_);
    if (kind == kind_)
        return;
    for (core8051::Device* d : std::initializer_list<core8051::Device*>{
             &keyboard_, &display_, &keyChain_, &ledChain_, &encoder_, &ledWatch_})
        board_.remove(*d);
    kind_ = kind;
    if (kind_ == Kind::Player) {
        board_.add(keyboard_);
        board_.add(display_);
        ledWatch_.reset(playerLeds());
        board_.add(ledWatch_);
    } else if (kind_ == Kind::Jog) {
        board_.add(keyChain_);
        board_.add(ledChain_);
        board_.add(encoder_);
    }
}

bool CoreBoard::typeKeys(std::span<const uint8_t> bytes)
{
    if (kind_ != Kind::Player || !powered_)
        return false;
    catchUp();
    keyboard_.press(bytes, chip_.now());
    schedule();
    return true;
}

void CoreBoard::LedWatch::pinsChanged(core8051::Board&, int port, uint64_t now)
{
    if (port != 0 || board_.playerLeds() == leds_)
        return;
    leds_ = board_.playerLeds();
    if (board_.onLedsChanged)
        board_.onLedsChanged(leds_, now);
}

std::string CoreBoard::displayField(int field) const
{
    std::string text = field == 2 ? display_.line(2) + display_.line(3) : display_.line(field);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

uint8_t CoreBoard::playerLeds() const
{
    // An LED lights where the chip drives its pin high.
    const core8051::PortPins a = chip_.usb().pins(0);
    return uint8_t(a.out & a.enable);
}

void CoreBoard::setJogInputs(const std::array<uint8_t, 8>& report)
{
    catchUp();
    keyChain_.setInputs(report);
    schedule();
}

void CoreBoard::turnJog(int steps)
{
    catchUp();
    encoder_.turn(steps);
    schedule();
}

int CoreBoard::failNow(Done done)
{
    // Sent nowhere: the device is unplugged or has no such pipe.
    done(false, {});
    return 0;
}

const UsbHost::Endpoint* CoreBoard::pipe(uint32_t n, bool in) const
{
    const auto& pipes = host_.pipes();
    if (host_.state() != UsbHost::State::Configured || n >= pipes.size())
        return nullptr;
    const UsbHost::Endpoint& e = pipes[n];
    // Only bulk endpoints, in the direction asked.
    if ((e.attributes & 3) != 2 || bool(e.address & 0x80) != in)
        return nullptr;
    return &e;
}

int CoreBoard::anchorDownload(uint16_t address, std::vector<uint8_t> data, Done done)
{
    if (!powered_)
        return failNow(std::move(done));
    catchUp();
    const uint16_t length = uint16_t(data.size());
    const std::array<uint8_t, 8> setup = {0x40,
                                          core8051::FIRMWARE_LOAD_REQUEST,
                                          uint8_t(address),
                                          uint8_t(address >> 8),
                                          0,
                                          0,
                                          uint8_t(length),
                                          uint8_t(length >> 8)};
    const int id =
        host_.control(setup, std::move(data), REQUEST_TIMEOUT_FRAMES,
                      [this, done = std::move(done)](UsbHost::Status s, std::vector<uint8_t>) {
                          // The 8051 starts what was downloaded, on the same parts.
                          if (!chip_.held()) {
                              releasedAt_ = chip_.now();
                              attachAtRelease_ = chip_.usb().attachChanges();
                          }
                          done(succeeded(s), {});
                      });
    schedule();
    return id;
}

int CoreBoard::bulkRead(uint32_t n, size_t length, bool wait, Done done)
{
    catchUp();
    const UsbHost::Endpoint* e = powered_ ? pipe(n, true) : nullptr;
    if (!e)
        return failNow(std::move(done));
    const int id =
        host_.bulkIn(e->address, length, wait ? 0 : REQUEST_TIMEOUT_FRAMES,
                     [done = std::move(done)](UsbHost::Status s, std::vector<uint8_t> d) {
                         done(succeeded(s), std::move(d));
                     });
    schedule();
    return id;
}

int CoreBoard::bulkWrite(uint32_t n, std::vector<uint8_t> data, Done done)
{
    catchUp();
    const UsbHost::Endpoint* e = powered_ ? pipe(n, false) : nullptr;
    if (!e)
        return failNow(std::move(done));
    const int id = host_.bulkOut(e->address, std::move(data), REQUEST_TIMEOUT_FRAMES,
                                 [done = std::move(done)](UsbHost::Status s, std::vector<uint8_t>) {
                                     done(succeeded(s), {});
                                 });
    schedule();
    return id;
}

int CoreBoard::vendorOut(uint8_t request, uint16_t value, Done done)
{
    if (!powered_ || host_.state() != UsbHost::State::Configured)
        return failNow(std::move(done));
    catchUp();
    const std::array<uint8_t, 8> setup = {0x40, request, uint8_t(value), uint8_t(value >> 8), 0, 0,
                                          0,    0};
    const int id = host_.control(setup, {}, REQUEST_TIMEOUT_FRAMES,
                                 [done = std::move(done)](UsbHost::Status s, std::vector<uint8_t>) {
                                     done(succeeded(s), {});
                                 });
    schedule();
    return id;
}

void CoreBoard::abortPipe(uint32_t n)
{
    catchUp();
    const auto& pipes = host_.pipes();
    if (n < pipes.size())
        host_.cancelEndpoint(pipes[n].address);
}

void CoreBoard::cancel(int id)
{
    if (id > 0)
        host_.cancel(id);
}

} // namespace boardsim
