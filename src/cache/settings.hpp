// What the environment says about the cache: on or off, where, how big.
#pragma once

#include "../runtime/ref.hpp"

namespace cache {

constexpr long long kDefaultMaxMegabytes = 1024;

struct Settings {
    bool enabled = true;
    rt::Ref dir;
    long long max_bytes = kDefaultMaxMegabytes * 1024 * 1024;
};

// KOLVEX_CACHE, KOLVEX_CACHE_MAX_MB and KOLVEX_CACHE_DIR (else
// $XDG_CACHE_HOME/kolvex, else ~/.cache/kolvex); -1 with an error set.
int read_settings(Settings& settings);

} // namespace cache
