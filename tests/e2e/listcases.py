#!/usr/bin/env python3
"""Lists the end-to-end test cases for CMake, so that each becomes a ctest entry of its own.

    listcases.py [--sanitizers] TEST_FILE...

prints one line per entry:

    NAME SELECTOR [PROCESSORS=N] [RESOURCE_LOCK=NAME]

NAME is the ctest name without its "e2e." prefix (FILE.CLASS.CASE, or FILE.CLASS for a
class run as one entry, or FILE when the file cannot be imported: that entry runs the
file and so shows the import error where a test failure would show). SELECTOR is what
the file's unittest main takes to run just that entry ("-" for the whole file).

A test class steers its entries with class attributes:
    SHARED_SET_UP = True        its cases run in one process, because setUpClass does
                                work that a process per case would repeat (say why at
                                the attribute)
    CTEST_PROCESSORS = N        the entry keeps N processors busy by itself
    CTEST_RESOURCE_LOCK = NAME  entries with the same lock never run at the same time
    SANITIZER_RUN = False       left out of the run against the sanitizer build (say why)

Importing a test file must stay cheap and free of side effects: this runs at every CMake
configure.
"""
import importlib.util
import os
import sys
import unittest


def _cases(suite):
    for test in suite:
        if isinstance(test, unittest.TestSuite):
            yield from _cases(test)
        else:
            yield test


def entries(path, sanitizers):
    name = os.path.splitext(os.path.basename(path))[0]
    sys.path.insert(0, os.path.dirname(os.path.abspath(path)))
    try:
        found = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(found)
        sys.modules[name] = module
        found.loader.exec_module(module)
        suite = unittest.defaultTestLoader.loadTestsFromModule(module)
    except Exception:  # noqa: BLE001 - any import failure becomes the file's own entry
        return [(name, "-", {})]
    tests = list(_cases(suite))
    if any(isinstance(test, unittest.loader._FailedTest) for test in tests):
        return [(name, "-", {})]
    listed = []
    seen_classes = set()
    for test in tests:
        cls = type(test)
        if cls.__module__ != name:
            continue  # a class imported from another file is listed there
        if sanitizers and not getattr(cls, "SANITIZER_RUN", True):
            continue
        properties = {}
        if getattr(cls, "CTEST_PROCESSORS", None):
            properties["PROCESSORS"] = str(cls.CTEST_PROCESSORS)
        if getattr(cls, "CTEST_RESOURCE_LOCK", None):
            properties["RESOURCE_LOCK"] = cls.CTEST_RESOURCE_LOCK
        if getattr(cls, "SHARED_SET_UP", False):
            if cls in seen_classes:
                continue
            seen_classes.add(cls)
            selector = cls.__qualname__
        else:
            selector = "%s.%s" % (cls.__qualname__, test._testMethodName)
        listed.append(("%s.%s" % (name, selector), selector, properties))
    return listed


def main(argv):
    sanitizers = bool(argv) and argv[0] == "--sanitizers"
    if sanitizers:
        argv = argv[1:]
    for path in argv:
        for name, selector, properties in entries(path, sanitizers):
            print(" ".join([name, selector] + ["%s=%s" % item for item in sorted(properties.items())]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
