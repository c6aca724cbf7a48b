// The Python ResolvedDirectory class: a directory found under a root.
#pragma once

#include <string>
#include <vector>

#include "pymodule/python.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::py {

struct ResolvedDirectoryValue {
    std::vector<std::string> components;
    staticfiles::SecureRoot root;  // shares the root's descriptor
};

PyObject* new_resolved_directory(ResolvedDirectoryValue value);

}  // namespace tarnwick::py
