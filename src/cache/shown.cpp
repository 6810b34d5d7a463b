#include "shown.hpp"

#include "calls.hpp"

#include "../runtime/expressions.hpp"
#include "../runtime/imports.hpp"

using rt::Ref;

namespace cache {

namespace {

// True for a character that is not to be printed as it is. Beyond Latin-1,
// the interpreter's own Unicode database decides (Cf, Zl, Zp, Cs), so that
// new format characters count as soon as it knows them.
int unsafe(Py_UCS4 ch, PyObject* category) {
    if (ch < 0x20 || (ch >= 0x7f && ch < 0xa0))
        return 1;
    if (ch < 0x100)
        return ch == 0xad ? 1 : 0; // the soft hyphen, Latin-1's one format character
    Ref one = Ref::steal(PyUnicode_FromOrdinal(static_cast<int>(ch)));
    Ref name = one ? rt::call(category, {one.get()}) : Ref();
    if (!name || !PyUnicode_Check(name.get()))
        return -1;
    for (const char* kind : {"Cf", "Zl", "Zp", "Cs", "Cc"}) {
        if (PyUnicode_CompareWithASCIIString(name.get(), kind) == 0)
            return 1;
    }
    return 0;
}

} // namespace

Ref printable(PyObject* text) {
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    Ref category;
    Ref out = Ref::steal(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(text)));
    if (!out)
        return {};
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 ch = PyUnicode_READ_CHAR(text, i);
        if (ch >= 0x100 && !category) {
            category = rt::imported_attr("unicodedata", "category");
            if (!category)
                return {};
        }
        int bad = unsafe(ch, category.get());
        if (bad < 0)
            return {};
        if (PyUnicode_WriteChar(out.get(), i, bad ? '?' : ch) < 0)
            return {};
    }
    return out;
}

} // namespace cache
