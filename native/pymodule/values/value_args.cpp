/*
 * Converts Python arguments to native strings and pair lists, and pair lists back to Python. Bad
 * input leaves as a C++ exception, and PyRef objects release the references held on the way.
 */
#include "pymodule/values/value_args.hpp"

#include <fmt/format.h>

#include "pymodule/args.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/py_ref.hpp"
#include "pymodule/text.hpp"

namespace tarnwick::py {

std::optional<std::string> to_optional_str(PyObject* o, const char* arg) {
    if (is_none(o)) return std::nullopt;
    return to_str(o, arg);
}

// Only a null pointer takes the fallback; None goes on to to_str, unlike in to_optional_str. The
// fallback itself must not be null.
std::string to_str_or(PyObject* o, const char* arg, const char* fallback) {
    if (!o) return fallback;
    return to_str(o, arg);
}

TextPairs to_text_pairs(PyObject* o, const char* arg) {
    TextPairs pairs;
    if (is_none(o)) return pairs;
    std::vector<PyRef> items = sequence_items(o, arg);
    pairs.reserve(items.size());
    for (const PyRef& item : items) {
        PyObject* t = item.get();
        if (!PyTuple_Check(t))
            throw_builtin(BuiltinError::TypeError,
                          fmt::format("argument '{}': expected a sequence of (str, str) tuples, got {} item",
                                      arg, type_name(t)));
        const Py_ssize_t n = PyTuple_Size(t);
        if (n != 2)
            throw_builtin(BuiltinError::ValueError,
                          fmt::format("argument '{}': expected tuple of length 2, but got tuple of length {}", arg, n));
        // PyTuple_GetItem returns a borrowed reference, kept alive by the tuple. The length test
        // above guarantees that both indexes exist.
        std::string name = to_str(PyTuple_GetItem(t, 0), arg);
        std::string value = to_str(PyTuple_GetItem(t, 1), arg);
        pairs.emplace_back(std::move(name), std::move(value));
    }
    return pairs;
}

PyObject* new_pair_list(const TextPairs& pairs) {
    PyRef list = PyRef::steal(check(PyList_New(static_cast<Py_ssize_t>(pairs.size()))));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        PyRef name = PyRef::steal(new_str(pairs[i].first));
        PyRef value = PyRef::steal(new_str(pairs[i].second));
        PyObject* tuple = check(PyTuple_Pack(2, name.get(), value.get()));
        // PyList_SetItem takes over the tuple reference, so it is not wrapped in a PyRef. If a
        // later step throws, releasing the list frees the tuples already stored.
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), tuple);
    }
    return list.release();
}

}  // namespace tarnwick::py
