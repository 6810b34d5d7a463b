#include "remote.hpp"

#include "calls.hpp"
#include "compiler.hpp"
#include "entry.hpp"
#include "remote_backends.hpp"
#include "remote_link.hpp"
#include "remote_seal.hpp"
#include "shown.hpp"
#include "trust.hpp"

#include "../runtime/blocks.hpp"
#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

#include <cstdarg>

using rt::Ref;

namespace cache {

namespace {

// ccache's own defaults, in milliseconds.
constexpr long kConnectTimeoutMs = 100;
constexpr long kOperationTimeoutMs = 10000;
// The attributes KOLVEX_REMOTE_CACHE may carry: ccache's remote storage
// takes each of them too. Any other stops the build.
constexpr const char* kAttributes[] = {
    "read-only",    "connect-timeout", "operation-timeout",
    "bearer-token", "shards",          "share-hits",
    "keep-alive",   "layout",          "header",
};
constexpr const char* kAttributeList = "read-only, connect-timeout, operation-timeout, "
                                       "bearer-token, shards, share-hits, keep-alive, layout, "
                                       "header";

// Lives for the process: the KOLVEX_REMOTE_CACHE text the state is for, its
// remote (None for none), whether it failed in this build, and whether it gave
// an entry that was refused: then nothing more is taken from it, but what
// this build compiles is still sent (over the refused entry, which heals it).
PyObject* configured = nullptr;
PyObject* parsed = nullptr;
bool down = false;
bool refused = false;

// ccache is cut off too: the compiles that start from now on get no remote.
void stop_ccache() {
    rt::SavedError pending;
    if (cut_ccache_remote() < 0)
        rt::drop_cleanup_error();
    pending.restore();
}

// Says once why the remote is not used; no error stays set.
void give_up(const char* format, ...) {
    down = true;
    stop_ccache();
    va_list args;
    va_start(args, format);
    Ref text = Ref::steal(PyUnicode_FromFormatV(format, args));
    va_end(args);
    if (text)
        PySys_FormatStderr("kolvex: %U\n", text.get());
    PyErr_Clear();
}

// An unset variable reads as the empty string, so unset, empty and blank are one case for the
// callers. Null means a Python error.
Ref setting(const char* name) {
    Ref environ = rt::imported_attr("os", "environ");
    return rt::call_method(
        rt::call_method(environ.get(), "get", {rt::text(name).get(), RT_STR("")}).get(), "strip");
}

bool is(PyObject* text, const char* literal) {
    return PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, literal) == 0;
}

// A whole number of milliseconds as seconds; -1 when value is no such number.
double seconds(PyObject* value) {
    // Accepts 0 up to 3600000, one hour: "250" gives 0.25, while "abc", "-5" and a number too
    // large for a long all give -1. The error is cleared because the caller words its own message.
    Ref number = Ref::steal(PyLong_FromUnicodeObject(value, 10));
    long ms = number ? PyLong_AsLong(number.get()) : -1;
    PyErr_Clear();
    return ms < 0 || ms > 3600L * 1000 ? -1 : static_cast<double>(ms) / 1000.0;
}

// Taking null as a failure lets parse pass freshly made values straight in; the temporary that
// owns such a value lives until the whole condition has been evaluated.
int put(PyObject* dict, const char* name, PyObject* value) {
    return value ? PyDict_SetItemString(dict, name, value) : -1;
}

// urllib.parse.unquote(part) for a part of the URL that is there, else None.
Ref unquoted(const Ref& part) {
    // A null part goes through untouched, so parse can test all parts in one place, and None stays
    // the mark of a URL without that part.
    if (!part || part.get() == Py_None)
        return part;
    return call_in("urllib.parse", "unquote", {part.get()});
}

// Sets `type` with the formatted text (a failed format leaves its own error).
void raise_formatted(PyObject* type, const char* format, va_list args) {
    Ref text = Ref::steal(PyUnicode_FromFormatV(format, args));
    if (text)
        PyErr_SetObject(type, text.get());
}

// The build stops on a setting that could mean something else than meant:
// the backend's own error, as for an unknown key in [tool.kolvex].
void wrong_setting(const char* format, ...) {
    va_list args;
    va_start(args, format);
    raise_formatted(PyExc_Exception, format, args);
    va_end(args);
}

// What an error shows of a value: its repr, or nothing when it may be a
// piece of a secret (the part after a bearer-token or header whose value
// held a "|").
Ref shown_value(PyObject* value, bool hidden) {
    return hidden ? rt::text("a value not shown (it may be part of the secret before it)")
                  : Ref::steal(PyObject_Repr(value));
}

// A name an error may show: one made of letters, digits, "-" and "_", not a
// piece of a URL's credentials or of a token.
bool plain_name(PyObject* name) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(name);
    for (Py_ssize_t i = 0; i < size; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(name, i);
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                  (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
        if (!ok)
            return false;
    }
    return size > 0 && size <= 40;
}

// A bearer token as an Authorization header carries it: visible ASCII only.
bool header_safe(PyObject* token) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(token);
    for (Py_ssize_t i = 0; i < size; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(token, i);
        if (ch <= 0x20 || ch >= 0x7f)
            return false;
    }
    return true;
}

// One `name=value` of the URL's attributes, checked: (name, value as kolvex
// reads it, the text ccache is given). Null with an error set for an unknown
// name or a value it does not take; a secret's value is never shown, nor what
// follows a bearer-token or header (after_token), which may be the rest of
// its value.
Ref attribute(PyObject* part, bool after_token) {
    Ref fields = rt::call_method(part, "partition", {RT_STR("=")});
    Ref name = fields ? rt::call_method(PyTuple_GET_ITEM(fields.get(), 0), "strip") : Ref();
    Ref value = fields ? rt::call_method(PyTuple_GET_ITEM(fields.get(), 2), "strip") : Ref();
    if (!name || !value)
        return {};
    bool known = false;
    for (const char* each : kAttributes)
        known |= is(name.get(), each);
    if (!known) {
        if (after_token || !plain_name(name.get()))
            wrong_setting("KOLVEX_REMOTE_CACHE has an unknown attribute, not shown: it may be "
                          "part of a secret (a \"|\" in a password or token is written %%7C); "
                          "the attributes kolvex knows are %s",
                          kAttributeList);
        else
            wrong_setting("KOLVEX_REMOTE_CACHE has an unknown attribute %R; the attributes kolvex "
                          "knows are %s",
                          name.get(), kAttributeList);
        return {};
    }
    Ref quoted = shown_value(value.get(), after_token);
    if (!quoted)
        return {};
    bool has_value = PyUnicode_GET_LENGTH(value.get()) > 0;
    if (is(name.get(), "read-only") || is(name.get(), "share-hits") ||
        is(name.get(), "keep-alive")) {
        Ref lowered = rt::call_method(value.get(), "lower");
        if (!lowered)
            return {};
        bool yes = is(lowered.get(), "true") || (!has_value && is(name.get(), "read-only"));
        if (!yes && !is(lowered.get(), "false")) {
            wrong_setting(is(name.get(), "read-only")
                              ? "KOLVEX_REMOTE_CACHE: %U takes no value, true or false (in any "
                                "case), not %U"
                              : "KOLVEX_REMOTE_CACHE: %U takes true or false (in any case), not %U",
                          name.get(), quoted.get());
            return {};
        }
        Ref shown = Ref::steal(PyUnicode_FromFormat("%U=%s", name.get(), yes ? "true" : "false"));
        return shown ? Ref::steal(Py_BuildValue("(OOO)", name.get(), yes ? Py_True : Py_False,
                                                shown.get()))
                     : Ref();
    }
    Ref shown = Ref::steal(PyUnicode_FromFormat("%U=%U", name.get(), value.get()));
    if (!shown)
        return {};
    if (is(name.get(), "connect-timeout") || is(name.get(), "operation-timeout")) {
        double limit = seconds(value.get());
        if (limit < 0) {
            wrong_setting("KOLVEX_REMOTE_CACHE: %U must be a whole number of milliseconds "
                          "(at most an hour), not %U",
                          name.get(), quoted.get());
            return {};
        }
        Ref number = Ref::steal(PyFloat_FromDouble(limit));
        return number ? Ref::steal(Py_BuildValue("(OOO)", name.get(), number.get(), shown.get()))
                      : Ref();
    }
    if (is(name.get(), "layout")) {
        bool listed =
            is(value.get(), "bazel") || is(value.get(), "flat") || is(value.get(), "subdirs");
        if (!listed) {
            wrong_setting("KOLVEX_REMOTE_CACHE: layout takes bazel, flat or subdirs, not %U",
                          quoted.get());
            return {};
        }
    } else if (!has_value) {
        // bearer-token, shards, header: a value is all there is to them.
        wrong_setting("KOLVEX_REMOTE_CACHE: %U needs a value", name.get());
        return {};
    }
    if (is(name.get(), "bearer-token")) {
        // As ccache reads it: percent-encoded where it holds "%", "|" or a space.
        Ref token = call_in("urllib.parse", "unquote", {value.get()});
        if (!token)
            return {};
        if (!header_safe(token.get())) {
            wrong_setting("KOLVEX_REMOTE_CACHE: bearer-token holds a character that an HTTP "
                          "header cannot carry (a control character, a space or one beyond "
                          "ASCII); its value is not shown");
            return {};
        }
        return Ref::steal(Py_BuildValue("(OOO)", name.get(), token.get(), shown.get()));
    }
    return Ref::steal(Py_BuildValue("(OOO)", name.get(), value.get(), shown.get()));
}

// The URL of split as ccache reads a password alone: redis://PASSWORD@host
// (it takes ":PASSWORD@" for an empty user name), or the default user's
// name before it when the password holds a ":", which ccache would split
// it at. Null with an error set.
Ref password_only_for_ccache(PyObject* split, PyObject* password) {
    Ref netloc = rt::attr(split, "netloc");
    bool colon = PyUnicode_FindChar(password, ':', 0, PY_SSIZE_T_MAX, 1) >= 0;
    Ref kept = !netloc ? Ref()
               : colon ? Ref::steal(PyUnicode_FromFormat("default%U", netloc.get()))
                       : rt::call_method(netloc.get(), "removeprefix", {RT_STR(":")});
    Ref kwargs = kept ? Ref::steal(Py_BuildValue("{sO}", "netloc", kept.get())) : Ref();
    Ref replaced = kwargs ? call_kw(rt::attr(split, "_replace").get(), {}, kwargs.get()) : Ref();
    return replaced ? call_in("urllib.parse", "urlunsplit", {replaced.get()}) : Ref();
}

// The remote that text names, or None after saying what is wrong with it.
// Nothing of the URL but its scheme is shown until it is known to parse.
Ref parse(PyObject* text) {
    Ref parts = rt::call_method(text, "split", {RT_STR("|")});
    Ref url = parts && PyList_Check(parts.get()) && PyList_GET_SIZE(parts.get()) > 0
                  ? rt::call_method(PyList_GET_ITEM(parts.get(), 0), "strip")
                  : Ref();
    Ref split = call_in("urllib.parse", "urlsplit", {url.get()});
    if (!split) {
        if (!doubt())
            return {};
        give_up("KOLVEX_REMOTE_CACHE is not used: its URL cannot be parsed; building without "
                "the remote cache");
        return Ref::borrow(Py_None);
    }
    // Read in turn, each only once the one before was read: a failed read's
    // error stays the one raised.
    Ref scheme, host, port, path, user, password, query;
    bool read =
        (scheme = rt::call_method(rt::attr(split.get(), "scheme").get(), "lower")) &&
        (host = rt::attr(split.get(), "hostname")) &&
        // ValueError for a port that is no number
        (port = rt::attr(split.get(), "port")) &&
        (path = rt::call_method(rt::attr(split.get(), "path").get(), "rstrip", {RT_STR("/")})) &&
        (user = unquoted(rt::attr(split.get(), "username"))) &&
        (password = unquoted(rt::attr(split.get(), "password"))) &&
        (query = rt::attr(split.get(), "query"));
    // redis://:PASSWORD@host is a password alone (AUTH PASSWORD), as Redis'
    // URI scheme and redis-py read it: an empty user name is no user.
    if (user && PyUnicode_Check(user.get()) && PyUnicode_GET_LENGTH(user.get()) == 0)
        user = Ref::borrow(Py_None);
    if (!read) {
        if (!doubt())
            return {};
        give_up("KOLVEX_REMOTE_CACHE is not used: its URL has a port that is no number; "
                "building without the remote cache");
        return Ref::borrow(Py_None);
    }
    bool http = is(scheme.get(), "http") || is(scheme.get(), "https");
    bool redis = is(scheme.get(), "redis") || is(scheme.get(), "rediss");
    bool unix_socket = is(scheme.get(), "redis+unix");
    if (!http && !redis && !unix_socket) {
        give_up("KOLVEX_REMOTE_CACHE is not used: its scheme %R is not redis, rediss, "
                "redis+unix, http or https; building without the remote cache",
                scheme.get());
        return Ref::borrow(Py_None);
    }
    if ((http || redis) && host.get() == Py_None) {
        if (!http)
            host = rt::text("localhost");
        else {
            give_up("KOLVEX_REMOTE_CACHE is not used: its URL names no host; building without "
                    "the remote cache");
            return Ref::borrow(Py_None);
        }
    }
    // The database: redis://host/N, redis+unix:/path?db=N.
    Ref db_text = redis         ? rt::call_method(path.get(), "lstrip", {RT_STR("/")})
                  : unix_socket ? rt::call_method(query.get(), "removeprefix", {RT_STR("db=")})
                                : rt::text("");
    if (!db_text)
        return {};
    long db = 0;
    if (PyUnicode_GET_LENGTH(db_text.get()) > 0) {
        Ref number = Ref::steal(PyLong_FromUnicodeObject(db_text.get(), 10));
        db = number ? PyLong_AsLong(number.get()) : -1;
        PyErr_Clear();
        if (db < 0) {
            give_up("KOLVEX_REMOTE_CACHE is not used: the Redis database %R is no number; "
                    "building without the remote cache",
                    db_text.get());
            return Ref::borrow(Py_None);
        }
    }
    Ref display;
    if (unix_socket) {
        display = Ref::steal(PyUnicode_FromFormat("redis+unix:%U", path.get()));
    } else {
        bool v6 = PyUnicode_FindChar(host.get(), ':', 0, PY_SSIZE_T_MAX, 1) >= 0;
        Ref shown_port = port.get() == Py_None
                             ? rt::text("")
                             : Ref::steal(PyUnicode_FromFormat(":%S", port.get()));
        display = shown_port
                      ? Ref::steal(PyUnicode_FromFormat(v6 ? "%U://[%U]%U%U" : "%U://%U%U%U",
                                                        scheme.get(), host.get(), shown_port.get(),
                                                        redis ? RT_STR("") : path.get()))
                      : Ref();
        if (display && redis && db > 0)
            display = Ref::steal(PyUnicode_FromFormat("%U/%ld", display.get(), db));
    }
    if (!display)
        return {};
    if (redis && port.get() == Py_None)
        port = Ref::steal(PyLong_FromLong(6379));

    Ref remote = Ref::steal(PyDict_New());
    Ref for_ccache = Ref::steal(PyList_New(0));
    Ref ccache_base = redis && user.get() == Py_None && password.get() != Py_None
                          ? password_only_for_ccache(split.get(), password.get())
                          : url;
    if (!remote || !for_ccache || !ccache_base ||
        PyList_Append(for_ccache.get(), ccache_base.get()) < 0)
        return {};
    bool read_only = false;
    double connect = kConnectTimeoutMs / 1000.0;
    double operation = kOperationTimeoutMs / 1000.0;
    Ref token = Ref::borrow(Py_None);
    bool after_token = false;
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(parts.get()); ++i) {
        Ref given = attribute(PyList_GET_ITEM(parts.get(), i), after_token);
        if (!given)
            return {};
        PyObject* name = PyTuple_GET_ITEM(given.get(), 0);
        after_token = is(name, "bearer-token") || is(name, "header");
        PyObject* value = PyTuple_GET_ITEM(given.get(), 1);
        if (is(name, "read-only"))
            read_only = PyObject_IsTrue(value) == 1;
        else if (is(name, "connect-timeout"))
            connect = PyFloat_AsDouble(value);
        else if (is(name, "operation-timeout"))
            operation = PyFloat_AsDouble(value);
        else if (is(name, "bearer-token"))
            token = Ref::borrow(value);
        // ccache takes it in the one spelling it reads; read-only is added below.
        if (!is(name, "read-only") &&
            append(for_ccache.get(), PyTuple_GET_ITEM(given.get(), 2)) < 0)
            return {};
    }
    if (read_only && append(for_ccache.get(), rt::text("read-only=true").get()) < 0)
        return {};
    Ref ccache_url = rt::call_method(RT_STR("|"), "join", {for_ccache.get()});
    if (put(remote.get(), "scheme", scheme.get()) < 0 ||
        put(remote.get(), "display", display.get()) < 0 ||
        put(remote.get(), "host", host.get()) < 0 || put(remote.get(), "port", port.get()) < 0 ||
        put(remote.get(), "path", path.get()) < 0 ||
        put(remote.get(), "db", Ref::steal(PyLong_FromLong(db)).get()) < 0 ||
        put(remote.get(), "user", user.get()) < 0 ||
        put(remote.get(), "password", password.get()) < 0 ||
        put(remote.get(), "token", token.get()) < 0 ||
        put(remote.get(), "read_only", read_only ? Py_True : Py_False) < 0 ||
        put(remote.get(), "connect", Ref::steal(PyFloat_FromDouble(connect)).get()) < 0 ||
        put(remote.get(), "operation", Ref::steal(PyFloat_FromDouble(operation)).get()) < 0 ||
        put(remote.get(), "ccache", ccache_url.get()) < 0)
        return {};
    return remote;
}

// The remote in use (borrowed), or None: none set, or one that failed in this
// build. Null with an error set.
PyObject* current() {
    Ref text = setting("KOLVEX_REMOTE_CACHE");
    if (!text)
        return nullptr;
    if (configured == nullptr || PyUnicode_Compare(text.get(), configured) != 0) {
        Py_CLEAR(parsed);
        Py_XSETREF(configured, text.release());
        down = false;
        refused = false;
        reset_budget();
        Ref remote =
            PyUnicode_GET_LENGTH(configured) == 0 ? Ref::borrow(Py_None) : parse(configured);
        if (!remote) {
            Py_CLEAR(configured);
            return nullptr;
        }
        parsed = remote.release();
    }
    return down ? Py_None : parsed;
}

bool word_char(Py_UCS4 ch) {
    return ch == '_' || Py_UNICODE_ISALNUM(ch);
}

// text with every whole occurrence of secret made "***": one that a word
// character of the text goes on from (a password "pw" in "pwned") is another
// word, left alone. Null with an error set.
Ref without(PyObject* text, PyObject* secret) {
    Py_ssize_t size = PyUnicode_GET_LENGTH(secret);
    Ref pattern = call_in("re", "escape", {secret});
    if (!pattern)
        return {};
    if (word_char(PyUnicode_READ_CHAR(secret, 0)))
        pattern = Ref::steal(PyUnicode_FromFormat("(?<!\\w)%U", pattern.get()));
    if (pattern && word_char(PyUnicode_READ_CHAR(secret, size - 1)))
        pattern = Ref::steal(PyUnicode_FromFormat("%U(?!\\w)", pattern.get()));
    return pattern ? call_in("re", "sub", {pattern.get(), RT_STR("***"), text}) : Ref();
}

// text with every credential of remote made "***".
Ref redacted(PyObject* text, PyObject* remote) {
    Ref shown = Ref::borrow(text);
    for (const char* name : {"password", "token", "user"}) {
        PyObject* secret = remote_field(remote, name);
        if (shown && PyUnicode_Check(secret) && PyUnicode_GET_LENGTH(secret) > 0)
            shown = without(shown.get(), secret);
    }
    return shown;
}

// The raised exception, taken off the raised state.
Ref take_error() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    // Older interpreters hand out three owned references. Normalizing turns value into a real
    // exception object, which is kept while the other two are released.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

// The failure that is set, said once with the server's name; 0 when the build
// may go on, -1 when the error is not an ordinary exception.
int failed(PyObject* remote) {
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        return -1;
    Ref error = take_error();
    // "Type: text", or the text alone for a failure of kolvex's own telling.
    Ref text = rt::str(error.get());
    Ref cause =
        text && Py_IS_TYPE(error.get(), reinterpret_cast<PyTypeObject*>(PyExc_OSError)) ? text
        : text && PyUnicode_GET_LENGTH(text.get()) > 0
            ? Ref::steal(PyUnicode_FromFormat("%s: %U", Py_TYPE(error.get())->tp_name, text.get()))
            : rt::text(Py_TYPE(error.get())->tp_name);
    // The server's own words in it are printed, made harmless, never as sent.
    Ref shown = cause ? redacted(cause.get(), remote) : Ref();
    shown = shown ? printable(shown.get()) : Ref();
    if (!shown) {
        PyErr_Clear();
        shown = rt::text("it failed");
    }
    give_up("remote cache %U is not used: %U; building without it", remote_field(remote, "display"),
            shown.get());
    return 0;
}

// parse lets four schemes through, so whatever is not http or https is redis or redis+unix.
bool uses_redis(PyObject* remote) {
    return !is(remote_field(remote, "scheme"), "http") &&
           !is(remote_field(remote, "scheme"), "https");
}

} // namespace

// The reference is borrowed from the dict and good only while the remote is alive, which is why
// callers hold the remote. The names used must be among those parse stores, or the result is null.
PyObject* remote_field(PyObject* remote, const char* name) {
    return PyDict_GetItemString(remote, name);
}

void remote_failure(const char* format, ...) {
    va_list args;
    va_start(args, format);
    raise_formatted(PyExc_OSError, format, args);
    va_end(args);
}

int check_remote_setting() {
    return current() == nullptr ? -1 : 0;
}

int fetch_remote(const Job& job) {
    PyObject* remote = current();
    if (remote == nullptr)
        return doubt() ? 0 : -1;
    if (remote == Py_None || refused)
        return 0;
    Ref held = Ref::borrow(remote);
    // An entry no larger than the local cache may hold, and its seal.
    Py_ssize_t bound = job.settings.max_bytes > PY_SSIZE_T_MAX / 2
                           ? PY_SSIZE_T_MAX / 2
                           : static_cast<Py_ssize_t>(job.settings.max_bytes) + 256;
    Ref value;
    int status = uses_redis(remote) ? redis_get(remote, job.key.get(), bound, value)
                                    : http_get(remote, job.key.get(), bound, value);
    if (status < 0)
        return failed(remote);
    if (status == 0)
        return 0;
    Ref entry;
    const char* problem = nullptr;
    status = unseal(job.key.get(), value.get(), entry, problem);
    if (status < 0)
        return doubt() ? 0 : -1;
    if (status > 0) {
        // Sealed as it should be, but it must be an entry too: one that is
        // not would be a silent miss on every build.
        Ref outputs, report, inputs, output;
        status = parse_entry(entry.get(), job.key.get(), outputs, report, inputs, output);
        if (status < 0)
            return doubt() ? 0 : -1;
        problem = "is sealed but holds no valid entry";
    }
    if (status == 0) {
        // Never kept: whoever could write the server may have put it there,
        // and may have put more, so nothing more is taken from it in this
        // build. What the build compiles is still sent, and replaces it.
        refused = true;
        stop_ccache();
        PySys_FormatStderr("kolvex: remote cache %U: the entry for %U %s; compiling instead, "
                           "and taking nothing more from the remote cache in this build%s\n",
                           remote_field(remote, "display"), job.key.get(), problem,
                           remote_field(remote, "read_only") == Py_True
                               ? ""
                               : " (what it compiles is stored there, in place of that entry)");
        PyErr_Clear();
        return 0;
    }
    return write_entry(job.dir, PyBytes_AS_STRING(job.leaf.get()), entry.get()) ? 1 : 0;
}

// Returns 0 whether or not the entry was sent, since a compile that succeeded should not fail for
// the sake of sharing it; -1 is left for errors that must stop the build.
int publish_remote(const Job& job, PyObject* entry) {
    PyObject* remote = current();
    if (remote == nullptr)
        return doubt() ? 0 : -1;
    if (remote == Py_None || remote_field(remote, "read_only") == Py_True)
        return 0;
    Ref held = Ref::borrow(remote);
    // The seal is made over the key as well as the entry, matching what fetch_remote hands to
    // unseal.
    Ref value = seal(job.key.get(), entry);
    if (!value)
        return doubt() ? 0 : -1;
    int status = uses_redis(remote) ? redis_put(remote, job.key.get(), value.get())
                                    : http_put(remote, job.key.get(), value.get());
    return status < 0 ? failed(remote) : 0;
}

Ref ccache_remote_storage() {
    PyObject* remote = current();
    if (remote == nullptr)
        return {};
    if (remote == Py_None || refused)
        return Ref::borrow(Py_None);
    Ref key = signing_key();
    if (!key)
        return {};
    if (key.get() != Py_None)
        return Ref::borrow(Py_None);
    return Ref::borrow(remote_field(remote, "ccache"));
}

} // namespace cache
