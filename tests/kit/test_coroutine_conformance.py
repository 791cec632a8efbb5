"""CPython's coroutines and the kit's native ones side by side, through one
table of misuse (support/coroutine_cases.py): the same outcome, type and text."""
import pytest

from support import coroutine_cases as cases
from support.conformance import outcomes


@pytest.mark.parametrize("name", list(cases.CASES))
def test_native_coroutine_behaves_as_cpythons(name, python):
    seen = outcomes(cases, name, python)
    assert seen["native"] == seen["python"]
