// The servers behind the remote cache, one file each. A remote is the dict
// that parsing KOLVEX_REMOTE_CACHE made: "scheme", "display" (the server
// without credentials), "host", "port" (int or None), "path", "db" (int),
// "user", "password" and "token" (str or None), "read_only" (bool), and
// "connect" and "operation", the timeouts in seconds (float).
//
// Every operation runs on a Link (remote_link.hpp): one deadline for all of it.
//
// get gives 1 with value (bytes, at most bound long), 0 when the server has
// no value under that name, -1 with an ordinary exception set when the server
// or the connection failed; put gives 0, or -1 in the same way. Nothing is
// retried: a failure turns the remote off for the build.
#pragma once

#include "../runtime/ref.hpp"

namespace cache {

// remote[name], borrowed: every field is there.
PyObject* remote_field(PyObject* remote, const char* name);

int http_get(PyObject* remote, PyObject* key, Py_ssize_t bound, rt::Ref& value);
int http_put(PyObject* remote, PyObject* key, PyObject* value);

int redis_get(PyObject* remote, PyObject* key, Py_ssize_t bound, rt::Ref& value);
int redis_put(PyObject* remote, PyObject* key, PyObject* value);

// An ordinary failure of a server, with its cause: OSError(text), shown as
// the text alone.
void remote_failure(const char* format, ...);

} // namespace cache
