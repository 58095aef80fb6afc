#include "eventlogpanel.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

#include <deque>
#include <iterator>

namespace boardsim {

namespace {

constexpr Op filterOps[] = {Op::Open,      Op::Close,  Op::Read,    Op::Write,
                            Op::Leds,      Op::Anchor, Op::Abort,   Op::BulkRead,
                            Op::BulkWrite, Op::Ioctl,  Op::KeyDrop, Op::ChipFault};

QString spaced(const std::string& hex)
{
    QString s;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        if (i > 0)
            s += ' ';
        s += QString::fromLatin1(hex.data() + i, 2);
    }
    return s;
}

QString hex(int64_t value, int digits)
{
    return QString("%1").arg(qulonglong(value), digits, 16, QChar('0')).toUpper();
}

} // namespace

EventLogPanel::EventLogPanel(const BoardModel& board, QWidget* parent)
    : QGroupBox("Gebeurtenissen", parent), board_(board)
{
    auto* column = new QVBoxLayout(this);
    // Two rows: in one, the filters alone would make the window too wide to
    // leave ./run's program its room beside it on a 1366-pixel screen.
    auto* rows = new QGridLayout;
    const int perRow = int(std::size(filterOps) + 1) / 2;
    int index = 0;
    for (Op op : filterOps) {
        auto* box = new QCheckBox(opName(op));
        box->setChecked(true);
        box->setFocusPolicy(Qt::NoFocus);
        connect(box, &QCheckBox::toggled, this, &EventLogPanel::rebuild);
        filters_[op] = box;
        rows->addWidget(box, index / perRow, index % perRow);
        ++index;
    }
    rows->setColumnStretch(perRow, 1);
    column->addLayout(rows);

    view_ = new QPlainTextEdit;
    view_->setReadOnly(true);
    view_->setFocusPolicy(Qt::NoFocus);
    view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    view_->setMaximumBlockCount(maxLines);
    view_->setMinimumHeight(60);
    view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    column->addWidget(view_);
    refresh();
}

QString EventLogPanel::escapedText(const std::string& bytes)
{
    QString out;
    out.reserve(qsizetype(bytes.size()));
    for (unsigned char c : bytes) {
        switch (c) {
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (c < 0x20 || (c >= 0x7F && c < 0xA0))
                out += "\\x" + QString("%1").arg(c, 2, 16, QChar('0')).toUpper();
            else
                out += QChar(c);
        }
    }
    return out;
}

QString EventLogPanel::describe(const Event& e)
{
    QString details;
    switch (e.op) {
    case Op::Open:
        break;
    case Op::Close:
        if (e.dropped)
            details = "verbinding verbroken zonder sluiten";
        break;
    case Op::Read:
        details = e.bytes.empty() ? QString("(leeg blok)") : spaced(e.bytes);
        break;
    case Op::Write:
        details = "\"" + escapedText(e.text) + "\"";
        break;
    case Op::Leds:
        if (e.pattern >= 0)
            details = QString("patroon %1").arg(e.pattern, 8, 2, QChar('0'));
        break;
    case Op::Anchor:
        details = QString("adres %1, %2 byte(s)").arg(hex(e.addr, 4)).arg(e.length);
        if (e.value >= 0)
            details += ", waarde " + hex(e.value, 2);
        break;
    case Op::Abort:
    case Op::BulkRead:
    case Op::BulkWrite:
        details = QString("pipe %1").arg(e.pipe);
        if (e.hasBytes && !e.bytes.empty())
            details += ": " + spaced(e.bytes);
        break;
    case Op::Ioctl:
        details = "onbekende code " + hex(e.code, 8);
        break;
    case Op::KeyDrop:
        details = "toetsbuffer vol, blok weggegooid: " +
                  (e.bytes.empty() ? QString("(leeg blok)") : spaced(e.bytes));
        break;
    case Op::ChipFault:
        details = QString("chipfout %1 op %2h (pc %3h)")
                      .arg(QString::fromStdString(e.rule), hex(e.address, 4), hex(e.pc, 4));
        break;
    case Op::Ps2Frame:
    case Op::LedPins:
        break; // not shown
    }
    return QString("%1 %2 s  verb. %3  %4 %5 %6")
        .arg(e.seq, 6)
        .arg(double(e.tUs) / 1e6, 10, 'f', 3)
        .arg(e.handle, 3)
        .arg(QString(opName(e.op)), -9)
        .arg(e.ok ? "ok     " : "mislukt")
        .arg(details);
}

bool EventLogPanel::shown(const Event& event) const
{
    // The timing marks of a board running firmware are for `ctl events`;
    // here they would bury the requests.
    if (event.op == Op::Ps2Frame || event.op == Op::LedPins)
        return false;
    auto it = filters_.find(event.op);
    return it == filters_.end() || it->second->isChecked();
}

void EventLogPanel::refresh()
{
    QScrollBar* bar = view_->verticalScrollBar();
    bool atEnd = bar->value() == bar->maximum();
    board_.forEachEventSince(lastShown_, [this](const Event& e) {
        if (shown(e))
            view_->appendPlainText(describe(e));
    });
    lastShown_ = board_.lastSeq();
    // Follow the newest line unless the user scrolled back to read.
    if (atEnd)
        bar->setValue(bar->maximum());
}

void EventLogPanel::rebuild()
{
    // Only the last lines that fit the view are wanted.
    std::deque<const Event*> lines;
    board_.forEachEventSince(0, [&](const Event& e) {
        if (!shown(e))
            return;
        lines.push_back(&e);
        if (lines.size() > size_t(maxLines))
            lines.pop_front();
    });
    view_->clear();
    for (const Event* e : lines)
        view_->appendPlainText(describe(*e));
    lastShown_ = board_.lastSeq();
    view_->verticalScrollBar()->setValue(view_->verticalScrollBar()->maximum());
}

} // namespace boardsim
