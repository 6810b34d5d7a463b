// What a compile prints, passed on as it comes and kept: the compile's
// stderr (where Nuitka writes all it says) goes through a small child that
// copies it to this process's stderr and to a file, so that the result
// cache can keep what Nuitka said about the project's code and say it
// again on a hit, as ccache replays a compiler's warnings.
#pragma once

#include "../runtime/ref.hpp"

namespace modules {

class CompileOutput {
  public:
    CompileOutput() = default;
    // Waits for the copying child (its input closed) and removes its file.
    ~CompileOutput();
    CompileOutput(const CompileOutput&) = delete;
    CompileOutput& operator=(const CompileOutput&) = delete;

    // Starts the copying child: 0, or -1 with the error set.
    int start();
    // The stream the compile's stderr goes to (borrowed); null, with no
    // error set, before start or once it failed.
    PyObject* sink() const { return sink_.get(); }
    // Closes this process's end of the stream, once a compile started
    // meanwhile holds its own: 0, or -1 with the error set.
    int close_sink();
    // After the compile: the lines Nuitka warned with about the project's
    // code (a str, "" when none), or null with the error set.
    rt::Ref warnings();

  private:
    rt::Ref copier_; // subprocess.Popen
    rt::Ref file_;   // what it copied
    rt::Ref sink_;   // its stdin, taken once it runs
};

} // namespace modules
