/*
 * Creates an extension module once per process and refuses a second interpreter, then publishes
 * functions, classes and submodules on it. enter_module records the first importing interpreter's
 * ID, builds and initialises the module on first entry, and afterwards answers new references to
 * the kept module. add is the one path by which add_submodule, add_function and add_class set
 * names, so __all__ lists names in the order they were added.
 */
#include "python/module_support.hpp"

#include "python/boundary.hpp"

namespace vyr::py {

PyObject* enter_module(ModuleEntry& entry) {
    return guard([&]() -> PyObject* {
        const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        std::int64_t expected = -1;
        // On failure compare_exchange_strong loads the stored ID into expected, so a repeat import
        // by the same interpreter still passes.
        if (!entry.first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
            PyErr_Format(PyExc_ImportError, "module %s does not support sub-interpreters: it was imported by "
                         "another interpreter of this process", entry.definition.m_name);
            return nullptr;
        }
        if (entry.module != nullptr) {
            return Py_NewRef(entry.module);
        }
        PyObject* module = PyModule_Create2(&entry.definition, 1013);
        if (module == nullptr) {
            return nullptr;
        }
        // The partly built module is released whether initialize answers false or throws; a throw
        // is rethrown for guard to turn into a Python error.
        try {
            if (!entry.initialize(module)) {
                Py_DECREF(module);
                return nullptr;
            }
        } catch (...) {
            Py_DECREF(module);
            throw;
        }
        // If a module was stored while initialize ran, that one is kept and this one dropped.
        if (entry.module == nullptr) {
            entry.module = module;
        } else {
            Py_DECREF(module);
        }
        return Py_NewRef(entry.module);
    });
}

bool add(PyObject* module, const char* name, PyObject* value) {
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    // Only a missing attribute (AttributeError) leads to a new empty list set as __all__; any
    // other lookup error fails.
    if (all == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return false;
        }
        PyErr_Clear();
        all = PyList_New(0);
        if (all == nullptr) {
            return false;
        }
        if (PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_DECREF(all);
            return false;
        }
    }
    PyObject* text = PyUnicode_FromString(name);
    // A failure here means __all__ is not a list or the append failed, which is reported through
    // fault rather than answered as false.
    const bool appended = text != nullptr && PyList_Check(all) && PyList_Append(all, text) == 0;
    Py_XDECREF(text);
    Py_DECREF(all);
    if (!appended) {
        fault("could not append __name__ to __all__");
    }
    return PyObject_SetAttrString(module, name, value) == 0;
}

bool add_submodule(PyObject* parent, PyObject* child) {
    const char* name = PyModule_GetName(child);
    return name != nullptr && add(parent, name, child);
}

namespace {

bool add_function(PyObject* module, PyMethodDef* def) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) {
        return false;
    }
    PyObject* function = PyCFunction_NewEx(def, module, module_name);
    Py_DECREF(module_name);
    if (function == nullptr) {
        return false;
    }
    const bool ok = add(module, def->ml_name, function);
    Py_DECREF(function);
    return ok;
}

}  // namespace

bool add_functions(PyObject* module, MethodTable& functions) {
    for (PyMethodDef& def : functions.definitions) {
        // Entries with a null name, such as a closing sentinel, are skipped.
        if (def.ml_name != nullptr && !add_function(module, &def)) {
            return false;
        }
    }
    return true;
}

}  // namespace vyr::py
