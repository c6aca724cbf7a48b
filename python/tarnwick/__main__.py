"""Command-line entry: `tarnwick [OPTIONS] [PORT] [DIRECTORY]`, also run as `python -m tarnwick`."""

import sys

from tarnwick._native import _run_cli


def main() -> int:
    return _run_cli(sys.argv[1:])


if __name__ == "__main__":
    sys.exit(main())
