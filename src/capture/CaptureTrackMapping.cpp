#include "capture/CaptureTrackMapping.h"

namespace lw {

AudioTrack toAudioTrack(CaptureTrack track) {
  switch (track) {
    case CaptureTrack::microphone:
      return AudioTrack::microphone;
    case CaptureTrack::system:
      return AudioTrack::system;
  }
  return AudioTrack::microphone;
}

CaptureTrack toCaptureTrack(AudioTrack track) {
  switch (track) {
    case AudioTrack::microphone:
      return CaptureTrack::microphone;
    case AudioTrack::system:
      return CaptureTrack::system;
  }
  return CaptureTrack::microphone;
}

SpoolTrack toSpoolTrack(CaptureTrack track) {
  switch (track) {
    case CaptureTrack::microphone:
      return SpoolTrack::microphone;
    case CaptureTrack::system:
      return SpoolTrack::system;
  }
  return SpoolTrack::microphone;
}

CaptureTrack toCaptureTrack(SpoolTrack track) {
  switch (track) {
    case SpoolTrack::microphone:
      return CaptureTrack::microphone;
    case SpoolTrack::system:
      return CaptureTrack::system;
  }
  return CaptureTrack::microphone;
}

}  // namespace lw
