#pragma once

// The allocator's policy for a process that runs all day and records meeting after meeting.

namespace lw {

// Large blocks (a capture ring, a part, an encoder's buffers) are mapped for themselves and go
// back to the system when freed. glibc otherwise raises its mapping threshold to the size of
// the largest block freed so far, after which such blocks come from the heaps and what a
// finished recording used stays resident. Called once, first thing in main().
void returnLargeBlocksToTheSystem();

}  // namespace lw
