// The Python ResolvedResource class: the outcome of a resolution under a root.
#pragma once

#include "pymodule/python.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::py {

// A new ResolvedResource from an engine outcome found under root. A file's
// descriptor moves into the resource; a directory's is closed (the resource
// keeps the root instead and finds the directory again when asked).
PyObject* new_resolved_resource(staticfiles::ResolvedResource resolved, const staticfiles::SecureRoot& root);

}  // namespace tarnwick::py
