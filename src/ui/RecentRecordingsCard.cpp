// The recent recordings card. Its rows are kept by recording id and updated in place, and its
// scroll box is always the same, so a new state leaves the list where the user scrolled it.

#include <QHBoxLayout>
#include <QLocale>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <utility>

#include "ui/QtViewWidgets.h"

namespace lw::qtview {
namespace {

// In device-independent pixels. It is applied as it stands, without asking the rows how tall they
// are.
constexpr int kScrollingHeight = 208;

}  // namespace

// From four rows a box of fixed height that scrolls; below that exactly the rows' height at the
// box's width, also after the width changed.
class RecentRecordingsCard::RowsBox final : public QScrollArea {
 public:
  // The flag is stored first because fit reads it. The bar policy also comes before fit: taking
  // the bar away can widen the viewport, and fit measures the rows at that width.
  void setScrolls(bool scrolls) {
    scrolls_ = scrolls;
    setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    fit();
  }
  void fit() {
    int height = kScrollingHeight;
    // With no widget set yet there is nothing to measure, so the scrolling height stands in.
    if (!scrolls_ && widget() != nullptr) {
      const int width = viewport()->width();
      // Rows whose height depends on their width are asked for it at the viewport's width. Before
      // the first layout that width can be 0, and then the size hint has to do.
      height = widget()->hasHeightForWidth() && width > 0 ? widget()->heightForWidth(width)
                                                          : widget()->sizeHint().height();
    }
    // Setting a height can cause another resize, which calls fit again through resizeEvent.
    // Skipping an unchanged height ends that round trip.
    if (minimumHeight() != height || maximumHeight() != height) setFixedHeight(height);
  }

 protected:
  // A new width can wrap a row's text differently and so change the height needed. A scrolling box
  // has a constant height and skips the measuring.
  void resizeEvent(QResizeEvent* event) override {
    QScrollArea::resizeEvent(event);
    if (!scrolls_) fit();
  }

 private:
  bool scrolls_ = false;
};

// The widgets and click connections are made once, with empty texts. Each update then rewrites
// what they show and which intents the buttons send, so a row can outlive many models.
class RecentRecordingsCard::Row final : public QWidget {
 public:
  explicit Row(Send send) : send_(std::move(send)) {
    auto* line = new QHBoxLayout(this);
    line->setContentsMargins(0, 6, 0, 6);
    line->setSpacing(11);
    badge_ = plainLabel(QString());
    badge_->setAlignment(Qt::AlignCenter);
    TintedFrame* badgeFrame = tintedLabel(badge_, 9, 0.06, 0, 0);
    // One size for every glyph keeps the titles of different rows in line.
    badgeFrame->setFixedSize(36, 36);
    line->addWidget(badgeFrame);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    title_ = plainLabel(QString());
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    texts->addWidget(title_);
    detail_ = plainLabel(QString());
    detail_->setForegroundRole(QPalette::PlaceholderText);
    texts->addWidget(detail_);
    reason_ = captionLabel(QString());
    texts->addWidget(reason_);
    // The texts take all the spare width, which pushes the two buttons to the right edge.
    line->addLayout(texts, 1);
    main_ = addButton("main", &mainIntent_);
    line->addWidget(main_);
    remove_ = addButton("delete", &removeIntent_);
    line->addWidget(remove_);
  }

  void update(const RecordingRowModel& model, const Text& text) {
    setObjectName(qt("recording:" + model.id));
    QString badge;
    // Progress and waveform keep this colour; only warning and critical replace it. It is read
    // from the palette on each update, so a changed palette shows from the next one on.
    QColor badgeColor = secondary(palette());
    switch (model.badge) {
      case RecordingRowModel::Badge::progress:
        badge = QStringLiteral("\u22ef");
        break;
      // Warning and critical share a glyph and differ only in colour.
      case RecordingRowModel::Badge::warning:
        badge = symbolGlyph("exclamationmark.circle");
        badgeColor = QColor(255, 149, 0);
        break;
      case RecordingRowModel::Badge::critical:
        badge = symbolGlyph("exclamationmark.circle");
        badgeColor = QColor(255, 59, 48);
        break;
      case RecordingRowModel::Badge::waveform:
        badge = symbolGlyph("waveform");
        break;
    }
    setLabelText(*badge_, badge);
    setTextColor(*badge_, badgeColor);
    setLabelText(*title_, qt(model.title));
    setLabelText(*detail_, qt(model.detail));
    // Without a reason the label is hidden and keeps its old text; the key is read only when there
    // is one.
    setShown(*reason_, model.reasonKey.has_value());
    if (model.reasonKey) setLabelText(*reason_, text(*model.reasonKey));
    updateButton(*main_, model.main, mainIntent_, text);
    updateButton(*remove_, model.remove, removeIntent_, text);
  }

 private:
  // The click handler holds a pointer to the row's optional, not a copy of the intent, so one
  // connection sends whatever the latest update stored. The row is also the connection's context,
  // so the handler cannot run after the row is gone. The symbol given here lasts only until
  // updateButton sets the model's.
  IconButton* addButton(const char* name, std::optional<UserIntent>* intent) {
    auto* button = new IconButton(QString(), "square.and.arrow.up");
    button->setObjectName(QString::fromUtf8(name));
    QObject::connect(button, &QAbstractButton::clicked, this, [this, intent] {
      // A button without an action has no intent, and clicking it sends nothing.
      if (*intent) send_(**intent);
    });
    return button;
  }

  static void updateButton(IconButton& button, const RecordingRowButton& model, std::optional<UserIntent>& intent,
                           const Text& text) {
    button.setTitle(text(model.titleKey));
    button.setSymbol(model.symbol);
    button.setAccessibleDescription(qt(model.hint));
    button.setEnabled(model.enabled);
    // Assigning the optional also clears it: a button whose action has gone no longer holds the
    // earlier intent.
    intent = model.intent;
  }

  Send send_;
  QLabel* badge_;
  QLabel* title_;
  QLabel* detail_;
  QLabel* reason_;
  IconButton* main_;
  IconButton* remove_;
  // The click handlers point at these two members, so they have to stay at one address for the
  // row's life.
  std::optional<UserIntent> mainIntent_;
  std::optional<UserIntent> removeIntent_;
};

// Builds the header, the empty notice and the scroll box once, without translated texts. Both
// bodies stay in the layout for good, and update chooses which one is visible.
RecentRecordingsCard::RecentRecordingsCard(Send send) : send_(std::move(send)) {
  setObjectName(QStringLiteral("recentRecordings"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 20);
  layout->setSpacing(12);

  auto* header = new QHBoxLayout();
  header->setSpacing(8);
  title_ = plainLabel(QString());
  QFont font = title_->font();
  font.setWeight(QFont::Medium);
  title_->setFont(font);
  title_->setWordWrap(false);
  header->addWidget(title_);
  count_ = plainLabel(QString());
  count_->setObjectName(QStringLiteral("recentCount"));
  QFont semibold = count_->font();
  semibold.setWeight(QFont::DemiBold);
  count_->setFont(semibold);
  count_->setWordWrap(false);
  countFrame_ = tintedLabel(count_, 10, 0.06, 7, 2);
  header->addWidget(countFrame_);
  header->addStretch(1);
  uploadAll_ = new QPushButton();
  uploadAll_->setObjectName(QStringLiteral("uploadAll"));
  uploadAll_->setFlat(true);
  // This intent has no payload that changes with the model, so it is built at the click and needs
  // no stored copy as the row buttons do.
  QObject::connect(uploadAll_, &QAbstractButton::clicked, this,
                   [this] { send_(intent::UploadAllBackgroundRecordings{}); });
  header->addWidget(uploadAll_);
  layout->addLayout(header);

  empty_ = new QWidget();
  empty_->setObjectName(QStringLiteral("recentEmpty"));
  empty_->setMinimumHeight(146);
  auto* column = new QVBoxLayout(empty_);
  column->setSpacing(12);
  // This stretch and the one after the labels share the spare height, which centres the notice
  // vertically.
  column->addStretch(1);
  QLabel* symbol = plainLabel(symbolGlyph("waveform"));
  emptyText_ = plainLabel(QString());
  retention_ = captionLabel(QString());
  for (QLabel* label : {symbol, emptyText_, retention_}) {
    label->setAlignment(Qt::AlignCenter);
    label->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(label);
  }
  column->addStretch(1);
  layout->addWidget(empty_);

  auto* rows = new QWidget();
  rows_ = new QVBoxLayout(rows);
  rows_->setSpacing(4);
  // Stays behind the rows, since update inserts them at indexes counted from 0. It takes up height
  // left over in the box, so the rows keep to the top.
  rows_->addStretch(1);
  scroll_ = new RowsBox();
  scroll_->setObjectName(QStringLiteral("recentScroll"));
  scroll_->setFrameShape(QFrame::NoFrame);
  // The rows widget follows the viewport's width, the same width at which fit measures it.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setWidget(rows);
  layout->addWidget(scroll_);
}

void RecentRecordingsCard::update(const RecentRecordingsModel& model, const Text& text) {
  setLabelText(*title_, text("dashboard.recent"));
  title_->setAccessibleName(title_->text());
  // The frame is hidden rather than the label inside it, so the tint goes as well.
  setShown(*countFrame_, model.showsHeaderControls);
  setShown(*uploadAll_, model.showsHeaderControls);
  // The digits follow the system's locale, not the application's language.
  setLabelText(*count_, QLocale::system().toString(static_cast<qlonglong>(model.count)));
  count_->setAccessibleName(qt(model.countAccessibilityLabel));
  setButtonTitle(*uploadAll_,
                 symbolGlyph("square.and.arrow.up") + QLatin1Char(' ') + buttonTitle(text("action.uploadAllRecordings")));
  uploadAll_->setEnabled(model.uploadAllEnabled);

  setShown(*empty_, model.body == RecentRecordingsModel::Body::empty);
  setLabelText(*emptyText_, text("dashboard.empty"));
  setLabelText(*retention_, text("dashboard.retention"));
  // The opposite of the condition for the empty notice, so exactly one of the two is shown.
  setShown(*scroll_, model.body != RecentRecordingsModel::Body::empty);

  // The rows in the model's order: kept ones updated, new ones made, gone ones removed.
  std::map<std::string, Row*> kept;
  // Each reused row moves from rowsByID_ to kept, so what is left in rowsByID_ afterwards are the
  // rows that have gone. With A, B on screen and a model of C, A: C is made and inserted at 0, A
  // is then already at 1 and stays, and B is left over.
  for (std::size_t index = 0; index < model.rows.size(); ++index) {
    const RecordingRowModel& rowModel = model.rows[index];
    Row* row = nullptr;
    if (auto found = rowsByID_.find(rowModel.id); found != rowsByID_.end()) {
      row = found->second;
      rowsByID_.erase(found);
    } else {
      row = new Row(send_);
    }
    row->update(rowModel, text);
    const int position = static_cast<int>(index);
    // A new row has index -1 and is therefore inserted. A row already in its place is not touched.
    if (rows_->indexOf(row) != position) {
      rows_->removeWidget(row);
      rows_->insertWidget(position, row);
    }
    kept.emplace(rowModel.id, row);
  }
  // Hidden at once but destroyed only from the event loop, because an update may run while a click
  // on one of the row's own buttons is still being handled.
  for (auto& [id, row] : rowsByID_) {
    rows_->removeWidget(row);
    row->hide();
    row->deleteLater();
  }
  rowsByID_ = std::move(kept);

  const bool scrolls = model.body == RecentRecordingsModel::Body::scrollingRows;
  rows_->setContentsMargins(0, 0, scrolls ? 4 : 0, 0);
  // Comes last because it measures the rows, with their new texts, number and margins. It refits
  // even when the scrolling flag stays the same.
  scroll_->setScrolls(scrolls);
}

// RowsBox is complete only in this file, so the conversion to its base class has to be compiled
// here.
QScrollArea* RecentRecordingsCard::scrollArea() const { return scroll_; }

}  // namespace lw::qtview
