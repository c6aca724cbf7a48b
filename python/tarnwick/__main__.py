"""Command-line entry: python -m tarnwick [options] [PORT] [DIRECTORY]."""

import sys

from tarnwick import _native


def main() -> int:
    run_cli = getattr(_native, "_run_cli", None)
    if run_cli is None:
        print("tarnwick: the command line is not built yet", file=sys.stderr)
        return 2
    return run_cli(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
