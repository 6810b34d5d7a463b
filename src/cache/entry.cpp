/*
 * Writes a cache entry as one run of bytes and reads it back, trusting nothing in it until
 * checked. encode_entry puts the sizes and digests in a JSON header ahead of the raw contents, and
 * parse_entry walks the same layout with a running offset, hashing each piece before it accepts
 * the whole. swap_cwd converts text between a real build directory and a neutral mark, so it has
 * to run once before storing and once, the other way, after loading. No state is kept between
 * calls.
 */
#include "entry.hpp"

#include "calls.hpp"
#include "files.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/names.hpp"

#include <cstring>

using rt::Ref;

namespace cache {

namespace {

constexpr char kMagic[] = "kolvex-compiled 3\n";
// Stands for the build directory in a stored report; XML never holds a NUL.
constexpr char kCwdMark[] = "\0kolvex-cwd\0";
// Taken from sizeof because the mark starts with a NUL, where strlen would give 0; less the
// terminator it is 12 bytes.
constexpr Py_ssize_t kCwdMarkLength = sizeof(kCwdMark) - 1;

} // namespace

bool safe_name(PyObject* name) {
    if (!PyUnicode_Check(name) || PyUnicode_GET_LENGTH(name) == 0)
        return false;
    if (PyUnicode_CompareWithASCIIString(name, ".") == 0 ||
        PyUnicode_CompareWithASCIIString(name, "..") == 0)
        return false;
    // Only -1 means "not found"; an error from the search is -2, so it also makes the name unsafe.
    return PyUnicode_FindChar(name, '/', 0, PY_SSIZE_T_MAX, 1) == -1 &&
           PyUnicode_FindChar(name, '\0', 0, PY_SSIZE_T_MAX, 1) == -1;
}

namespace {

// The exact type check keeps out JSON true and false, which Python counts as ints. A number too
// large for Py_ssize_t comes back as -1 with an error set, cleared here so that the entry is
// merely refused.
bool read_size(PyObject* value, Py_ssize_t& out) {
    if (!PyLong_CheckExact(value))
        return false;
    out = PyLong_AsSsize_t(value);
    if (out < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

} // namespace

// The output references may already be partly filled when this returns 0 or -1, so callers may use
// them only after a 1.
int parse_entry(PyObject* data, PyObject* key_wanted, Ref& outputs, Ref& report, Ref& inputs,
                Ref& output) {
    const char* base = PyBytes_AS_STRING(data);
    Py_ssize_t size = PyBytes_GET_SIZE(data);
    constexpr Py_ssize_t magic_length = sizeof(kMagic) - 1;
    if (size < magic_length || memcmp(base, kMagic, magic_length) != 0)
        return 0;
    // The first newline after the magic ends the header, since json.dumps escapes those inside
    // strings.
    const void* newline = memchr(base + magic_length, '\n', size - magic_length);
    if (newline == nullptr)
        return 0;
    Py_ssize_t header_end = static_cast<const char*>(newline) - base;
    Ref header_bytes =
        Ref::steal(PyBytes_FromStringAndSize(base + magic_length, header_end - magic_length));
    Ref header = call_in("json", "loads", {header_bytes.get()});
    if (!header)
        return doubt() ? 0 : -1; // not JSON
    if (!PyDict_Check(header.get()))
        return 0;
    Ref key, files, report_fields;
    // A missing field and a failed lookup both land here; the pending error tells them apart.
    if (rt::dict_get(header.get(), RT_STR("key"), key) <= 0 ||
        rt::dict_get(header.get(), RT_STR("files"), files) <= 0 ||
        rt::dict_get(header.get(), RT_STR("report"), report_fields) <= 0 ||
        rt::dict_get(header.get(), RT_STR("inputs"), inputs) <= 0 ||
        rt::dict_get(header.get(), RT_STR("output"), output) <= 0)
        return PyErr_Occurred() ? -1 : 0;
    // Comparing the key stored inside refuses an entry filed under another key's name.
    if (!PyUnicode_Check(key.get()) || PyUnicode_Compare(key.get(), key_wanted) != 0 ||
        !PyList_Check(files.get()) || PyList_GET_SIZE(files.get()) == 0 ||
        !PyList_Check(report_fields.get()) || PyList_GET_SIZE(report_fields.get()) != 2 ||
        !PyList_Check(inputs.get()) || !PyUnicode_Check(output.get()))
        return PyErr_Occurred() ? -1 : 0;

    // Every piece must be there, whole, with the digest the header gives.
    Py_ssize_t offset = header_end + 1;
    // Comparing with size - offset cannot overflow as offset + length could: with size 100 and
    // offset 90, a length of 11 is refused before any byte is read.
    auto piece = [&](PyObject* size_value, PyObject* digest, Ref& out) -> int {
        Py_ssize_t length;
        if (!read_size(size_value, length) || !PyUnicode_Check(digest) || length > size - offset)
            return 0;
        out = Ref::steal(PyBytes_FromStringAndSize(base + offset, length));
        Ref actual = sha256_hex(out.get());
        if (!actual)
            return -1;
        offset += length;
        return PyUnicode_Compare(actual.get(), digest) == 0 ? 1 : 0;
    };
    outputs = Ref::steal(PyList_New(0));
    if (!outputs)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(files.get()); ++i) {
        PyObject* fields = PyList_GET_ITEM(files.get(), i);
        if (!PyList_Check(fields) || PyList_GET_SIZE(fields) != 4 ||
            !safe_name(PyList_GET_ITEM(fields, 0)) ||
            !PyLong_CheckExact(PyList_GET_ITEM(fields, 1)))
            return 0;
        long mode = PyLong_AsLong(PyList_GET_ITEM(fields, 1));
        // Permission bits plus setuid, setgid and sticky, at most 4095; file type bits are
        // refused.
        if (mode < 0 || mode > 07777) {
            PyErr_Clear();
            return 0;
        }
        Ref bytes;
        int status = piece(PyList_GET_ITEM(fields, 2), PyList_GET_ITEM(fields, 3), bytes);
        if (status <= 0)
            return status;
        Ref item =
            Ref::steal(Py_BuildValue("(OlO)", PyList_GET_ITEM(fields, 0), mode, bytes.get()));
        if (!item || PyList_Append(outputs.get(), item.get()) < 0)
            return -1;
    }
    int status = piece(PyList_GET_ITEM(report_fields.get(), 0),
                       PyList_GET_ITEM(report_fields.get(), 1), report);
    if (status <= 0)
        return status;
    // Bytes left over after the report also make the entry invalid.
    return offset == size ? 1 : 0;
}

Ref swap_cwd(PyObject* data, PyObject* cwd, bool to_mark) {
    Ref cwd_bytes = fs_bytes(cwd);
    if (!cwd_bytes)
        return {};
    Ref mark = Ref::steal(PyBytes_FromStringAndSize(kCwdMark, kCwdMarkLength));
    if (!mark)
        return {};
    if (to_mark)
        return rt::call_method(data, "replace", {cwd_bytes.get(), mark.get()});
    return rt::call_method(data, "replace", {mark.get(), cwd_bytes.get()});
}

// Nothing here compares files with pieces: a wrong order, size or digest still encodes, but
// parse_entry then refuses the result.
Ref encode_entry(PyObject* key, PyObject* files, PyObject* inputs, PyObject* pieces,
                 PyObject* report, PyObject* output) {
    Ref report_digest = sha256_hex(report);
    if (!report_digest)
        return {};
    Ref header = Ref::steal(Py_BuildValue("{sOsOsOs[nO]sO}", "key", key, "files", files, "inputs",
                                          inputs, "report", PyBytes_GET_SIZE(report),
                                          report_digest.get(), "output", output));
    Ref header_bytes = rt::call_method(call_in("json", "dumps", {header.get()}).get(), "encode");
    if (!header_bytes)
        return {};
    // [magic, header, b"\n", *pieces, report]
    Ref parts = Ref::steal(Py_BuildValue(
        "[y#Oy]", kMagic, static_cast<Py_ssize_t>(sizeof(kMagic) - 1), header_bytes.get(), "\n"));
    if (!parts)
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces); ++i) {
        if (PyList_Append(parts.get(), PyList_GET_ITEM(pieces, i)) < 0)
            return {};
    }
    if (PyList_Append(parts.get(), report) < 0)
        return {};
    // b"".join(parts)
    return rt::call_method(Ref::steal(PyBytes_FromString("")).get(), "join", {parts.get()});
}

} // namespace cache
