/*
 * Seals a cache entry for the remote server by putting a one-line header before it, and checks and
 * strips that header when the value comes back. The header holds a SHA-256 digest and either an
 * HMAC signature or "-". Sealing and unsealing compute both through the same helper, so they hash
 * identical bytes. The signing key is read from the environment on every call, and the one state
 * kept between calls is whether the blank-key notice was printed.
 */
#include "remote_seal.hpp"

#include "calls.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"
#include "../runtime/names.hpp"

#include <cstring>

using rt::Ref;

namespace cache {

namespace {

constexpr char kMagic[] = "kolvex-remote 1 ";
// Without the terminating NUL this is 16, which makes the longest header 16 + 64 + 1 + 64 + 1 =
// 146 bytes.
constexpr Py_ssize_t kMagicLength = sizeof(kMagic) - 1;
// magic, 64 hex digits, a space, 64 hex digits or "-", the newline
constexpr Py_ssize_t kLongestHeader = kMagicLength + 64 + 1 + 64 + 1;

// hasher.update(key.encode()); hasher.update(b"\n"); hasher.update(entry);
// hasher.hexdigest()
Ref digest_with(PyObject* hasher, PyObject* key, PyObject* entry) {
    if (!hasher)
        return {};
    Ref key_bytes = rt::call_method(key, "encode");
    Ref newline = Ref::steal(PyBytes_FromString("\n"));
    if (!hasher || !key_bytes || !newline)
        return {};
    // Hashing the key in ties an entry to its key: the same bytes under another key do not verify.
    // The newline keeps the two apart, so "ab" with "c" and "a" with "bc" hash differently.
    for (PyObject* part : {key_bytes.get(), newline.get(), entry}) {
        if (!rt::call_method(hasher, "update", {part}))
            return {};
    }
    return rt::call_method(hasher, "hexdigest");
}

Ref plain_digest(PyObject* key, PyObject* entry) {
    return digest_with(call_in("hashlib", "sha256", {}).get(), key, entry);
}

// hmac.new(secret, digestmod="sha256") over the same bytes.
Ref signature(PyObject* secret, PyObject* key, PyObject* entry) {
    Ref kwargs = Ref::steal(Py_BuildValue("{ss}", "digestmod", "sha256"));
    if (!kwargs)
        return {};
    Ref hasher = call_kw(rt::imported_attr("hmac", "new").get(), {secret}, kwargs.get());
    return digest_with(hasher.get(), key, entry);
}

// hmac.compare_digest(a, b): the time it takes tells nothing.
int same_digest(PyObject* a, PyObject* b) {
    return truth(call_in("hmac", "compare_digest", {a, b}));
}

constexpr char kTagLabel[] = "kolvex local trust 1";

bool blank_key_said = false;

} // namespace

// Gives a null Ref with an error set, None when there is no key, or the key as bytes. Surrounding
// whitespace is dropped, so " abc " signs as "abc".
Ref signing_key() {
    Ref environ = rt::imported_attr("os", "environ");
    Ref given = rt::call_method(environ.get(), "get", {RT_STR("KOLVEX_CACHE_SIGNING_KEY")});
    if (!given)
        return {};
    if (given.get() == Py_None)
        return given;
    Ref value = rt::call_method(given.get(), "strip");
    if (!value)
        return {};
    if (!PyUnicode_Check(value.get()) || PyUnicode_GET_LENGTH(value.get()) == 0) {
        if (!blank_key_said) {
            blank_key_said = true;
            PySys_WriteStderr("kolvex: KOLVEX_CACHE_SIGNING_KEY is set but empty: building "
                              "without a signing key, so remote entries are taken unsigned\n");
        }
        return Ref::borrow(Py_None);
    }
    return call_in("os", "fsencode", {value.get()});
}

// Empty text without a key, else "." and the first 16 hex digits of an HMAC over a fixed label, so
// the tag changes with the key but does not spell it out.
Ref trust_tag() {
    Ref secret = signing_key();
    if (!secret)
        return {};
    if (secret.get() == Py_None)
        return rt::text("");
    Ref label = Ref::steal(PyBytes_FromString(kTagLabel));
    Ref kwargs = label ? Ref::steal(Py_BuildValue("{ss}", "digestmod", "sha256")) : Ref();
    Ref hasher = kwargs ? call_kw(rt::imported_attr("hmac", "new").get(),
                                  {secret.get(), label.get()}, kwargs.get())
                        : Ref();
    Ref digest = hasher ? rt::call_method(hasher.get(), "hexdigest") : Ref();
    if (!digest)
        return {};
    return Ref::steal(PyUnicode_FromFormat(".%.16U", digest.get()));
}

Ref seal(PyObject* key, PyObject* entry) {
    Ref secret = signing_key();
    Ref digest = secret ? plain_digest(key, entry) : Ref();
    if (!digest)
        return {};
    Ref signed_digest = secret.get() == Py_None ? Ref::steal(PyUnicode_FromString("-"))
                                                : signature(secret.get(), key, entry);
    if (!signed_digest)
        return {};
    Ref header = Ref::steal(PyBytes_FromFormat("%s%s %s\n", kMagic, PyUnicode_AsUTF8(digest.get()),
                                               PyUnicode_AsUTF8(signed_digest.get())));
    if (!header)
        return {};
    // PyBytes_Concat consumes the reference it is given and leaves null on failure, so ownership
    // is released first and whatever remains is taken back.
    PyObject* whole = header.release();
    PyBytes_Concat(&whole, entry);
    return Ref::steal(whole);
}

// Returns 1 for a good entry, 0 for a rejected one with problem saying why, -1 with an error set.
// entry is filled before the checks run, so it counts only after 1.
int unseal(PyObject* key, PyObject* value, Ref& entry, const char*& problem) {
    problem = "is not an entry of kolvex's";
    const char* base = PyBytes_AS_STRING(value);
    Py_ssize_t size = PyBytes_GET_SIZE(value);
    if (size < kMagicLength || memcmp(base, kMagic, kMagicLength) != 0)
        return 0;
    Py_ssize_t window = size < kLongestHeader ? size : kLongestHeader;
    const char* newline = static_cast<const char*>(memchr(base, '\n', window));
    // The search starts past the magic, which contains spaces itself, and ends at the newline.
    const char* space = newline ? static_cast<const char*>(memchr(base + kMagicLength, ' ',
                                                                  newline - base - kMagicLength))
                                : nullptr;
    if (space == nullptr)
        return 0;
    // Strict ASCII matters later too: hmac.compare_digest raises TypeError for non-ASCII str.
    Ref stated = Ref::steal(
        PyUnicode_DecodeASCII(base + kMagicLength, space - base - kMagicLength, "strict"));
    Ref stated_signature =
        stated ? Ref::steal(PyUnicode_DecodeASCII(space + 1, newline - space - 1, "strict"))
               : Ref();
    if (!stated_signature)
        return doubt() ? 0 : -1;
    // With "-" as signature the header is 16 + 64 + 1 + 1 + 1 = 83 bytes, so the entry starts at
    // offset 83.
    Py_ssize_t start = newline + 1 - base;
    entry = Ref::steal(PyBytes_FromStringAndSize(base + start, size - start));
    Ref secret = entry ? signing_key() : Ref();
    if (!secret)
        return -1;
    if (secret.get() != Py_None) {
        if (PyUnicode_CompareWithASCIIString(stated_signature.get(), "-") == 0) {
            problem = "carries no signature (KOLVEX_CACHE_SIGNING_KEY is set)";
            return 0;
        }
        // Recomputed from the received key and entry, not from the stated digest.
        Ref expected = signature(secret.get(), key, entry.get());
        int same = expected ? same_digest(expected.get(), stated_signature.get()) : -1;
        if (same <= 0) {
            problem = "has a signature that does not verify with KOLVEX_CACHE_SIGNING_KEY";
            return same < 0 && !doubt() ? -1 : 0;
        }
    }
    // A value cut short or changed on the way, whether signed or not.
    Ref expected = plain_digest(key, entry.get());
    int same = expected ? same_digest(expected.get(), stated.get()) : -1;
    if (same <= 0) {
        problem = "is damaged (its digest does not match)";
        return same < 0 && !doubt() ? -1 : 0;
    }
    return 1;
}

} // namespace cache
