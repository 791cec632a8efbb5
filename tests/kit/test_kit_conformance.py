"""Native functions and the kit's layers beside the Python they stand for, through one table
(support/kit_cases.py): the same outcome."""
import pytest

from support import kit_cases as cases
from support.conformance import outcomes


@pytest.mark.parametrize("name", list(cases.CASES))
def test_native_code_behaves_as_the_python_it_stands_for(name, python):
    seen = outcomes(cases, name, python)
    assert seen["native"] == seen["python"]
