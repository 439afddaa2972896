#include "ui/MenuCardsModel.h"

#include <gtest/gtest.h>

namespace lw {
namespace {

using Color = MenuRowLook::Color;

const DesktopSettingsPages kEveryPage{true, true};

std::vector<UserIntent> intentsOf(const std::vector<MenuActionRowModel>& rows) {
  std::vector<UserIntent> out;
  for (const auto& row : rows) out.push_back(row.intent);
  return out;
}

TEST(MenuCardsModelTest, TheColumnShowsTheCardsTheStateAsksFor) {
  struct Case {
    const char* name;
    ConnectionState connection;
    OnboardingState onboarding;
    SessionState session;
    std::optional<AssociatedCaptureNotice> notice;
    bool connectionCard;
    bool connectionDetail;
    bool statusCard;
    bool setup;
  };
  const Case cases[] = {
      {"paired and idle", ConnectionState::paired, OnboardingState::ready, session::Idle{}, std::nullopt, false, false,
       false, false},
      {"unpaired during setup", ConnectionState::unpaired, OnboardingState::microphoneSetup, session::Idle{},
       std::nullopt, true, false, false, true},
      {"unpaired while checking", ConnectionState::unpaired, OnboardingState::checking, session::Idle{}, std::nullopt,
       true, false, false, true},
      {"unpaired and ready", ConnectionState::unpaired, OnboardingState::ready, session::Idle{}, std::nullopt, true,
       true, false, false},
      {"unpaired at notifications", ConnectionState::unpaired, OnboardingState::notificationSetup, session::Idle{},
       std::nullopt, true, true, false, false},
      {"recording with an unknown claim", ConnectionState::paired, OnboardingState::ready,
       session::Recording{RecordingCandidate{"system-mix"}}, AssociatedCaptureNotice::claimOutcomeUnknown, false,
       false, true, false},
      {"recording alone", ConnectionState::paired, OnboardingState::ready,
       session::Recording{RecordingCandidate{"system-mix"}}, std::nullopt, false, false, false, false},
      {"stopping with a failed context", ConnectionState::paired, OnboardingState::ready,
       session::Stopping{RecordingCandidate{"system-mix"}}, AssociatedCaptureNotice::contextFailed, false, false, true,
       false},
      {"action required", ConnectionState::paired, OnboardingState::ready,
       session::ActionRequired{ActionRequiredReason{}}, std::nullopt, false, false, true, false},
      {"uploaded", ConnectionState::paired, OnboardingState::ready, session::Uploaded{}, std::nullopt, false, false,
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppState state;
    state.connection = c.connection;
    state.onboarding = c.onboarding;
    state.session = c.session;
    state.associatedCaptureNotice = c.notice;
    CompanionMenuModel model = companionMenuModel(state, kEveryPage);
    ASSERT_EQ(model.connection.has_value(), c.connectionCard);
    if (model.connection) {
      EXPECT_EQ(model.connection->showsDetail, c.connectionDetail);
      EXPECT_EQ(model.connection->showsSettingsButton, c.connectionDetail);
      EXPECT_FALSE(model.connection->titleKey.empty());
    }
    EXPECT_EQ(model.status.has_value(), c.statusCard);
    EXPECT_EQ(model.showsSetup, c.setup);
    EXPECT_EQ(model.recorder, recorderCardModel(DashboardRecordingPresentation::fromState(state)));
    if (model.status) {
      const AppPresentation presentation = AppPresentation::fromState(state);
      EXPECT_EQ(model.status->titleKey, presentation.titleKey);
      EXPECT_EQ(model.status->detailKey, presentation.detailKey);
      for (const auto& row : model.status->rows) {
        EXPECT_TRUE(includesMenuAction(MenuActionPresentation{row.intent, row.titleKey, row.hintKey}, state));
      }
    }
  }
}

TEST(MenuCardsModelTest, TheConnectionCardIsTitledByTheConnectionDimension) {
  AppState state;
  state.connection = ConnectionState::revoked;
  const AppPresentation presentation = AppPresentation::fromState(state);
  std::string expected = "connection.unpaired";
  for (const auto& dimension : presentation.dimensions) {
    if (dimension.id == "connection") expected = dimension.valueKey;
  }
  ASSERT_TRUE(companionMenuModel(state, kEveryPage).connection.has_value());
  EXPECT_EQ(companionMenuModel(state, kEveryPage).connection->titleKey, expected);
  EXPECT_NE(expected, "connection.unpaired");
}

TEST(MenuCardsModelTest, AConnectionWaitingForTheKeyringSaysSoWithoutASettingsButton) {
  AppState state;
  state.bootstrapOperation = *Uuid::parse("00000000-0000-4000-8000-000000000070");
  state.connectionRestoreAwaitsKeychain = true;
  const std::optional<ConnectionCardModel> card = companionMenuModel(state, kEveryPage).connection;
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->titleKey, "connection.awaitingKeychain");
  EXPECT_EQ(card->detailKey, "detail.awaitingKeychain");
  EXPECT_TRUE(card->showsDetail);
  EXPECT_FALSE(card->showsSettingsButton);

  // Answered that there is no credential: not connected, and the settings to connect.
  state.bootstrapOperation.reset();
  state.connectionRestoreAwaitsKeychain = false;
  const std::optional<ConnectionCardModel> unpaired = companionMenuModel(state, kEveryPage).connection;
  ASSERT_TRUE(unpaired.has_value());
  EXPECT_EQ(unpaired->titleKey, "connection.unpaired");
  EXPECT_EQ(unpaired->detailKey, "dashboard.connectionDetail");
  EXPECT_TRUE(unpaired->showsSettingsButton);
}

TEST(MenuCardsModelTest, TheStatusCardLeavesOutSettingsActionsAndTheRecordButtonsOwn) {
  DashboardRecordingPresentation recorder;
  recorder.action = MenuActionPresentation{intent::StopRecording{}, "action.stopAndSave", "hint.stopAndSave"};
  for (const UserIntent& excluded : excludedMenuActionIntents()) {
    EXPECT_FALSE(includesMenuAction({excluded, "t", "h"}, recorder));
    EXPECT_FALSE(includesMenuAction({excluded, "t", "h"}, DashboardRecordingPresentation{}));
  }
  EXPECT_EQ(excludedMenuActionIntents(),
            (std::vector<UserIntent>{intent::BeginPairing{}, intent::Disconnect{}, intent::DownloadUpdate{},
                                     intent::DeferUpdate{}, intent::InstallUpdate{}}));
  EXPECT_FALSE(includesMenuAction({intent::StopRecording{}, "t", "h"}, recorder));
  EXPECT_TRUE(includesMenuAction({intent::StopRecording{}, "t", "h"}, DashboardRecordingPresentation{}));
  EXPECT_TRUE(includesMenuAction({intent::RetryUpload{}, "t", "h"}, recorder));
  // Payloads count: another recording's retry is another intent.
  recorder.action = MenuActionPresentation{intent::RetryBackgroundUpload{"a"}, "t", "h"};
  EXPECT_FALSE(includesMenuAction({intent::RetryBackgroundUpload{"a"}, "t", "h"}, recorder));
  EXPECT_TRUE(includesMenuAction({intent::RetryBackgroundUpload{"b"}, "t", "h"}, recorder));
}

TEST(MenuCardsModelTest, ThePermissionCardOffersItsActionOnlyWithBothKeys) {
  struct Case {
    const char* name;
    std::optional<UserIntent> action;
    std::optional<std::string> title;
    std::optional<std::string> hint;
    std::vector<UserIntent> rows;
  };
  const UserIntent request = intent::RequestPermissions{};
  const UserIntent ok = intent::DismissPermissionExplanation{};
  const Case cases[] = {
      {"complete", request, "action.requestPermissions", "hint.requestPermissions", {request, ok}},
      {"no hint", request, "action.requestPermissions", std::nullopt, {ok}},
      {"no title", request, std::nullopt, "hint.requestPermissions", {ok}},
      {"no action", std::nullopt, "action.requestPermissions", "hint.requestPermissions", {ok}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionCardModel card = permissionCardModel(c.action, c.title, c.hint, true);
    EXPECT_TRUE(card.showsRequestProgress);
    EXPECT_EQ(intentsOf(card.rows), c.rows);
    EXPECT_EQ(card.rows.back().titleKey, "action.ok");
    EXPECT_EQ(card.rows.back().hintKey, "hint.ok");
  }
}

TEST(MenuCardsModelTest, NoPermissionCardDuringSetupEvenWhenThePresentationAsksForOne) {
  AppState state;
  state.permissionExplanation = PermissionExplanationState::visible;
  state.onboarding = OnboardingState::ready;
  const AppPresentation presentation = AppPresentation::fromState(state);
  ASSERT_TRUE(presentation.showsPermissionExplanation);
  ASSERT_TRUE(companionMenuModel(state, kEveryPage).permission.has_value());
  EXPECT_EQ(companionMenuModel(state, kEveryPage).permission->rows.back().intent, UserIntent(intent::DismissPermissionExplanation{}));
  state.onboarding = OnboardingState::microphoneSetup;
  EXPECT_FALSE(companionMenuModel(state, kEveryPage).permission.has_value());
}

TEST(MenuCardsModelTest, ThePermissionCardOpensNoSoundPageTheDesktopLacks) {
  AppState state;
  state.permissionExplanation = PermissionExplanationState::visible;
  state.onboarding = OnboardingState::ready;
  state.microphonePermission = PermissionStatus::denied;
  EXPECT_EQ(companionMenuModel(state, kEveryPage).permission->rows.size(), 2u);
  EXPECT_EQ(intentsOf(companionMenuModel(state, {}).permission->rows),
            std::vector<UserIntent>{intent::DismissPermissionExplanation{}});
  // The first question needs no page.
  state.microphonePermission = PermissionStatus::notDetermined;
  EXPECT_EQ(intentsOf(companionMenuModel(state, {}).permission->rows),
            (std::vector<UserIntent>{intent::RequestPermissions{}, intent::DismissPermissionExplanation{}}));
}

TEST(MenuCardsModelTest, AMeetingChoiceSendsItsOwnIndexNotItsPosition) {
  std::vector<AssociatedMeetingChoicePresentation> choices = {{3, "Weekly <b>sync</b>", "recommended"},
                                                              {7, "1:1", "alternative"}};
  std::vector<MenuActionRowModel> rows = meetingPickerRows(choices);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].titleKey, "Weekly <b>sync</b>");
  EXPECT_EQ(rows[1].intent, UserIntent(intent::SelectAssociatedMeeting{7}));
  EXPECT_EQ(rows[1].hintKey, "associated.picker.meetingHint");
  EXPECT_TRUE(meetingPickerRows({}).empty());
}

TEST(MenuCardsModelTest, ActionRowsTakeTheAccentWhileActiveAndRedWhenDestructive) {
  struct Case {
    bool destructive, hovered, focused, pressed;
    MenuRowLook look;
  };
  const Case cases[] = {
      {false, false, false, false, {Color::primary, Color::clear, 0}},
      {false, true, false, false, {Color::accent, Color::accent, 0.12}},
      {false, false, true, false, {Color::accent, Color::accent, 0.12}},
      {false, false, false, true, {Color::accent, Color::accent, 0.2}},
      {true, false, false, false, {Color::red, Color::clear, 0}},
      {true, true, false, false, {Color::red, Color::red, 0.12}},
      {true, true, false, true, {Color::red, Color::red, 0.2}},
  };
  for (const Case& c : cases) EXPECT_EQ(menuRowLook(c.destructive, c.hovered, c.focused, c.pressed), c.look);
}

}  // namespace
}  // namespace lw
