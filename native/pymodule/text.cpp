#include "pymodule/text.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "pymodule/errors.hpp"
#include "pymodule/py_ref.hpp"

namespace tarnwick::py {
namespace {

// Python's unicodedata answers the category questions (kept for the process).
PyObject* unicodedata_category() {
    static PyObject* fn = [] {
        PyObject* mod = PyImport_ImportModule("unicodedata");
        if (!mod) return static_cast<PyObject*>(nullptr);
        PyObject* f = PyObject_GetAttrString(mod, "category");
        Py_DECREF(mod);
        return f;
    }();
    return fn;
}

// Not printable (Cc, Cf, Cs, Co, Cn, Zl, Zp, Zs other than the space), or a
// grapheme extender (Mn, Me and the few others with the property).
bool needs_escape(char32_t cp) {
    if (cp == 0x20) return false;
    if (cp < 0x20 || cp == 0x7F) return true;
    if (cp < 0x7F) return false;
    if (cp == 0x200C || cp == 0xFF9E || cp == 0xFF9F || (cp >= 0x1F3FB && cp <= 0x1F3FF) ||
        (cp >= 0xE0020 && cp <= 0xE007F))
        return true;  // Grapheme_Extend members outside Mn and Me
    PyObject* category = unicodedata_category();
    if (!category) {
        PyErr_Clear();
        return false;
    }
    std::string ch;
    utf8::append_code_point(ch, cp);
    PyRef arg = PyRef::steal(PyUnicode_FromStringAndSize(ch.data(), static_cast<Py_ssize_t>(ch.size())));
    if (!arg) {
        PyErr_Clear();
        return true;
    }
    PyRef cat = PyRef::steal(PyObject_CallFunctionObjArgs(category, arg.get(), nullptr));
    const char* c = cat ? PyUnicode_AsUTF8AndSize(cat.get(), nullptr) : nullptr;
    if (!c) {
        PyErr_Clear();
        return true;
    }
    const std::string_view k(c);
    return k == "Cc" || k == "Cf" || k == "Cs" || k == "Co" || k == "Cn" || k == "Zl" || k == "Zp" || k == "Zs" ||
           k == "Mn" || k == "Me";
}

}  // namespace

PyObject* new_str(std::string_view utf8) {
    return check(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

PyObject* new_optional_str(const std::optional<std::string>& s) {
    if (!s) Py_RETURN_NONE;
    return new_str(*s);
}

PyObject* new_bytes(std::string_view data) {
    return check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

PyObject* new_bool(bool b) noexcept { return PyBool_FromLong(b ? 1 : 0); }

std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = utf8::decode_at(text, pos);
        switch (cp) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (needs_escape(cp))
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
            utf8::append_code_point(out, cp);
    }
    out += '"';
    return out;
}

std::string quoted_optional(const std::optional<std::string>& s) {
    if (!s) return "None";
    return "Some(" + quoted(*s) + ")";
}

}  // namespace tarnwick::py
