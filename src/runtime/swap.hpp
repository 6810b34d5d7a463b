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

} // namespace rt
