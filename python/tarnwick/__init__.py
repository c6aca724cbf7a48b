"""tarnwick: a hardened HTTP/1.1 server in a native extension module."""

from tarnwick import _native
from tarnwick._native import *  # noqa: F401,F403

__all__ = list(_native.__all__) if hasattr(_native, "__all__") else []
