// The emulated EZ-USB chip of a board that runs firmware: whether the 8051
// runs, how far the host got with the USB device, the image it runs, how
// fast, and the pins of ports A, B and C.
#pragma once

#include <QGroupBox>
#include <QWidget>

#include <array>
#include <cstdint>

class QLabel;

namespace boardsim {

class BoardModel;

// One port pin: filled when the chip drives it (its OE bit set), an outline
// with a mark inside when it is an input; green when high.
class PinBox : public QWidget {
    Q_OBJECT
public:
    explicit PinBox(QWidget* parent = nullptr);

    void setState(bool high, bool output);
    bool high() const { return high_; }
    bool output() const { return output_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool high_ = false;
    bool output_ = false;
};

class CorePanel : public QGroupBox {
    Q_OBJECT
public:
    static constexpr int PORTS = 3;

    // board must run on the chip (board.core() set).
    explicit CorePanel(const BoardModel& board, QWidget* parent = nullptr);

    void refresh();

    QLabel* runLabel() const { return run_; }
    QLabel* usbLabel() const { return usb_; }
    QLabel* imageLabel() const { return image_; }
    QLabel* rateLabel() const { return rate_; }
    QLabel* faultsLabel() const { return faults_; }
    // port 0..2 for A..C, bit 0..7.
    PinBox* pin(int port, int bit) const { return pins_[size_t(port)][size_t(bit)]; }
    // The letter before a port's row; its tooltip holds the port's registers.
    QLabel* portLabel(int port) const { return ports_[size_t(port)]; }

    // "5,2 miljoen instructies/s", "12.345 instructies/s".
    static QString rateText(double instructionsPerSecond);

private:
    const BoardModel& board_;
    QLabel* run_;
    QLabel* usb_;
    QLabel* image_;
    QLabel* rate_;
    QLabel* faults_;
    std::array<QLabel*, PORTS> ports_{};
    std::array<std::array<PinBox*, 8>, PORTS> pins_{};
};

} // namespace boardsim
