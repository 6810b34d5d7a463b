// Compound statements: the `except` block's hold on an exception, and `with`.
#pragma once

#include "ref.hpp"

namespace rt {

// An `except` (or `finally`) block entered with the raised exception: it is
// taken off the raised state and becomes the one sys.exception() reports, so
// that an error raised inside the block carries it as __context__. Leaving
// the scope gives the frame back the handled exception it had before.
class ExceptBlock {
  public:
    ExceptBlock() noexcept; // an exception must be raised
    ~ExceptBlock();
    ExceptBlock(const ExceptBlock&) = delete;
    ExceptBlock& operator=(const ExceptBlock&) = delete;

    PyObject* exception() const noexcept { return exc_; }
    // `raise`: the exception becomes the raised one again.
    void reraise() noexcept;

  private:
    PyObject* exc_ = nullptr;
    PyObject* outer_ = nullptr; // this frame's own handled exception, or null
};

// `except Exception: pass` for the raised error: an Exception is cleared (0);
// anything else, a KeyboardInterrupt or SystemExit, stays raised (-1), since
// a best-effort step must never pass over an interrupt. 0 with none raised.
int pass_over_error() noexcept;

// The error raised by a scope's cleanup in a destructor, which cannot raise
// it: an interrupt is delivered again as the signal would be, at the
// interpreter's next check, never lost; any other error is written as
// unraisable with `where`. Nothing stays raised.
void cleanup_error(PyObject* where) noexcept;

// The same for a cleanup whose failure is of no interest (a temporary file
// already gone, a child already ended): any other error is cleared quietly,
// but an interrupt is still delivered again. Nothing stays raised.
void drop_cleanup_error() noexcept;

// drop_cleanup_error() for a scope that still releases objects after its
// cleanup: an interrupt is delivered again only when this goes, since the
// next Python code to run gets it, and in a __del__ it would be lost.
class CleanupErrors {
  public:
    CleanupErrors() = default;
    ~CleanupErrors();
    CleanupErrors(const CleanupErrors&) = delete;
    CleanupErrors& operator=(const CleanupErrors&) = delete;
    // Clears the raised error, keeping an interrupt for later.
    void drop() noexcept;

  private:
    bool interrupted_ = false;
};

// try: <the body that gave result> finally: cleanup(). cleanup returns 0, or
// -1 with an error set; it runs as an except block when the body raised, whose
// exception is raised again after it unless cleanup raised its own.
template <class Cleanup> Ref try_finally(const Ref& result, Cleanup cleanup) {
    if (result)
        return cleanup() < 0 ? Ref() : result;
    ExceptBlock block;
    if (cleanup() == 0)
        block.reraise();
    return {};
}

// `with manager as target: <body(target)>`; body returns null with an error
// set when it raises. Returns body's result, None when __exit__ swallowed the
// error, or null.
template <class Body> Ref with_statement(PyObject* manager, Body body);

// The two halves of a with statement, for the template.
Ref with_enter(PyObject* manager, Ref& exit);
bool with_exit(PyObject* manager, PyObject* exit, bool raised);

template <class Body> Ref with_statement(PyObject* manager, Body body) {
    Ref exit;
    Ref target = with_enter(manager, exit);
    if (!target)
        return {};
    Ref result = body(target.get());
    bool raised = !result;
    if (!with_exit(manager, exit.get(), raised))
        return {};
    return raised ? Ref::borrow(Py_None) : result;
}

} // namespace rt
