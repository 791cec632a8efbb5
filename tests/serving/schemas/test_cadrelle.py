"""The prompt-format record."""

import importlib
import json
import pathlib
import types
from typing import Optional

import pydantic
import pytest

import brindlex.serving.schemas.cadrelle as c

TEMPLATE = (
    "{preamble}{system_header}{newline_after_system_header}{system_message}{newlines_after_system}"
    "{user_header}{newline_after_user_header}{prompt}{newlines_after_user}"
)

FIELDS = [
    ("cadrelle", str, TEMPLATE, "The format of the prompt"),
    ("preamble", Optional[str], "", "The preamble of the prompt"),
    ("system_header", Optional[str], "### System Message", "The system header of the prompt"),
    ("newline_after_system_header", Optional[str], "\n", "Newline after system header"),
    ("newlines_after_system", Optional[str], "\n\n", "Newlines after system message"),
    ("user_header", Optional[str], "### User Message", "The user header of the prompt"),
    ("newline_after_user_header", Optional[str], "\n", "Newline after user header"),
    ("newlines_after_user", Optional[str], "\n\n", "Newlines after user message"),
    ("assistant_header", Optional[str], "### Assistant", "The assistant header of the prompt"),
    ("newline_after_assistant_header", Optional[str], "\n", "Newline after assistant header"),
    ("newlines_after_assistant", Optional[str], "\n\n", "Newlines after assistant message"),
]
NAMES = [f[0] for f in FIELDS]


def test_module_is_native_and_alone():
    assert c.__file__.endswith(".so")
    pkg = importlib.import_module("brindlex.serving.schemas")
    assert not [p for d in pkg.__path__ if (p := pathlib.Path(d, "cadrelle.py")).exists()]
    assert [k for k in vars(c) if not k.startswith("__")] == ["BaseModel", "Field", "Optional", "PromptFormat"]
    assert (c.BaseModel, c.Field, c.Optional) == (pydantic.BaseModel, pydantic.Field, Optional)


def test_record_shape():
    cls = c.PromptFormat
    assert cls.__bases__ == (pydantic.BaseModel,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (c.__name__, "PromptFormat", "An object with formatting details")
    assert "Config" not in vars(cls) and not cls.model_config.get("from_attributes")
    fields = cls.model_fields
    assert [(n, f.annotation, f.default, f.description) for n, f in fields.items()] == FIELDS
    schema = cls.model_json_schema()
    assert schema["description"] == "An object with formatting details"
    assert [(n, p["description"], p["default"]) for n, p in schema["properties"].items()] == [
        (n, d, v) for n, _, v, d in FIELDS
    ]
    assert "required" not in schema


def test_defaults_and_json_form():
    rec = c.PromptFormat()
    assert [getattr(rec, n) for n in NAMES] == [f[2] for f in FIELDS]
    assert "\r" not in "".join(f[2] for f in FIELDS)
    data = json.loads(rec.model_dump_json())
    assert list(data) == NAMES and data["cadrelle"] == TEMPLATE


@pytest.mark.parametrize("name", NAMES[1:])
def test_optional_fields_take_none(name):
    assert getattr(c.PromptFormat(**{name: None}), name) is None


@pytest.mark.parametrize(
    "changes, loc",
    [
        ({"cadrelle": None}, ("cadrelle",)),
        ({"cadrelle": 42}, ("cadrelle",)),
        ({"user_header": ["### User"]}, ("user_header",)),
    ],
    ids=["cadrelle-none", "cadrelle-int", "header-list"],
)
def test_wrong_types_are_refused(changes, loc):
    with pytest.raises(pydantic.ValidationError) as err:
        c.PromptFormat(**changes)
    assert [e["loc"] for e in err.value.errors()] == [loc]


@pytest.mark.parametrize("template", ["{bos}{prompt}{eos}", "plain text", ""], ids=["other-placeholders", "none", "empty"])
def test_any_template_is_kept(template):
    assert c.PromptFormat(cadrelle=template).cadrelle == template


def test_no_validation_from_attributes():
    with pytest.raises(pydantic.ValidationError):
        c.PromptFormat.model_validate(types.SimpleNamespace(cadrelle="x"))
