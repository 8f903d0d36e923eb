// Process-wide settings made once at start-up, before any other thread runs.
#pragma once

namespace fernwick {

// Raises the soft limit on open files to the hard limit: thousands of
// clients need thousands of descriptors.
void raiseOpenFileLimit();

}  // namespace fernwick
