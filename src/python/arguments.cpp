#include "python/arguments.hpp"

#include <string_view>

#include "python/fault.hpp"

namespace vyr::py {

void name_type_error(const char* name) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
        return;
    }
    PyObject* error = PyErr_GetRaisedException();
    if (!Py_IS_TYPE(error, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        PyErr_SetRaisedException(error);  // a subclass of TypeError passes unchanged
        return;
    }
    PyObject* text = PyObject_Str(error);
    PyObject* renamed = nullptr;
    if (text != nullptr) {
        PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
        Py_DECREF(text);
        if (message != nullptr) {
            renamed = PyObject_CallOneArg(PyExc_TypeError, message);
            Py_DECREF(message);
        }
    }
    if (renamed == nullptr) {
        Py_DECREF(error);
        return;  // the error of the rewording is pending
    }
    PyException_SetCause(renamed, PyException_GetCause(error));
    Py_DECREF(error);
    PyErr_SetRaisedException(renamed);
}

Parameters::Parameters(std::string function, const char* signature) : function_(std::move(function)) {
    std::string_view rest(signature);
    if (rest.starts_with('(')) {
        rest.remove_prefix(1);
    }
    if (rest.ends_with(')')) {
        rest.remove_suffix(1);
    }
    bool defaults_seen = false;
    bool keyword_only = false;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        while (item.starts_with(' ')) {
            item.remove_prefix(1);
        }
        if (item.empty() || item.starts_with('$')) {
            continue;
        }
        if (item == "*") {
            keyword_only = true;
            continue;
        }
        const std::size_t equals = item.find('=');
        if (equals != std::string_view::npos) {
            defaults_seen = true;
            item = item.substr(0, equals);
        }
        names_.emplace_back(item);
        if (!defaults_seen) {
            ++required_;
        }
        if (!keyword_only) {
            ++positional_;
        }
    }
    if (names_.size() > max_parameters) {
        fault("too many parameters in " + function_);
    }
}

namespace {

std::string quoted_list(const std::vector<const std::string*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() > 2) {
                text += ",";
            }
            text += i + 1 == names.size() ? " and " : " ";
        }
        text += "'" + *names[i] + "'";
    }
    return text;
}

}  // namespace

bool Parameters::match(PyObject* args, PyObject* kwargs, Matched& matched) const {
    const std::size_t total = names_.size();
    const Py_ssize_t given = args ? PyTuple_GET_SIZE(args) : 0;
    const std::size_t positional = static_cast<std::size_t>(given);
    for (std::size_t i = 0; i < positional && i < positional_; ++i) {
        matched.slots[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    }
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            std::size_t index = total;
            for (std::size_t i = 0; i < total; ++i) {
                if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, names_[i].c_str()) == 0) {
                    index = i;
                    break;
                }
            }
            if (index == total) {
                PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", function_.c_str(), key);
                return false;
            }
            if (matched.slots[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", function_.c_str(),
                             names_[index].c_str());
                return false;
            }
            matched.slots[index] = value;
        }
    }
    if (positional > positional_) {
        const char* verb = positional == 1 ? "was" : "were";
        if (required_ < positional_) {
            PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zu %s given",
                         function_.c_str(), required_, positional_, positional, verb);
        } else {
            PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zu %s given", function_.c_str(),
                         positional_, positional, verb);
        }
        return false;
    }
    std::vector<const std::string*> missing;
    for (std::size_t i = 0; i < required_; ++i) {
        if (matched.slots[i] == nullptr) {
            missing.push_back(&names_[i]);
        }
    }
    if (!missing.empty()) {
        PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", function_.c_str(), missing.size(),
                     missing.size() == 1 ? "argument" : "arguments", quoted_list(missing).c_str());
        return false;
    }
    return true;
}

}  // namespace vyr::py
