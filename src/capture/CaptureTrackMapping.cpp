/*
 * Translates capture tracks to and from the state machine's and the spool's enumerations, with one
 * switch for each direction. The switches match enumerators by name, so the numeric values in the
 * three enumerations need not agree.
 */
#include "capture/CaptureTrackMapping.h"

#include "core/Check.h"

namespace lw {

AudioTrack toAudioTrack(CaptureTrack track) {
  switch (track) {
    case CaptureTrack::microphone:
      return AudioTrack::microphone;
    case CaptureTrack::system:
      return AudioTrack::system;
  }
  // Reached only by a value outside the listed enumerators. Without a default label, compiler
  // warnings can still point out a track added later.
  LW_UNREACHABLE("every track is listed above");
}

CaptureTrack toCaptureTrack(AudioTrack track) {
  switch (track) {
    case AudioTrack::microphone:
      return CaptureTrack::microphone;
    case AudioTrack::system:
      return CaptureTrack::system;
  }
  LW_UNREACHABLE("every track is listed above");
}

SpoolTrack toSpoolTrack(CaptureTrack track) {
  switch (track) {
    case CaptureTrack::microphone:
      return SpoolTrack::microphone;
    case CaptureTrack::system:
      return SpoolTrack::system;
  }
  LW_UNREACHABLE("every track is listed above");
}

CaptureTrack toCaptureTrack(SpoolTrack track) {
  switch (track) {
    case SpoolTrack::microphone:
      return CaptureTrack::microphone;
    case SpoolTrack::system:
      return CaptureTrack::system;
  }
  LW_UNREACHABLE("every track is listed above");
}

}  // namespace lw
