/*
 * Pins the spellings of the capture tracks and of the sample format's JSON, and the mapping of
 * capture tracks to audio and spool tracks and back. Parsing is checked with refused input as well
 * as accepted input, so a looser parser fails here too.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture/AudioSampleFormat.h"
#include "capture/CaptureTrack.h"
#include "capture/CaptureTrackMapping.h"

namespace lw {
namespace {

TEST(CaptureModelTest, TracksSpellAndMapCaseForCase) {
  // These three arrays run parallel to kAllCaptureTracks, so their order matters; the size
  // assertion keeps the loop within their two entries.
  const char* spellings[] = {"microphone", "system"};
  const AudioTrack audio[] = {AudioTrack::microphone, AudioTrack::system};
  const SpoolTrack spool[] = {SpoolTrack::microphone, SpoolTrack::system};
  ASSERT_EQ(kAllCaptureTracks.size(), 2u);
  for (std::size_t i = 0; i < kAllCaptureTracks.size(); ++i) {
    CaptureTrack track = kAllCaptureTracks[i];
    EXPECT_EQ(toString(track), spellings[i]);
    EXPECT_EQ(parseCaptureTrack(spellings[i]), track);
    EXPECT_EQ(toAudioTrack(track), audio[i]);
    EXPECT_EQ(toCaptureTrack(audio[i]), track);
    EXPECT_EQ(toSpoolTrack(track), spool[i]);
    EXPECT_EQ(toCaptureTrack(spool[i]), track);
    EXPECT_EQ(toString(toSpoolTrack(track)), toString(track)) << "the spool stores the same spelling";
  }
  // Parsing is exact: case, a shortened name or a trailing space each give nullopt, not an
  // exception.
  for (const char* text : {"", "Microphone", "mic", "system "}) EXPECT_EQ(parseCaptureTrack(text), std::nullopt);
}

TEST(CaptureModelTest, FormatCoding) {
  EXPECT_EQ(json::canonical(audioPacketLayoutToJson(AudioPacketLayout::packedInterleaved)), R"({"packedInterleaved":{}})");
  EXPECT_EQ(json::canonical(audioPacketLayoutToJson(AudioPacketLayout::planarUnsupported)), R"({"planarUnsupported":{}})");
  EXPECT_EQ(json::canonical(pcmScalarTypeToJson(PCMScalarType::float32)), "4");
  EXPECT_EQ(pcmScalarTypeFromJson(json::parseStrict("4"), "scalarType"), PCMScalarType::float32);
  // Only the integer form is read: 4.0 is refused though equal in value, and so is the string "4".
  for (const char* refused : {"8", "4.0", "\"4\""}) {
    EXPECT_THROW(pcmScalarTypeFromJson(json::parseStrict(refused), "scalarType"), json::JsonError) << refused;
  }

  struct Case {
    const char* text;
    std::optional<AudioPacketLayout> layout;  // nothing: refused
    bool keyCount = false;                    // refused for the number of case keys
  };
  // Only known case names count as keys. An extra "other" leaves one and is accepted; both names
  // make two, while {} and the capitalised "PackedInterleaved" make none.
  for (const Case& c : {
           Case{R"({"packedInterleaved":{}})", AudioPacketLayout::packedInterleaved},
           Case{R"({"planarUnsupported":{}})", AudioPacketLayout::planarUnsupported},
           Case{R"({"planarUnsupported":{},"other":1})", AudioPacketLayout::planarUnsupported},
           Case{R"({"packedInterleaved":{},"planarUnsupported":{}})", std::nullopt, true},
           Case{R"({})", std::nullopt, true},
           Case{R"({"PackedInterleaved":{}})", std::nullopt, true},
           Case{R"({"packedInterleaved":1})", std::nullopt},
           Case{R"("packedInterleaved")", std::nullopt},
       }) {
    json::Value value = json::parseStrict(c.text);
    if (c.layout) {
      EXPECT_EQ(audioPacketLayoutFromJson(value, "layout"), *c.layout) << c.text;
      continue;
    }
    try {
      audioPacketLayoutFromJson(value, "layout");
      // Without this a refused case that parses would pass unnoticed; it is non-fatal, so the
      // remaining cases still run.
      ADD_FAILURE() << c.text << " was accepted";
    } catch (const json::JsonError& error) {
      EXPECT_EQ(error.reason(), json::JsonError::Reason::wrongType) << c.text;
      // Every refusal has the reason wrongType, so the message is what tells a wrong key count
      // from a wrong value type.
      if (c.keyCount) {
        EXPECT_EQ(std::string(error.what()), "Invalid number of keys found, expected one.") << c.text;
      }
    }
  }
}

}  // namespace
}  // namespace lw
