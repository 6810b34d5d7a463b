#include "nuitka_option_names.hpp"

#include "../../runtime/expressions.hpp"
#include "../../runtime/imports.hpp"
#include "../../runtime/names.hpp"
#include "../project.hpp"

using rt::Ref;

namespace modules::setup_driver {

namespace {

// Nuitka's spellings of the option that enables plugins.
constexpr const char* kEnablePlugin[] = {"enable-plugin", "enable-plugins", "plugin-enable"};

// "--" + key.lstrip("-"): the option Nuitka makes of a key of its table.
Ref option_of(PyObject* key) {
    Ref bare = rt::call_method(key, RT_STR("lstrip"), {RT_STR("-")});
    return bare ? Ref::steal(PyUnicode_FromFormat("--%U", bare.get())) : Ref();
}

// The plugin names an enabling value gives: a string or an array of them,
// each a comma-separated list.
Ref plugin_names(PyObject* value) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names)
        return {};
    Ref items = PyList_Check(value) ? Ref::borrow(value) : Ref::steal(PyList_New(0));
    if (!items || (PyUnicode_Check(value) && PyList_Append(items.get(), value) < 0))
        return {};
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* item = PyList_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item))
            continue;
        Ref parts = Ref::steal(PyUnicode_Split(item, RT_STR(","), -1));
        Py_ssize_t end = parts ? PyList_GET_SIZE(names.get()) : 0;
        if (!parts || PyList_SetSlice(names.get(), end, end, parts.get()) < 0)
            return {};
    }
    return names;
}

// The plugins the table enables, by the names Nuitka files them under, into
// `enabled`; `open` is set for one Nuitka does not know. -1 with the error set.
int enabled_plugins(PyObject* plugins, PyObject* classes, PyObject* table, PyObject* enabled,
                    bool& open) {
    Ref renamed = rt::attr(plugins, RT_STR("getPluginNameConsideringRenames"));
    if (!renamed)
        return -1;
    for (const char* option : kEnablePlugin) {
        PyObject* value = PyDict_GetItemString(table, option);
        Ref names = value != nullptr ? plugin_names(value) : Ref::steal(PyList_New(0));
        if (!names)
            return -1;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
            Ref name = rt::call(renamed.get(), {PyList_GET_ITEM(names.get(), i)});
            int is_known = name ? PySequence_Contains(classes, name.get()) : -1;
            if (is_known < 0 || (is_known && PySet_Add(enabled, name.get()) < 0))
                return -1;
            if (!is_known)
                open = true;
        }
    }
    return 0;
}

// The long options a plugin class adds, on a parser of its own (several
// plugins share option names), so that Nuitka's parser stays as it is:
// options of a plugin one build enables are no options of the next.
Ref plugin_options(PyObject* tools, PyObject* plugin_class, PyObject* name) {
    Ref make_parser = rt::attr(tools, RT_STR("makeOptionsParser"));
    PyObject* args[] = {Py_None, Py_None};
    Ref scratch = make_parser ? Ref::steal(PyObject_Vectorcall(make_parser.get(), args, 0,
                                                               RT_NAMES("usage", "epilog")))
                              : Ref();
    Ref group_type = scratch ? rt::attr(tools, RT_STR("OurOptionGroup")) : Ref();
    Ref group = group_type ? rt::call(group_type.get(), {scratch.get(), name}) : Ref();
    if (!group ||
        !rt::call_method(plugin_class, RT_STR("addPluginCommandLineOptions"), {group.get()}))
        return {};
    // optparse's own table of long option strings, aliases included.
    Ref by_name = rt::attr(scratch.get(), RT_STR("_long_opt"));
    return by_name ? Ref::steal(PySequence_List(by_name.get())) : Ref();
}

// What Nuitka takes with a table: the long options of its parser, of the
// plugins that are always on and of those the table enables.
struct Parser {
    Ref tools, classes; // Nuitka's option tools, {plugin name: (class, detector)}
    Ref enabled, known; // the plugins the table enables, the options taken
    bool open = false;  // a user plugin, or one Nuitka does not know
};

// Each plugin of Nuitka in name order: visit(name, plugin class, is_on),
// where is_on says whether its options are taken; 0, or -1 with the error set.
template <typename Visit> int for_each_plugin(const Parser& nuitka, Visit visit) {
    Ref names = Ref::steal(PyDict_Keys(nuitka.classes.get()));
    if (!names || PyList_Sort(names.get()) < 0)
        return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
        PyObject* name = PyList_GET_ITEM(names.get(), i);
        // (plugin class, detector)
        PyObject* entry = PyDict_GetItemWithError(nuitka.classes.get(), name);
        if (entry == nullptr || !PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) == 0) {
            if (PyErr_Occurred())
                return -1;
            continue;
        }
        PyObject* plugin_class = PyTuple_GET_ITEM(entry, 0);
        Ref always = rt::call_method(plugin_class, RT_STR("isAlwaysEnabled"));
        int is_on = always ? PyObject_IsTrue(always.get()) : -1;
        if (is_on == 0)
            is_on = PySet_Contains(nuitka.enabled.get(), name);
        if (is_on < 0 || visit(name, plugin_class, is_on != 0) < 0)
            return -1;
    }
    return 0;
}

int read_parser(PyObject* table, Parser& nuitka) {
    nuitka.open = PyDict_GetItemString(table, "user-plugin") != nullptr;
    Ref parser = rt::imported_attr("nuitka.options.OptionParsing", "parser");
    Ref by_name = parser ? rt::attr(parser.get(), RT_STR("_long_opt")) : Ref();
    nuitka.known = by_name ? Ref::steal(PySequence_List(by_name.get())) : Ref();
    nuitka.tools =
        nuitka.known ? rt::import_module("nuitka.options.CommandLineOptionsTools") : Ref();
    Ref plugins = nuitka.tools ? rt::import_module("nuitka.plugins.Plugins") : Ref();
    Ref loaded = plugins ? rt::call_method(plugins.get(), RT_STR("loadPlugins")) : Ref();
    nuitka.classes = loaded ? rt::attr(plugins.get(), RT_STR("plugin_name2plugin_classes")) : Ref();
    nuitka.enabled = nuitka.classes ? Ref::steal(PySet_New(nullptr)) : Ref();
    if (!nuitka.enabled)
        return -1;
    if (!PyDict_Check(nuitka.classes.get())) {
        PyErr_SetString(PyExc_TypeError, "Nuitka's plugin table is no dict");
        return -1;
    }
    if (enabled_plugins(plugins.get(), nuitka.classes.get(), table, nuitka.enabled.get(),
                        nuitka.open) < 0)
        return -1;
    return for_each_plugin(nuitka, [&](PyObject* name, PyObject* plugin_class, bool is_on) {
        if (!is_on)
            return 0;
        Ref options = plugin_options(nuitka.tools.get(), plugin_class, name);
        Py_ssize_t end = options ? PyList_GET_SIZE(nuitka.known.get()) : 0;
        return options ? PyList_SetSlice(nuitka.known.get(), end, end, options.get()) : -1;
    });
}

// Whether Nuitka's parser takes `option`: a name it has, or the start of
// one, which it takes as an abbreviation.
int is_taken(PyObject* option, PyObject* known) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(known); ++i) {
        Py_ssize_t starts =
            PyUnicode_Tailmatch(PyList_GET_ITEM(known, i), option, 0, PY_SSIZE_T_MAX, -1);
        if (starts != 0)
            return starts < 0 ? -1 : 1;
    }
    return 0;
}

// The names of the plugins the table leaves off that have `option`, as
// "\"a\", \"b\"", and how many.
Ref offering_plugins(const Parser& nuitka, PyObject* option, Py_ssize_t& count) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names)
        return {};
    int walked = for_each_plugin(nuitka, [&](PyObject* name, PyObject* plugin_class, bool is_on) {
        if (is_on)
            return 0;
        Ref options = plugin_options(nuitka.tools.get(), plugin_class, name);
        int has = options ? PySequence_Contains(options.get(), option) : -1;
        if (has <= 0)
            return has;
        Ref quoted = Ref::steal(PyUnicode_FromFormat("\"%U\"", name));
        return quoted ? PyList_Append(names.get(), quoted.get()) : -1;
    });
    count = names && walked == 0 ? PyList_GET_SIZE(names.get()) : 0;
    return walked < 0 ? Ref() : Ref::steal(PyUnicode_Join(RT_STR(", "), names.get()));
}

// "\"<key>\"", with the plugins that have the option when the table enables
// none of them, else the nearest option Nuitka takes, if one is near.
Ref describe(const Parser& nuitka, PyObject* key, PyObject* option) {
    Py_ssize_t count = 0;
    Ref plugins = offering_plugins(nuitka, option, count);
    if (!plugins)
        return {};
    if (count > 0)
        return Ref::steal(PyUnicode_FromFormat(
            "\"%U\" (an option of the plugin%s %U: enable %s with enable-plugin)", key,
            count == 1 ? "" : "s", plugins.get(), count == 1 ? "it" : "one"));
    Ref nearest;
    int near = project::nearest_name(option, nuitka.known.get(), nearest);
    if (near < 0)
        return {};
    if (!near)
        return Ref::steal(PyUnicode_FromFormat("\"%U\"", key));
    Ref bare = rt::call_method(nearest.get(), RT_STR("lstrip"), {RT_STR("-")});
    return bare ? Ref::steal(PyUnicode_FromFormat("\"%U\" (did you mean \"%U\"?)", key, bare.get()))
                : Ref();
}

} // namespace

int check_nuitka_option_names(PyObject* kolvex_table, PyObject* path) {
    PyObject* table = PyDict_GetItemString(kolvex_table, "nuitka");
    if (table == nullptr || !PyDict_Check(table) || PyDict_GET_SIZE(table) == 0)
        return 0;
    Parser nuitka;
    Ref unknown = read_parser(table, nuitka) == 0 ? Ref::steal(PyList_New(0)) : Ref();
    if (!unknown)
        return -1;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (!nuitka.open && PyDict_Next(table, &pos, &key, &value)) {
        Ref option = option_of(key);
        int taken = option ? is_taken(option.get(), nuitka.known.get()) : -1;
        if (taken < 0)
            return -1;
        if (taken)
            continue;
        Ref described = describe(nuitka, key, option.get());
        if (!described || PyList_Append(unknown.get(), described.get()) < 0)
            return -1;
    }
    Py_ssize_t count = PyList_GET_SIZE(unknown.get());
    if (nuitka.open || count == 0)
        return 0;
    Ref version = rt::call(rt::imported_attr("nuitka.Version", "getNuitkaVersion").get());
    Ref names = version ? Ref::steal(PyUnicode_Join(RT_STR(", "), unknown.get())) : Ref();
    if (!names)
        return -1;
    PyErr_Format(PyExc_Exception,
                 "unknown %s %U in [tool.kolvex.nuitka] of %S: Nuitka %S has no such %s "
                 "(python -m nuitka --help lists those it has)",
                 count == 1 ? "option" : "options", names.get(), path, version.get(),
                 count == 1 ? "option" : "options");
    return -1;
}

} // namespace modules::setup_driver
