#include "python/arguments.hpp"

#include <string_view>

#include "python/fault.hpp"

namespace vyr::py {
namespace {

bool is_number_literal(std::string_view text) {
    std::size_t i = text.starts_with('-') ? 1 : 0;
    bool digits = false;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            digits = true;
        } else if (text[i] == '.' && !point) {
            point = true;
        } else {
            return false;
        }
    }
    return digits;
}

// The text of a default that an absent argument converts from; empty for None and
// ..., which leave the argument absent.
std::string literal_default(std::string_view text, const std::string& function) {
    if (text == "None" || text == "...") {
        return {};
    }
    const bool quoted = text.size() >= 2 && text.starts_with('"') && text.ends_with('"') &&
                        text.substr(1, text.size() - 2).find_first_of("\\\"") == std::string_view::npos;
    if (text == "True" || text == "False" || quoted || is_number_literal(text)) {
        return std::string(text);
    }
    fault("unsupported default " + std::string(text) + " in " + function);
}

// A new reference to the value of a literal default.
PyObject* literal_object(const std::string& text) {
    if (text == "True" || text == "False") {
        return Py_NewRef(text == "True" ? Py_True : Py_False);
    }
    if (text.starts_with('"')) {
        return checked(PyUnicode_FromStringAndSize(text.data() + 1, static_cast<Py_ssize_t>(text.size() - 2)));
    }
    if (text.find('.') != std::string::npos) {
        const double value = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
        if (value == -1.0 && PyErr_Occurred()) {
            fault("unreadable default " + text);
        }
        return checked(PyFloat_FromDouble(value));
    }
    return checked(PyLong_FromString(text.c_str(), nullptr, 10));
}

}  // namespace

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
    bool defaults_seen = false;
    bool keyword_only = false;
    for_each_signature_item(signature, [&](std::string_view item) {
        if (!is_parameter_item(item)) {
            keyword_only = keyword_only || item == "*";
            return;
        }
        const std::size_t equals = item.find('=');
        std::string literal;
        if (equals != std::string_view::npos) {
            defaults_seen = true;
            literal = literal_default(item.substr(equals + 1), function_);
            item = item.substr(0, equals);
        }
        names_.emplace_back(item);
        defaults_.push_back(std::move(literal));
        if (!defaults_seen) {
            ++required_;
        }
        if (!keyword_only) {
            ++positional_;
        }
    });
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
    for (std::size_t i = required_; i < total; ++i) {
        if (matched.slots[i] == nullptr && !defaults_[i].empty()) {
            matched.defaults[i] = Ref(literal_object(defaults_[i]));
            matched.slots[i] = matched.defaults[i].get();
        }
    }
    return true;
}

}  // namespace vyr::py
