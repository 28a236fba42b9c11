"""A record of a directory tree, for tests that check what a request changed
(or that it changed nothing, also outside the output directory)."""

import hashlib
import os


def snapshot(top, skip=()):
    """Every entry below `top` (links not followed) with its kind and content."""
    seen = {}
    for directory, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if os.path.join(directory, d) not in skip]
        for name in dirs + files:
            path = os.path.join(directory, name)
            if os.path.islink(path):
                seen[path] = ("link", os.readlink(path))
            elif os.path.isdir(path):
                seen[path] = ("dir",)
            else:
                with open(path, "rb") as f:
                    seen[path] = ("file", hashlib.sha256(f.read()).hexdigest())
    return seen
