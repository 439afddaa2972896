#include "app/shell/MainWindowConfirmations.h"

#include <utility>

#include "app/shell/MainWindowContentProjection.h"
#include "core/Check.h"
#include "state/AppPresentation.h"
#include "ui/AppLocalization.h"

namespace lw {
namespace {

struct ConfirmationTexts {
  std::string_view title;
  std::string_view message;
  std::string_view confirm;
  UserIntent confirmIntent;
  UserIntent cancelIntent;
};

ConfirmationTexts textsOf(MainWindowConfirmations::Kind kind) {
  switch (kind) {
    case MainWindowConfirmations::Kind::quit:
      return {"quit.confirmation.title", "quit.confirmation.message", "action.safeStop",
              UserIntent{intent::ConfirmQuit{}}, UserIntent{intent::CancelQuit{}}};
    case MainWindowConfirmations::Kind::localDisconnect:
      return {"localDisconnect.confirmation.title", "localDisconnect.confirmation.message",
              "action.disconnectLocally", UserIntent{intent::ConfirmLocalDisconnect{}},
              UserIntent{intent::CancelLocalDisconnect{}}};
    case MainWindowConfirmations::Kind::associatedStart:
      return {"recording.prompt.start.title", "recording.prompt.systemMixScope", "associated.confirmation.start",
              UserIntent{intent::AuthorizeAssociatedRecording{}}, UserIntent{intent::CancelAssociatedSelection{}}};
  }
  LW_UNREACHABLE("every confirmation is listed above");
}

}  // namespace

std::optional<MainWindowConfirmations::Kind> requestedConfirmation(const AppState& state) {
  const MainWindowContentProjection projection = MainWindowContentProjection::fromState(state);
  if (projection.showsQuitConfirmation) return MainWindowConfirmations::Kind::quit;
  if (AppPresentation::fromState(state).showsLocalDisconnectConfirmation) {
    return MainWindowConfirmations::Kind::localDisconnect;
  }
  if (projection.showsAssociatedConfirmation) return MainWindowConfirmations::Kind::associatedStart;
  return std::nullopt;
}

std::shared_ptr<MainWindowConfirmations> MainWindowConfirmations::make(const AppLocalization& localization,
                                                                       std::shared_ptr<UserIntentSink> sink,
                                                                       std::shared_ptr<AlertPresenting> alerts,
                                                                       AfterSentIntents afterSentIntents) {
  return std::shared_ptr<MainWindowConfirmations>(
      new MainWindowConfirmations(localization, std::move(sink), std::move(alerts), std::move(afterSentIntents)));
}

MainWindowConfirmations::MainWindowConfirmations(const AppLocalization& localization,
                                                 std::shared_ptr<UserIntentSink> sink,
                                                 std::shared_ptr<AlertPresenting> alerts,
                                                 AfterSentIntents afterSentIntents)
    : localization_(localization),
      sink_(std::move(sink)),
      alerts_(std::move(alerts)),
      afterSentIntents_(std::move(afterSentIntents)) {}

MainWindowConfirmations::~MainWindowConfirmations() { close(); }

void MainWindowConfirmations::update(const AppState& state) {
  state_ = state;
  reconcile();
}

void MainWindowConfirmations::windowDidPresent() {
  windowOpen_ = true;
  reconcile();
}

void MainWindowConfirmations::windowWillClose() {
  windowOpen_ = false;
  close();
}

void MainWindowConfirmations::reconcile() {
  const std::optional<Kind> requested = state_ ? requestedConfirmation(*state_) : std::nullopt;
  if (shown_ && shown_ != requested) close();
  if (!requested || shown_ || !windowOpen_ || awaitingAnswer_ || sink_->applicationHasTerminated()) return;
  show(*requested);
}

AlertTexts MainWindowConfirmations::alertTexts(Kind kind) const {
  const ConfirmationTexts texts = textsOf(kind);
  return AlertTexts{
      .windowTitle = localization_.string(texts.title),
      .message = localization_.string(texts.title),
      .informative = localization_.string(texts.message),
      .confirm = localization_.string(texts.confirm),
      .decline = localization_.string("action.cancel"),
  };
}

void MainWindowConfirmations::show(Kind kind) {
  shown_ = kind;
  std::weak_ptr<MainWindowConfirmations> weak = weak_from_this();
  alert_ = alerts_->show(alertTexts(kind), [weak, kind](bool confirmed) {
    if (auto self = weak.lock()) self->answered(kind, confirmed);
  });
}

void MainWindowConfirmations::refreshLocalization() {
  if (shown_ && alert_) alert_->setTexts(alertTexts(*shown_));
}

void MainWindowConfirmations::close() {
  shown_.reset();
  if (auto alert = std::move(alert_)) alert->close();
}

void MainWindowConfirmations::answered(Kind kind, bool confirmed) {
  if (shown_ != kind) return;
  // The presenter answers once per alert; the handle is done with.
  shown_.reset();
  alert_.reset();
  if (sink_->applicationHasTerminated()) return;
  const ConfirmationTexts texts = textsOf(kind);
  sink_->send(confirmed ? texts.confirmIntent : texts.cancelIntent);
  awaitingAnswer_ = true;
  std::weak_ptr<MainWindowConfirmations> weak = weak_from_this();
  afterSentIntents_([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->awaitingAnswer_ = false;
    self->reconcile();
  });
}

}  // namespace lw
