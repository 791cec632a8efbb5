"""CPython's generators and the kit's native ones side by side, through one
table of misuse (generator_cases.py): the same outcome, type and text."""
import pytest

import coroutine_cases
import generator_cases as cases


@pytest.mark.parametrize("name", list(cases.CASES))
def test_native_generator_behaves_as_cpythons(name, python):
    seen = coroutine_cases.outcomes(cases, name, python)
    assert seen["native"] == seen["python"]
