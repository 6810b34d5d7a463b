// The test builds' `_kolvex_faults` module (KOLVEX_FAULTS).
#pragma once

namespace faults {

// Puts _kolvex_faults in sys.modules and arms the countdown from the
// environment; -1 with an error set.
int install();

} // namespace faults
