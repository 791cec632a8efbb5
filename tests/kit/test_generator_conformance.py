"""CPython's generators and the kit's native ones side by side, through one
table of misuse (support/generator_cases.py): the same outcome, type and text."""
import pytest

from support import generator_cases as cases
from support.conformance import outcomes


@pytest.mark.parametrize("name", list(cases.CASES))
def test_native_generator_behaves_as_cpythons(name, python):
    seen = outcomes(cases, name, python)
    assert seen["native"] == seen["python"]
