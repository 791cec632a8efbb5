"""CPython's coroutines and the kit's native ones side by side, through one
table of misuse (coroutine_cases.py): the same outcome, type and text."""
import json

import pytest

import coroutine_cases as cases

# Runs one case in a fresh interpreter: a crash fails that case alone.
CHILD = """
import importlib.util, json, sys
spec = importlib.util.spec_from_file_location("coroutine_cases", sys.argv[1])
cases = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cases)
print(json.dumps(cases.run(sys.argv[2])))
"""


@pytest.mark.parametrize("name", list(cases.CASES))
def test_native_coroutine_behaves_as_cpythons(name, python):
    if name in cases.ISOLATED:
        seen = json.loads(python(CHILD, cases.__file__, name))
    else:
        seen = json.loads(json.dumps(cases.run(name)))
    assert seen["native"] == seen["python"]
