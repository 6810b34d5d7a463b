// One attribute of an object (or one item of a dict) replaced for as long
// as a scope lasts, the way a build hooks a step of Nuitka's commands:
//
//     original = owner.name
//     owner.name = replacement
//     try: ...
//     finally:
//         if owner.__dict__.get(name) is replacement: owner.name = original
//
// (an original the owner only inherited is deleted again instead). Whoever
// replaced it again meanwhile keeps theirs.
#pragma once

#include "ref.hpp"

namespace rt {

class Swap {
  public:
    Swap() = default;
    ~Swap();
    Swap(const Swap&) = delete;
    Swap& operator=(const Swap&) = delete;

    // owner.name = replacement, original being what is there now: 0, or -1
    // with the error set and nothing changed.
    int attr(PyObject* owner, PyObject* name, PyObject* original, PyObject* replacement);
    // dict[key] = replacement, likewise.
    int item(PyObject* dict, PyObject* key, PyObject* original, PyObject* replacement);

  private:
    int put(PyObject* value) const;
    int restore() const;

    Ref owner_, name_, original_, replacement_;
    bool item_ = false;
    bool inherited_ = false; // the owner held no entry of its own
};

// The C function of def standing in, for as long as swap lasts, for the
// function `name` of the namespace that Nuitka's compile loop
// (commands.build._build) looks its helpers up in, with the function found
// there as its self. 1 when it stands in; 0 when there is nothing to stand
// in for (no such callable, or the stand-in there already); -1 with the
// error set; kNoSeam, the error set, when that namespace cannot be read.
constexpr int kNoSeam = -2;
int stand_in(PyObject* commands, PyObject* name, PyMethodDef& def, Swap& swap);

} // namespace rt
