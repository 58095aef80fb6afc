#include "boardtab.h"
#include "boardmodel.h"
#include "corepanel.h"
#include "eventlogpanel.h"
#include "jogpanel.h"
#include "keyboardpanel.h"
#include "playerpanel.h"
#include "statepanel.h"

#include <QEvent>
#include <QGridLayout>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QVBoxLayout>

namespace boardsim {

BoardTab::BoardTab(BoardModel& board, QWidget* parent) : QWidget(parent), board_(board)
{
    player_ = new PlayerPanel(board);
    keyboard_ = new KeyboardPanel(board);
    state_ = new StatePanel(board);
    jog_ = new JogPanel(board);
    log_ = new EventLogPanel(board);
    if (board.core())
        core_ = new CorePanel(board);

    // The panels scroll and the log takes what room is left, so the window
    // fits a laptop screen; the panels stand in two columns where there is
    // room for both, else in one.
    panels_ = new QWidget;
    grid_ = new QGridLayout(panels_);
    scroll_ = new QScrollArea;
    scroll_->setWidget(panels_);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->viewport()->installEventFilter(this);
    auto* split = new QSplitter(Qt::Vertical);
    split->addWidget(scroll_);
    split->addWidget(log_);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    split->setChildrenCollapsible(false);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(split);
    arrange(2);
    // The panels get what they need, the log the rest.
    split->setSizes({fullSize().height() - logHeight, logHeight});

    // A jog program polls 20 times a second and the player's running light
    // changes 10 times; one redraw per event-loop turn keeps up with both.
    listener_ = board_.addListener([this] {
        if (refreshPending_)
            return;
        refreshPending_ = true;
        QTimer::singleShot(0, this, &BoardTab::refresh);
    });
}

BoardTab::~BoardTab()
{
    board_.removeListener(listener_);
}

int BoardTab::twoColumnWidth() const
{
    // Minimum widths: a wrapped label's preferred width is a whole line.
    const int left =
        std::max({player_->minimumSizeHint().width(), keyboard_->minimumSizeHint().width(),
                  state_->minimumSizeHint().width()});
    const QMargins m = grid_->contentsMargins();
    int right = jog_->minimumSizeHint().width();
    if (core_)
        right = std::max(right, core_->minimumSizeHint().width());
    return left + right + grid_->horizontalSpacing() + m.left() + m.right();
}

QSize BoardTab::fullSize() const
{
    const int left = player_->sizeHint().height() + keyboard_->sizeHint().height() +
                     state_->sizeHint().height() + 2 * grid_->verticalSpacing();
    int right = jog_->sizeHint().height();
    if (core_)
        right += grid_->verticalSpacing() + core_->sizeHint().height();
    const int height =
        std::max(left, right) + grid_->contentsMargins().top() + grid_->contentsMargins().bottom();
    return {twoColumnWidth(), height + logHeight};
}

void BoardTab::setJogFirst(bool first)
{
    jogFirst_ = first;
    const int columns = columns_;
    columns_ = 0;
    arrange(columns);
}

void BoardTab::addCorePanel()
{
    core_ = new CorePanel(board_);
    const int columns = columns_;
    columns_ = 0;
    arrange(columns);
}

void BoardTab::arrange(int columns)
{
    if (columns == columns_)
        return;
    columns_ = columns;
    if (right_) {
        while (right_->count() > 0)
            delete right_->takeAt(0);
        grid_->removeItem(right_);
        delete right_;
        right_ = nullptr;
    }
    for (QWidget* w :
         {static_cast<QWidget*>(player_), static_cast<QWidget*>(keyboard_),
          static_cast<QWidget*>(jog_), static_cast<QWidget*>(state_), static_cast<QWidget*>(core_)})
        if (w)
            grid_->removeWidget(w);
    for (int r = 0; r < 6; ++r)
        grid_->setRowStretch(r, 0);
    if (columns == 2) {
        grid_->addWidget(player_, 0, 0);
        grid_->addWidget(keyboard_, 1, 0);
        grid_->addWidget(state_, 2, 0);
        // A column of its own, so the chip's height does not space out the
        // panels on the left.
        right_ = new QVBoxLayout;
        right_->setContentsMargins(0, 0, 0, 0);
        right_->setSpacing(grid_->verticalSpacing());
        right_->addWidget(jog_);
        if (core_)
            right_->addWidget(core_);
        right_->addStretch();
        grid_->addLayout(right_, 0, 1, 4, 1);
        grid_->setRowStretch(3, 1);
    } else {
        // The units the programs use first, the board's state last.
        const int jogRow = jogFirst_ ? 0 : 2;
        const int playerRow = jogFirst_ ? 1 : 0;
        grid_->addWidget(jog_, jogRow, 0, Qt::AlignLeft);
        grid_->addWidget(player_, playerRow, 0);
        grid_->addWidget(keyboard_, playerRow + 1, 0);
        grid_->addWidget(state_, 3, 0);
        if (core_)
            grid_->addWidget(core_, 4, 0);
        grid_->setRowStretch(5, 1);
    }
}

bool BoardTab::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == scroll_->viewport() && event->type() == QEvent::Resize)
        arrange(scroll_->viewport()->width() >= twoColumnWidth() ? 2 : 1);
    return QWidget::eventFilter(watched, event);
}

void BoardTab::refresh()
{
    refreshPending_ = false;
    if (!core_ && board_.core())
        addCorePanel();
    player_->refresh();
    state_->refresh();
    if (core_)
        core_->refresh();
    jog_->refresh();
    log_->refresh();
}

} // namespace boardsim
