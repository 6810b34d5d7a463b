/*
 * Turns the cache's environment variables into a Settings. The off switch is read first and ends
 * the work at once; the size limit and the directory follow. An unset variable and a blank one
 * look the same, as both arrive as an empty string.
 */
#include "settings.hpp"

#include "calls.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

using rt::Ref;

namespace cache {

namespace {

// os.environ.get(name, "").strip()
Ref setting(PyObject* name) {
    Ref environ = rt::imported_attr("os", "environ");
    return rt::call_method(rt::call_method(environ.get(), "get", {name, RT_STR("")}).get(),
                           "strip");
}

} // namespace

int read_settings(Settings& settings) {
    Ref lowered = rt::call_method(setting(RT_STR("KOLVEX_CACHE")).get(), "lower");
    if (!lowered)
        return -1;
    for (const char* off : {"0", "off", "false", "no"}) {
        if (PyUnicode_CompareWithASCIIString(lowered.get(), off) == 0) {
            // dir is still null on this path, so callers must look at enabled before using it.
            // Case and outer blanks do not matter: " OFF " matches.
            settings.enabled = false;
            return 0;
        }
    }

    Ref limit = setting(RT_STR("KOLVEX_CACHE_MAX_MB"));
    if (!limit)
        return -1;
    if (PyUnicode_GET_LENGTH(limit.get()) > 0) {
        Ref number = Ref::steal(PyLong_FromUnicodeObject(limit.get(), 10));
        long long megabytes = number ? PyLong_AsLongLong(number.get()) : -1;
        // Text that is no number, a negative one and one that overflows all land here. The upper
        // limit keeps the product below in range: 2^40 megabytes are 2^60 bytes.
        if (megabytes < 0 || megabytes > (1LL << 40)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ValueError,
                         "KOLVEX_CACHE_MAX_MB must be a whole number of megabytes, not %R",
                         limit.get());
            return -1;
        }
        settings.max_bytes = megabytes * 1024 * 1024;
    }

    // KOLVEX_CACHE_DIR, else $XDG_CACHE_HOME/kolvex (absolute only), else ~/.cache/kolvex.
    Ref dir = setting(RT_STR("KOLVEX_CACHE_DIR"));
    if (!dir)
        return -1;
    if (PyUnicode_GET_LENGTH(dir.get()) == 0) {
        Ref xdg = setting(RT_STR("XDG_CACHE_HOME"));
        int is_absolute = truth(call_in("os.path", "isabs", {xdg.get()}));
        if (is_absolute < 0)
            return -1;
        // An empty or relative XDG_CACHE_HOME is not absolute, so both fall back to ~/.cache.
        Ref base = is_absolute ? xdg : call_in("os.path", "expanduser", {RT_STR("~/.cache")});
        dir = call_in("os.path", "join", {base.get(), RT_STR("kolvex")});
    } else {
        dir = call_in("os.path", "expanduser", {dir.get()});
    }
    // A relative directory is fixed against the current directory now, so a later chdir does not
    // move the cache.
    settings.dir = call_in("os.path", "abspath", {dir.get()});
    return settings.dir ? 0 : -1;
}

} // namespace cache
