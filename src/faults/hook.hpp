// The test builds' `_native_faults` module (KOLVEX_FAULTS).
#pragma once

namespace faults {

// Puts _native_faults in sys.modules and arms the countdown from the
// environment; -1 with an error set.
int install();

} // namespace faults
