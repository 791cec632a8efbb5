"""The common base model: its shape, and which pydantic operation each builder runs."""

import importlib
import pathlib
import types
import warnings

import pydantic
import pytest
from pydantic._internal._model_construction import ModelMetaclass

import brindlex.services.embedding.schemas.solvane as solvane

DOC = "extending pydantic's BaseModel to account for rollback to 1.x to support Ray more easily\n    "


def test_module_is_native_and_alone():
    assert solvane.__file__.endswith(".so")
    pkg = importlib.import_module("brindlex.services.embedding.schemas")
    assert not [p for d in pkg.__path__ if (p := pathlib.Path(d, "solvane.py")).exists()]
    assert solvane.__doc__ is None
    assert [k for k in vars(solvane) if not k.startswith("__")] == ["PydanticBaseModel", "BaseModel"]
    assert solvane.PydanticBaseModel is pydantic.BaseModel


def test_class_shape():
    cls = solvane.BaseModel
    assert cls.__bases__ == (pydantic.BaseModel,)
    assert type(cls) is ModelMetaclass
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == (solvane.__name__, "BaseModel", DOC)
    assert cls.model_fields == {}
    assert [k for k in vars(cls) if k in ("model_validate", "from_orm", "Config")] == [
        "model_validate",
        "from_orm",
        "Config",
    ]
    assert isinstance(vars(cls)["model_validate"], classmethod)
    assert isinstance(vars(cls)["from_orm"], classmethod)
    config = cls.Config
    assert config.__bases__ == (object,) and config.__doc__ is None
    assert {k: v for k, v in vars(config).items() if not k.startswith("__")} == {"from_attributes": True}
    assert cls.model_config["from_attributes"] is True


# The native base and the host's stand-in for the serving package must behave alike.
@pytest.fixture(params=["native", "host"])
def base(request):
    if request.param == "native":
        return solvane.BaseModel
    return importlib.import_module("brindlex.serving.schemas.solvane").BaseModel


@pytest.fixture
def Rec(base):
    class Rec(base):
        a: int
        b: str = "x"

    return Rec


def test_v2_model_validate_mapping_and_attributes(Rec):
    for source in ({"a": 1, "b": "y"}, types.SimpleNamespace(a=1, b="y")):
        rec = Rec.model_validate(source)
        assert type(rec) is Rec and (rec.a, rec.b) == (1, "y")
    assert Rec.model_validate(types.SimpleNamespace(a=2)).b == "x"


def test_v2_keywords_pass_through(Rec):
    assert Rec.model_validate({"a": "1"}).a == 1
    with pytest.raises(pydantic.ValidationError):
        Rec.model_validate({"a": "1"}, strict=True)
    with pytest.raises(TypeError):
        Rec.model_validate({"a": 1}, no_such_option=True)


def test_v2_from_orm_is_pydantics(Rec):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rec = Rec.from_orm(types.SimpleNamespace(a=3))
    assert type(rec) is Rec and rec.a == 3
    assert any(issubclass(w.category, pydantic.PydanticDeprecatedSince20) for w in caught)
    with pytest.raises(pydantic.ValidationError):
        Rec.from_orm(types.SimpleNamespace(b="no a"))


def fake(name):
    """A stand-in for one pydantic class method that tells who ran and with what."""
    return classmethod(lambda cls, *args, **kwargs: (name, cls, args, kwargs))


@pytest.fixture
def offers(monkeypatch):
    """Make pydantic's base model offer exactly the named operations."""

    def apply(*names):
        for name in ("model_validate", "from_orm"):
            if name in names:
                monkeypatch.setattr(pydantic.BaseModel, name, fake("pydantic." + name))
            else:
                monkeypatch.delattr(pydantic.BaseModel, name)

    return apply


CONSTRUCT = "construct"

OUTCOMES = [
    pytest.param(("model_validate", "from_orm"), "pydantic.model_validate", "pydantic.from_orm", id="both"),
    pytest.param(("from_orm",), "pydantic.from_orm", "pydantic.from_orm", id="from_orm-only"),
    pytest.param(("model_validate",), "pydantic.model_validate", CONSTRUCT, id="model_validate-only"),
    pytest.param((), CONSTRUCT, CONSTRUCT, id="neither"),
]


@pytest.mark.parametrize("offered, validate_runs, from_orm_runs", OUTCOMES)
def test_choice_of_operation(Rec, offers, offered, validate_runs, from_orm_runs):
    offers(*offered)
    for method, runs in (("model_validate", validate_runs), ("from_orm", from_orm_runs)):
        result = getattr(Rec, method)(a=1, b="y")
        if runs == CONSTRUCT:
            assert result == Rec(a=1, b="y") and type(result) is Rec
        else:
            assert result == (runs, Rec, (), {"a": 1, "b": "y"})


def test_arguments_reach_pydantic_unchanged(Rec, offers):
    offers("from_orm")
    source = object()
    assert Rec.model_validate(source, strict=True) == ("pydantic.from_orm", Rec, (source,), {"strict": True})


def test_construction_refuses_positional_arguments(Rec, offers):
    offers()
    with pytest.raises(TypeError):
        Rec.from_orm({"a": 1})
    with pytest.raises(pydantic.ValidationError):
        Rec.model_validate(b="y")


@pytest.mark.parametrize(
    "offered, expected",
    [
        pytest.param(("model_validate", "from_orm"), "pydantic.model_validate", id="both"),
        pytest.param(("from_orm",), "override", id="from_orm-only"),
        pytest.param(("model_validate",), "pydantic.model_validate", id="model_validate-only"),
        pytest.param((), "override", id="neither"),
    ],
)
def test_subclass_from_orm_runs_only_without_pydantic_model_validate(Rec, offers, offered, expected):
    class Sub(Rec):
        @classmethod
        def from_orm(cls, *args, **kwargs):
            return ("override", cls, args, kwargs)

    offers(*offered)
    assert Sub.model_validate(a=1) == (expected, Sub, (), {"a": 1})


def test_probe_skips_subclasses(Rec, offers):
    # A subclass's super() call lands in the base; the base must ask pydantic's
    # side, not the subclass again.
    class Mid(Rec):
        @classmethod
        def from_orm(cls, *args, **kwargs):
            return super().from_orm(*args, **kwargs)

    class Leaf(Mid):
        pass

    offers()
    assert Leaf.from_orm(a=5) == Leaf(a=5)
    assert type(Leaf.from_orm(a=5)) is Leaf


def test_choice_is_made_at_every_call(Rec, monkeypatch):
    assert Rec.model_validate({"a": 1}) == Rec(a=1)
    monkeypatch.setattr(pydantic.BaseModel, "model_validate", fake("late"))
    assert Rec.model_validate({"a": 1})[0] == "late"
    monkeypatch.undo()
    assert Rec.model_validate({"a": 1}) == Rec(a=1)


class Raising:
    def __init__(self, exc):
        self.exc = exc

    def __get__(self, obj, owner=None):
        raise self.exc


def test_probe_errors(Rec, monkeypatch):
    # Only AttributeError means absent; anything else reaches the caller.
    monkeypatch.setattr(pydantic.BaseModel, "from_orm", Raising(AttributeError("gone")))
    assert Rec.from_orm(a=1) == Rec(a=1)
    monkeypatch.setattr(pydantic.BaseModel, "model_validate", Raising(RuntimeError("probe broke")))
    # getattr() of the patched-in descriptor raises, so monkeypatch must not look first.
    monkeypatch.setattr(pydantic.BaseModel, "from_orm", fake("pydantic.from_orm"), raising=False)
    with pytest.raises(RuntimeError, match="probe broke"):
        Rec.model_validate(a=1)


def test_mutual_fallback_ends_in_recursion_error(Rec, monkeypatch):
    # A pydantic whose from_orm delegates to model_validate, with model_validate gone.
    monkeypatch.delattr(pydantic.BaseModel, "model_validate")
    monkeypatch.setattr(
        pydantic.BaseModel, "from_orm", classmethod(lambda cls, *a, **k: cls.model_validate(*a, **k))
    )
    with pytest.raises(RecursionError):
        Rec.model_validate(a=1)
