#pragma once

// A capture gap as the spool's manifest stores it.

#include "capture/CaptureModel.h"
#include "spool/SpoolManifest.h"

namespace lw {

SpoolGap toSpoolGap(const CaptureGap& gap);

}  // namespace lw
