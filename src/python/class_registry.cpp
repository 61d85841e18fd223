/*
 * Builds a class's heap type from its ClassDescription and keeps the result in the class's
 * TypeHolder. try_build_type first creates the type: it composes the documentation, fills a slot
 * list from whichever hooks the description sets, and stores the method table, attribute rows and
 * names in the holder. It then makes the enumeration members and sets them on the type. The
 * holder's flags let a repeated or nested call return the stored type instead of rebuilding.
 * Failures are wrapped in a RuntimeError whose cause is the original error, and build_type prints
 * that error and turns it into an internal fault.
 */
#include "python/class_registry.hpp"

namespace vyr::py {
namespace {

// Used as tp_new when the description has no constructor, so calling the class raises TypeError
// naming it. If the name cannot be fetched, that error is left pending instead.
PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* name = PyType_GetName(type);
    if (name == nullptr) {
        return nullptr;
    }
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
    Py_DECREF(name);
    return nullptr;
}

// Replaces the pending error by RuntimeError(text) whose __cause__ is that error.
void raise_from_pending(const std::string& text) {
    PyObject* cause = PyErr_GetRaisedException();
    PyObject* message = PyUnicode_FromString(text.c_str());
    PyObject* error = message ? PyObject_CallOneArg(PyExc_RuntimeError, message) : nullptr;
    Py_XDECREF(message);
    // When the message or the RuntimeError cannot be made, the cause is dropped and the error from
    // that failure is the one left pending.
    if (error == nullptr) {
        Py_XDECREF(cause);
        return;
    }
    PyException_SetCause(error, cause);  // steals cause
    PyErr_SetRaisedException(error);
}

void compose_documentation(const ClassDescription& d, TypeHolder& h) {
    // The text is composed once per holder, so a later build reuses it. For example, name "Rule"
    // with signature "(a, b=1)" gives "Rule(a, b=1)", the separator line, then the doc.
    if (h.doc_composed) {
        return;
    }
    if (d.signature != nullptr) {
        h.doc = std::string(d.name) + d.signature + "\n--\n\n" + d.doc;
    } else {
        h.doc = d.doc;
    }
    h.doc_composed = true;
}

PyTypeObject* create_type(const ClassDescription& d, TypeHolder& h, InstanceLayout layout) {
    compose_documentation(d, h);
    std::vector<PyType_Slot> slots;
    // Every type gets a tp_new, either the description's constructor or the refusal above.
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(d.constructor ? d.constructor : refuse_construction)});
    if (d.repr != nullptr) {
        slots.push_back({Py_tp_repr, reinterpret_cast<void*>(d.repr)});
    }
    if (d.to_int != nullptr) {
        slots.push_back({Py_nb_int, reinterpret_cast<void*>(d.to_int)});
    }
    if (d.compare != nullptr) {
        slots.push_back({Py_tp_richcompare, reinterpret_cast<void*>(d.compare)});
    }
    if (!h.doc.empty()) {
        slots.push_back({Py_tp_doc, const_cast<char*>(h.doc.c_str())});
    }
    if (!d.methods.empty()) {
        if (!h.methods) {  // made once: a type made by another thread may point into it
            h.methods = std::make_unique<MethodTable>(d.methods);
        }
        slots.push_back({Py_tp_methods, h.methods->definitions.data()});
    }
    // The rows are copied into the holder and ended by an all-null row, which terminates the
    // interpreter's getset list.
    if (!d.attributes.empty()) {
        h.attributes.assign(d.attributes.begin(), d.attributes.end());
        h.attributes.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
        slots.push_back({Py_tp_getset, h.attributes.data()});
    }
    slots.push_back({Py_tp_base, &PyBaseObject_Type});
    // The layout's release routine destroys the record before freeing the instance.
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(layout.release)});
    slots.push_back({0, nullptr});

    // The part before the last dot becomes the type's module, so the class reports itself under
    // builtins.
    h.full_name = std::string("builtins.") + d.name;
    PyType_Spec type_spec{h.full_name.c_str(), static_cast<int>(layout.size), 0, Py_TPFLAGS_DEFAULT, slots.data()};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) {
        return nullptr;
    }
    if (h.type != nullptr) {  // another thread stored one while the interpreter switched
        Py_DECREF(type);
    } else {
        h.type = reinterpret_cast<PyTypeObject*>(type);
    }
    return h.type;
}

// Makes every member first, then sets them on the type, in table order.
bool set_members(const ClassDescription& d, TypeHolder& h) {
    // All members are made before any is set, so a failure while making one leaves the type with
    // none of them.
    std::vector<PyObject*> made;
    made.reserve(d.members.size());
    bool ok = true;
    for (const ClassMember& m : d.members) {
        PyObject* member = d.make_member(h.type, m.value);
        if (member == nullptr) {
            raise_from_pending(std::string("An error occurred while initializing `") + d.name + "." + m.name + "`");
            ok = false;
            break;
        }
        made.push_back(member);
    }
    for (std::size_t i = 0; ok && i < made.size(); ++i) {
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(h.type), d.members[i].name, made[i]) < 0) {
            raise_from_pending(std::string("An error occurred while initializing `") + d.name + ".__dict__`");
            ok = false;
        }
    }
    // The references returned by make_member are dropped here, whether or not setting them
    // succeeded.
    for (PyObject* member : made) {
        Py_DECREF(member);
    }
    return ok;
}

}  // namespace

MethodTable::MethodTable(std::span<const MethodEntry> rows) {
    docs.reserve(rows.size());  // the definitions keep pointers into docs
    definitions.reserve(rows.size() + 1);
    for (const MethodEntry& m : rows) {
        // For example, name "reset" with signature "($self)" gives "reset($self)", the separator
        // line, then the doc.
        docs.push_back(std::string(m.name) + m.signature + "\n--\n\n" + m.doc);
        definitions.push_back({m.name, m.function, m.flags, docs.back().c_str()});
    }
    definitions.push_back({nullptr, nullptr, 0, nullptr});
}

PyTypeObject* try_build_type(const ClassDescription& d, TypeHolder& h, InstanceLayout layout) {
    // A type is created only when the holder has none yet, so a later call after a member failure
    // keeps the existing type.
    if (h.type == nullptr && create_type(d, h, layout) == nullptr) {
        raise_from_pending(std::string("An error occurred while initializing class ") + d.name);
        return nullptr;
    }
    // setting_members stops a nested request, made while make_member runs, from starting the
    // members again.
    if (!d.members.empty() && !h.members_set && !h.setting_members) {
        h.setting_members = true;
        const bool ok = set_members(d, h);
        // The flag is cleared before the result is checked, so after a failure members_set stays
        // false and the next call tries the members again.
        h.setting_members = false;
        if (!ok) {
            raise_from_pending(std::string("An error occurred while initializing class ") + d.name);
            return nullptr;
        }
    }
    if (!h.setting_members) {  // a nested request while members are being made leaves the flag alone
        h.members_set = true;
    }
    return h.type;
}

PyTypeObject* build_type(const ClassDescription& d, TypeHolder& h, InstanceLayout layout) {
    PyTypeObject* type = try_build_type(d, h, layout);
    if (type == nullptr) {
        // The pending error is printed and cleared first, so its details are not lost when the
        // fault is raised.
        PyErr_PrintEx(0);
        fault(std::string("failed to create type object for ") + d.name);
    }
    return type;
}

}  // namespace vyr::py
