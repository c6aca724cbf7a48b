// The Python ServerSecureRoot class: an opened root for the server-side
// static responder.
#pragma once

#include "pymodule/python.hpp"
#include "staticfiles/secure_root.hpp"

namespace tarnwick::py {

// The root of a ServerSecureRoot argument; any other object raises TypeError
// naming the argument.
const staticfiles::SecureRoot& server_secure_root_arg(PyObject* o, const char* arg);

}  // namespace tarnwick::py
