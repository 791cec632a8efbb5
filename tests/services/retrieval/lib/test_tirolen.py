"""The retrieval path filter: construction, `allowed`, its steps and table names."""

import collections
import contextlib
import copy
import fnmatch
import gc
import inspect
import os
import pathlib
import pickle
import random
import re
import subprocess
import sys
import textwrap
import typing
import weakref
from typing import Dict, List, Optional, Tuple, Union
from unittest import mock

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import brindlex.services.retrieval.lib.tirolen as t
from brindlex.services.retrieval.lib.tirolen import PathSpec
from support.processes import scaled

SUPPORTED = ["csv", "tsv", "json", "parquet", "avro"]


class Text(str):
    pass


def test_module_shape():
    assert t.SUPPORTED_FILE_TYPES == SUPPORTED
    assert t.SUPPORTED_COMPRESSIONS == ["gz", "bz2", "gzip"]
    assert (t.fnmatch, t.re) == (fnmatch, re)
    assert t.os.path.splitext  # the interpreter's os module
    assert PathSpec.__bases__ == (object,)
    assert (PathSpec.__module__, PathSpec.__qualname__) == (t.__name__, "PathSpec")
    methods = ["__init__", "_normalize_and_validate_patterns", "_validate_file_types", "allowed",
               "_check_file_type", "_is_default_extension_allowed", "extract_table_name_and_path"]
    assert [n for n in vars(PathSpec) if n in methods] == methods
    assert all(inspect.isroutine(getattr(PathSpec, n)) for n in methods)
    assert PathSpec.allowed.__qualname__ == "PathSpec.allowed"


def test_signatures():
    patterns = Union[str, List[str], Dict[str, str]]
    sig = inspect.signature(PathSpec.__init__)
    assert [(p.name, p.default, p.annotation) for p in list(sig.parameters.values())[1:]] == [
        ("include", "*", patterns),
        ("exclude", None, Optional[List[str]]),
        ("file_types", None, Optional[List[str]]),
        ("default_extension", None, Optional[str]),
    ]
    path_ops = {"allowed": bool, "_check_file_type": bool, "_is_default_extension_allowed": bool,
                "extract_table_name_and_path": Tuple[str, str]}
    for name, result in path_ops.items():
        sig = inspect.signature(getattr(PathSpec, name))
        assert str(sig).startswith("(self, path: str)") and sig.return_annotation == result
    assert inspect.signature(PathSpec._validate_file_types).parameters["file_types"].annotation == List[str]
    assert inspect.signature(PathSpec._normalize_and_validate_patterns).return_annotation == List[str]


# Construction -------------------------------------------------------------------------------

def test_defaults():
    spec = PathSpec()
    assert vars(spec) == {"include": ["*"], "exclude": [], "file_types": SUPPORTED, "default_extension": None}
    assert list(vars(spec)) == ["include", "exclude", "file_types", "default_extension"]


S = Text("data/*.csv")


@pytest.mark.parametrize(
    "include, expected",
    [
        ("*.csv", ["*.csv"]),
        (S, [S]),
        (["a/*", "b/*", "a/*"], ["a/*", "b/*", "a/*"]),
        ([], []),
        ({"orders": "orders/*.csv", "users": "users/*"}, ["orders/*.csv", "users/*"]),
        (collections.OrderedDict(b="b/*", a="a/*"), ["b/*", "a/*"]),
        (["[", "[!]", "{a,b}", "[z-a]", ""], ["[", "[!]", "{a,b}", "[z-a]", ""]),
    ],
    ids=["text", "text-subclass", "list-duplicates-kept", "empty-list", "mapping-values", "ordered-dict",
         "odd-but-valid-globs"],
)
def test_include_normalisation(include, expected):
    spec = PathSpec(include=include)
    assert spec.include == expected
    assert spec.include is not include
    source = [include] if isinstance(include, str) else list(include.values()) if isinstance(include, dict) else include
    assert all(kept is given for kept, given in zip(spec.include, source))  # the glob texts themselves


def test_list_subclass_include_is_taken_as_is():
    class Patterns(list):
        pass

    spec = PathSpec(include=Patterns(["a/*"]))
    assert spec.include == ["a/*"] and type(spec.include) is list


@pytest.mark.parametrize("exclude", [None, []], ids=["none", "empty"])
def test_no_exclude(exclude):
    spec = PathSpec(exclude=exclude)
    assert spec.exclude == [] and spec.allowed("a.csv")


def test_exclude_is_a_new_list():
    given = ["*/tmp/*"]
    spec = PathSpec(exclude=given)
    assert spec.exclude == given and spec.exclude is not given


@pytest.mark.parametrize("file_types", [None, []], ids=["none", "empty"])
def test_file_types_default_to_the_shared_module_list(file_types):
    a, b = PathSpec(file_types=file_types), PathSpec()
    assert a.file_types is t.SUPPORTED_FILE_TYPES and b.file_types is t.SUPPORTED_FILE_TYPES


def test_given_file_types_are_the_callers_list():
    given = ["json", "csv", "json"]
    spec = PathSpec(file_types=given)
    assert spec.file_types is given and given == ["json", "csv", "json"]
    assert spec.allowed("a.json") and not spec.allowed("a.parquet")
    given.append("parquet")  # the filter reads the very list it was given
    assert spec.allowed("a.parquet")


def test_module_list_is_read_when_a_filter_is_built(monkeypatch):
    patched = ["csv", "xlsx"]
    monkeypatch.setattr(t, "SUPPORTED_FILE_TYPES", patched)
    assert PathSpec().file_types is patched
    assert PathSpec(file_types=["xlsx"]).allowed("a.xlsx")
    with pytest.raises(ValueError, match=r"^Unsupported file types: \{'json'\}$"):
        PathSpec(file_types=["json"])


@pytest.mark.parametrize("default_extension", [None, "csv", "", ".txt"], ids=["none", "csv", "empty", "dotted"])
def test_default_extension_is_stored_as_given(default_extension):
    assert PathSpec(default_extension=default_extension).default_extension == default_extension


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"include": None}, "Invalid pattern type: <class 'NoneType'>. Expected str, List[str], or Dict[str, str]."),
        ({"include": ("a/*",)}, "Invalid pattern type: <class 'tuple'>. Expected str, List[str], or Dict[str, str]."),
        ({"include": b"a/*"}, "Invalid pattern type: <class 'bytes'>. Expected str, List[str], or Dict[str, str]."),
        ({"include": {"a/*"}}, "Invalid pattern type: <class 'set'>. Expected str, List[str], or Dict[str, str]."),
        ({"include": ["a/*", 3]}, "Invalid pattern: 3. Must be a string."),
        ({"include": [None]}, "Invalid pattern: None. Must be a string."),
        ({"include": {"orders": 3.5}}, "Invalid pattern: 3.5. Must be a string."),
        ({"include": [pathlib.PurePosixPath("a/b")]}, "Invalid pattern: a/b. Must be a string."),
        ({"exclude": ["a", b"x"]}, "Invalid pattern: b'x'. Must be a string."),
        ({"exclude": [["a"]]}, "Invalid pattern: ['a']. Must be a string."),
        ({"file_types": ["xlsx"]}, "Unsupported file types: {'xlsx'}"),
        ({"file_types": ["csv", "CSV"]}, "Unsupported file types: {'CSV'}"),
        ({"file_types": ["csv", ".csv", "csv.gz"]}, f"Unsupported file types: {set(['csv', '.csv', 'csv.gz']) - set(t.SUPPORTED_FILE_TYPES)}"),
        ({"file_types": ["gz"]}, "Unsupported file types: {'gz'}"),
        ({"file_types": [1]}, "Unsupported file types: {1}"),
    ],
    ids=["include-none", "include-tuple", "include-bytes", "include-set", "include-int-element",
         "include-none-element", "mapping-float-value", "path-object-element", "exclude-bytes-element",
         "exclude-list-element", "unsupported-type", "case-matters", "several-unsupported", "compression",
         "int-file-type"],
)
def test_configuration_errors(kwargs, message):
    with pytest.raises(ValueError) as err:
        PathSpec(**kwargs)
    assert str(err.value) == message


def test_unhashable_file_type_raises_the_interpreters_error():
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        PathSpec(file_types=[["csv"]])


def test_first_bad_pattern_ends_construction():
    spec = PathSpec.__new__(PathSpec)
    with pytest.raises(ValueError, match="Invalid pattern: 3"):
        spec.__init__(include=["a/*"], exclude=["b/*", 3, None], file_types=["xlsx"])
    assert vars(spec) == {"include": ["a/*"]}


def test_untranslatable_pattern(monkeypatch):
    """A translation that does not compile is refused, chained to the regex error."""
    real = fnmatch.translate
    monkeypatch.setattr(fnmatch, "translate", lambda p: "(" if p == "bad*" else real(p))
    with pytest.raises(ValueError) as err:
        PathSpec(include=["ok/*", "bad*"])
    assert str(err.value) == "Invalid fnmatch pattern: bad*"
    assert isinstance(err.value.__context__, re.error)
    assert err.value.__cause__ is None and not err.value.__suppress_context__


def test_untranslatable_pattern_inside_an_except_block(monkeypatch):
    monkeypatch.setattr(fnmatch, "translate", lambda p: "[")
    try:
        raise KeyError("outer")
    except KeyError as outer:
        with pytest.raises(ValueError) as err:
            PathSpec(include=Text("x"))
        assert isinstance(err.value.__context__, re.error)
        assert err.value.__context__.__context__ is outer
    assert str(err.value) == "Invalid fnmatch pattern: x"


def test_other_translation_errors_pass_through(monkeypatch):
    def broken(p):
        raise RuntimeError("translate broke")

    monkeypatch.setattr(fnmatch, "translate", broken)
    with pytest.raises(RuntimeError, match="translate broke"):
        PathSpec()


@pytest.mark.parametrize(
    "kwargs, name, expected, got",
    [
        ({"exclude": "a/*"}, "exclude", "list", "str"),
        ({"exclude": ("a/*",)}, "exclude", "list", "tuple"),
        ({"exclude": collections.UserList(["a"])}, "exclude", "list", "UserList"),
        ({"file_types": ("csv",)}, "file_types", "list", "tuple"),
        ({"file_types": "csv"}, "file_types", "list", "str"),
        ({"default_extension": 3}, "default_extension", "str", "int"),
        ({"default_extension": Text("csv")}, "default_extension", "str", "Text"),
        ({"default_extension": b"csv"}, "default_extension", "str", "bytes"),
    ],
    ids=["exclude-text", "exclude-tuple", "exclude-userlist", "types-tuple", "types-text", "ext-int",
         "ext-text-subclass", "ext-bytes"],
)
def test_constructor_type_checks(kwargs, name, expected, got):
    with pytest.raises(TypeError) as err:
        PathSpec(**kwargs)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


def test_exclude_list_subclass_is_refused():
    class Patterns(list):
        pass

    with pytest.raises(TypeError, match=r"expected list, got Patterns"):
        PathSpec(exclude=Patterns(["a"]))


def test_arguments_by_position_and_name():
    spec = PathSpec("a/*", ["a/tmp/*"], ["csv"], "csv")
    assert vars(spec) == vars(PathSpec(default_extension="csv", file_types=["csv"], exclude=["a/tmp/*"],
                                       include="a/*"))
    with pytest.raises(TypeError):
        PathSpec("a/*", None, None, None, None)


def test_validate_file_types_directly():
    spec = PathSpec()
    given = ["csv"]
    assert spec._validate_file_types(given) is given
    assert spec._validate_file_types(file_types=[]) == []
    with pytest.raises(TypeError, match=r"Argument 'file_types' has incorrect type \(expected list, got NoneType\)"):
        spec._validate_file_types(None)


def test_normalize_directly():
    spec = PathSpec()
    assert spec._normalize_and_validate_patterns({"k": "v/*"}) == ["v/*"]
    given = ["a"]
    assert spec._normalize_and_validate_patterns(patterns=given) == given
    assert spec._normalize_and_validate_patterns(given) is not given


# allowed ----------------------------------------------------------------------------------

DEFAULT = {}
CSV_DEFAULT = {"default_extension": "csv"}
DATA = {"include": ["data/*", "exports/*"], "exclude": ["*/tmp/*", "*/.*"]}


@pytest.mark.parametrize(
    "config, path, expected",
    [
        (DEFAULT, "data/a.csv", True),
        (DEFAULT, "data/a.CSV", False),
        (DEFAULT, "data/a.txt", False),
        (DEFAULT, "data/README", True),
        (DEFAULT, ".hidden", True),
        (DEFAULT, "data/.hidden", True),
        (DEFAULT, "data/..csv", True),  # only leading dots: no extension
        (DEFAULT, "data/.csv", True),
        (DEFAULT, "data/archive.csv.gz", False),
        (DEFAULT, "data/a.", False),  # extension "." strips to nothing, yet is not empty
        (DEFAULT, "data/a.csv.", False),
        (DEFAULT, "data/a..csv", True),
        (DEFAULT, "data.d/README", True),  # a dot in a folder is no extension
        (DEFAULT, "data.csv/", True),
        (DEFAULT, "", True),
        (DEFAULT, "a.parquet", True),
        (DEFAULT, "données/é.json", True),
        (DEFAULT, "😀/\udc80.avro", True),
        (DEFAULT, "a.csv\n", False),
        (CSV_DEFAULT, "data/README", False),
        (CSV_DEFAULT, "data/.hidden", False),
        (CSV_DEFAULT, "data/a.csv", True),
        ({"default_extension": ""}, "data/README", False),
        ({"include": "*.csv"}, "a/b/c.csv", True),
        ({"include": "*.csv"}, "a/b/c.json", False),
        ({"include": "data/*"}, "data/x/y/z.csv", True),
        ({"include": "data/*"}, "other/a.csv", False),
        ({"include": "data/?.csv"}, "data/ab.csv", False),
        ({"include": "Data/*"}, "data/a.csv", False),
        ({"include": "{a,b}/*"}, "a/x.csv", False),
        ({"include": "{a,b}/*"}, "{a,b}/x.csv", True),
        ({"include": "[!.]*"}, ".git/a.csv", False),
        (DATA, "data/a.csv", True),
        (DATA, "exports/2024/a.tsv", True),
        (DATA, "data/tmp/a.csv", False),
        (DATA, "data/.a.csv", False),
        (DATA, "data/x/.cache/a.csv", False),
        (DATA, "raw/a.csv", False),
        (DATA, "data/a.xlsx", False),
        ({"file_types": ["json"]}, "a.csv", False),
        ({"file_types": ["json"]}, "a.json", True),
        ({"file_types": ["json"], "default_extension": "json"}, "a", False),
        ({"include": [], "exclude": []}, "a.csv", False),
        ({"include": ["", "*"]}, "", True),
        ({"exclude": ["*"]}, "a.csv", False),
    ],
)
def test_allowed(config, path, expected):
    assert PathSpec(**config).allowed(path) is expected


def test_exclude_is_not_tried_without_an_include_match():
    spec = PathSpec(include=["data/*"])
    spec.exclude = [object()]  # would make fnmatch raise if it were tried
    assert spec.allowed("other/a.csv") is False
    with pytest.raises(TypeError):
        spec.allowed("data/a.csv")


@pytest.mark.parametrize("op", ["allowed", "_check_file_type", "_is_default_extension_allowed",
                                "extract_table_name_and_path"])
@pytest.mark.parametrize("path, got", [(3, "int"), (b"a.csv", "bytes"), (Text("a.csv"), "Text"),
                                       (None, "NoneType"), (pathlib.PurePosixPath("a.csv"), "PurePosixPath")],
                         ids=["int", "bytes", "text-subclass", "none", "path-object"])
def test_path_must_be_exactly_text(op, path, got):
    with pytest.raises(TypeError) as err:
        getattr(PathSpec(), op)(path)
    assert str(err.value) == f"Argument 'path' has incorrect type (expected str, got {got})"


def test_path_by_name():
    spec = PathSpec()
    assert spec.allowed(path="a.csv") and spec.extract_table_name_and_path(path="a") == ("*", "a")


@pytest.mark.parametrize(
    "path, file_type, default_allowed",
    [
        ("a.csv", True, False),
        ("a.CSV", False, False),
        ("a", False, True),
        ("a.", False, False),
        ("a..", False, False),
        (".csv", False, True),
        ("a/.b.csv", True, False),
        ("a.b/c", False, True),
        ("a.csv.gz", False, False),
        ("x.json", True, False),
    ],
)
def test_steps(path, file_type, default_allowed):
    spec = PathSpec()
    assert spec._check_file_type(path) is file_type
    assert spec._is_default_extension_allowed(path) is default_allowed
    assert PathSpec(default_extension="csv")._is_default_extension_allowed(path) is False


def test_steps_read_the_attributes_at_each_call():
    spec = PathSpec()
    spec.default_extension = "csv"
    assert not spec._is_default_extension_allowed("README")
    spec.file_types = ("txt",)
    assert spec._check_file_type("a.txt") and not spec._check_file_type("a.csv")
    spec.include = ["x/*"]
    spec.exclude = ("x/y/*",)
    assert spec.allowed("x/a.txt") and not spec.allowed("x/y/a.txt") and not spec.allowed("a.txt")


def test_file_types_are_compared_as_the_interpreter_compares():
    class Loose:
        def __eq__(self, other):
            return other == "csv" or other == "weird"

        __hash__ = object.__hash__

    spec = PathSpec(file_types=["json"])
    spec.file_types.append(Loose())
    assert spec._check_file_type("a.weird") and spec._check_file_type("a.json")
    assert not spec._check_file_type("a.tsv")


def test_subclass_steps_are_used():
    class Everything(PathSpec):
        def _check_file_type(self, path):
            return path.endswith(".txt")

        def _is_default_extension_allowed(self, path):
            return "maybe"

    spec = Everything(include="data/*")
    assert spec.allowed("data/a.txt") is True
    assert spec.allowed("data/a.csv") == "maybe"
    assert spec.allowed("other/a.txt") is False


def test_subclass_normalisation_is_used():
    class Upper(PathSpec):
        def _normalize_and_validate_patterns(self, patterns):
            return [p.upper() for p in super()._normalize_and_validate_patterns(patterns)]

    spec = Upper(include="data/*")
    assert spec.include == ["DATA/*"] and spec.allowed("DATA/a.csv") and not spec.allowed("data/a.csv")


def test_replaced_pattern_lists_are_followed():
    spec = PathSpec(include=["a/*"])
    spec.include.append("b/*")
    spec.include[0] = Text("c/*")
    assert spec.allowed("b/x.csv") and spec.allowed("c/x.csv") and not spec.allowed("a/x.csv")
    spec.include = iter(["d/*"])
    assert spec.allowed("d/x.csv")


def test_patterns_that_are_not_text_any_more_go_to_fnmatch():
    spec = PathSpec(include=["a/*"])
    spec.include.append(pathlib.PurePosixPath("b/*"))  # fnmatch takes path-like patterns
    assert spec.allowed("a/x.csv") and spec.allowed("b/x.csv") and not spec.allowed("c/x.csv")
    spec.include.append(b"c/*")
    with pytest.raises(TypeError):
        spec.allowed("c/x.csv")


def _subclass_property(spec, name, value):
    spec.__class__ = type("Sub", (PathSpec,), {})
    setattr(spec.__class__, name, property(lambda self: value))


@pytest.mark.parametrize(
    "change, path, before, after",
    [
        (lambda s: setattr(s, "include", ["b/*"]), "a/x.csv", True, False),
        (lambda s: s.include.__setitem__(0, "b/*"), "a/x.csv", True, False),
        (lambda s: s.exclude.append("*/x.csv"), "a/x.csv", True, False),
        (lambda s: setattr(s, "exclude", ("a/*",)), "a/x.csv", True, False),
        (lambda s: s.file_types.append("txt"), "a/x.txt", False, True),
        (lambda s: setattr(s, "default_extension", "csv"), "a/README", True, False),
        (lambda s: setattr(s, "_check_file_type", lambda path: True), "a/x.txt", False, True),
        (lambda s: setattr(s, "_is_default_extension_allowed", lambda path: False), "a/README", True, False),
        (lambda s: _subclass_property(s, "include", ["b/*"]), "a/x.csv", True, False),
        (lambda s: _subclass_property(s, "default_extension", "csv"), "a/README", True, False),
        (lambda s: setattr(s, "__dict__", dict(vars(s), include=["b/*"])), "a/x.csv", True, False),
        (lambda s: setattr(type(s), "_check_file_type", lambda self, path: True), "a/x.txt", False, True),
    ],
    ids=["include-replaced", "include-item", "exclude-appended", "exclude-tuple", "file-types-appended",
         "default-extension-set", "type-step-on-instance", "default-step-on-instance", "include-property",
         "default-extension-property", "dict-replaced", "step-on-class"],
)
def test_changes_after_answers_are_seen(change, path, before, after):
    """A filter that has answered already answers anew after any change to what it reads, called
    by position (the plainest call) as by keyword."""
    cls = type("Own", (PathSpec,), {})  # so that a change to the class stays within this test
    spec = cls(include=["a/*"], exclude=["*/tmp/*"], file_types=["csv"])
    calls = (lambda: spec.allowed(path), lambda: spec.allowed(path=path))
    for _ in range(2):
        assert all(call() is before for call in calls)
    change(spec)
    for _ in range(2):
        assert all(call() is after for call in calls)


def test_attributes_deleted_after_answers():
    spec = PathSpec(include=["a/*"])
    assert spec.allowed("a/x.csv")
    del spec.include
    with pytest.raises(AttributeError, match="include"):
        spec.allowed("a/x.csv")
    PathSpec.include = ["a/*"]  # found on the class now
    try:
        assert spec.allowed("a/x.csv") and not spec.allowed("b/x.csv")
    finally:
        del PathSpec.include


def test_many_filters_in_turn():
    specs = [PathSpec(include=[f"d{i}/*", f"e{i}/*"], exclude=[f"*/x{i}"]) for i in range(2_000)]
    for _ in range(2):
        for i, spec in enumerate(specs):
            assert spec.allowed(f"e{i}/a.csv") and not spec.allowed(f"d{i}/x{i}")
            assert not spec.allowed(f"d{i + 1}/a.csv")


def test_filters_at_addresses_of_forgotten_ones():
    """With the registry emptied under them, filters go without the module hearing of it; new
    filters at their addresses (with new dicts and lists there too) answer for themselves. In
    an interpreter of its own: the module keeps the forgotten filters' entries."""
    code = textwrap.dedent("""
        import gc
        import os
        import brindlex.services.retrieval.lib.tirolen as t

        def make(prefix):
            return [t.PathSpec(include=[f"{prefix}{i}/*", "s/*"], exclude=[f"*/x{i}"]) for i in range(300)]

        old = make("d")
        for _ in range(2):
            assert all(spec.allowed(f"d{i}/a.csv") for i, spec in enumerate(old))
        old_ids = {id(spec) for spec in old}
        t._matchers.clear()
        del old
        gc.collect()
        new = make("e")
        # The addresses did come round again (the system allocator, as under the sanitizers,
        # holds freed blocks back: there the answers are all that is checked).
        assert old_ids & {id(spec) for spec in new} or os.environ.get("PYTHONMALLOC") == "malloc"
        for _ in range(2):
            for i, spec in enumerate(new):
                assert spec.allowed(f"e{i}/a.csv") and not spec.allowed(f"d{i}/a.csv")
                assert spec.allowed("s/a.csv") and not spec.allowed(f"s/x{i}")
        print("ok")
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=scaled(120),
                       env={**os.environ, "PYTHONPATH": ":".join(sys.path)})
    assert r.stdout == "ok\n", r.stderr


def test_many_patterns_in_one_filter():
    patterns = [f"p{i}/*" for i in range(40_000)]
    spec = PathSpec(include=patterns)
    assert spec.allowed("p0/a.csv") and spec.allowed("p39999/a.csv") and not spec.allowed("q/a.csv")


def test_pickle_and_copy_keep_the_filter():
    spec = PathSpec(include={"t": "raw/{table}*"}, exclude=["*/tmp/*"], file_types=["json"], default_extension="json")
    for clone in (pickle.loads(pickle.dumps(spec)), copy.deepcopy(spec), copy.copy(spec)):
        assert vars(clone) == vars(spec)
        assert clone.allowed("raw/{table}/a.json") and not clone.allowed("raw/{table}/tmp/a.json")
        assert clone.extract_table_name_and_path("raw/{table}x") == ("raw", "raw/{table}x")


# The steps of `allowed`, wherever they come from ---------------------------------------------

@pytest.fixture(params=["instance-attribute", "class-patch", "subclass", "getattribute"])
def replace_step(request):
    """Give a filter another step: set on the instance, patched on the class, defined by a
    subclass, or handed out by a subclass's __getattribute__."""
    with contextlib.ExitStack() as stack:
        def replace(spec, name, fn):
            if request.param == "instance-attribute":
                setattr(spec, name, fn)
            elif request.param == "class-patch":
                stack.enter_context(mock.patch.object(PathSpec, name, lambda self, path: fn(path)))
            elif request.param == "subclass":
                spec.__class__ = type("Replaced", (PathSpec,), {name: lambda self, path: fn(path)})
            else:
                def __getattribute__(self, attr):
                    return fn if attr == name else PathSpec.__getattribute__(self, attr)

                spec.__class__ = type("Redirected", (PathSpec,), {"__getattribute__": __getattribute__})
            return spec

        yield replace


@pytest.mark.parametrize(
    "name, result, path, expected, called",
    [
        ("_check_file_type", True, "data/a.txt", True, True),
        ("_check_file_type", 1, "data/a.txt", True, True),  # a true result makes the answer True itself
        ("_check_file_type", "", "data/README", True, True),  # a false one hands over to the next step
        ("_check_file_type", None, "data/a.csv", False, True),
        ("_is_default_extension_allowed", False, "data/README", False, True),
        ("_is_default_extension_allowed", "maybe", "data/a.txt", "maybe", True),  # returned as it is
        ("_is_default_extension_allowed", True, "data/a.csv", True, False),  # the file type decided first
    ],
    ids=["type-true", "type-truthy", "type-falsy", "type-none", "default-false", "default-as-is",
         "default-not-asked"],
)
def test_allowed_calls_the_steps_it_finds(replace_step, name, result, path, expected, called):
    calls = []
    spec = replace_step(PathSpec(include="data/*", exclude=["*/tmp/*"]), name,
                        lambda p: calls.append(p) or result)
    got = spec.allowed(path)
    assert got == expected and type(got) is type(expected)
    assert calls == ([path] if called else [])
    # Steps are asked nothing about paths that the patterns already refuse.
    assert spec.allowed("other/a.txt") is False and spec.allowed("data/tmp/a.txt") is False
    assert len(calls) == int(called)


def test_class_steps_come_back_when_the_patch_ends():
    spec = PathSpec()
    with mock.patch.object(PathSpec, "_check_file_type", return_value=True) as check:
        assert spec.allowed("a.txt") and PathSpec().allowed("a.txt")
        assert check.call_args_list == [mock.call("a.txt"), mock.call("a.txt")]
    assert not spec.allowed("a.txt") and spec.allowed("a.csv")
    spec._is_default_extension_allowed = lambda path: "instance"
    assert spec.allowed("README") == "instance"
    del spec._is_default_extension_allowed
    assert spec.allowed("README") is True


class BrokenBool:
    def __bool__(self):
        raise RuntimeError("bool broke")


class WrongBool:
    def __bool__(self):
        return 1


def step_result(result, monkeypatch):
    class Odd(PathSpec):
        def _check_file_type(self, path):
            return result

    return Odd()


def fnmatch_result(result, monkeypatch):
    spec = PathSpec()
    spec.include = [pathlib.PurePosixPath("*")]  # not a text: fnmatch decides
    monkeypatch.setattr(fnmatch, "fnmatch", lambda name, pat: result)
    return spec


@pytest.mark.parametrize("make", [step_result, fnmatch_result], ids=["file-type-step", "fnmatch-fallback"])
@pytest.mark.parametrize(
    "result, error, message",
    [(BrokenBool(), RuntimeError, "bool broke"),
     (WrongBool(), TypeError, "__bool__ should return bool, returned int")],
    ids=["bool-raises", "bool-not-bool"],
)
def test_truth_test_errors_reach_the_caller(make, result, error, message, monkeypatch):
    spec = make(result, monkeypatch)
    with pytest.raises(error, match=re.escape(message)) as err:
        spec.allowed("a.csv")
    assert type(err.value) is error


# Compiled patterns and their lifetime -----------------------------------------------------------

class PathLike:
    """A pattern that fnmatch takes (through os.fspath) and that a weak reference can watch."""

    def __init__(self, text):
        self.text = text

    def __fspath__(self):
        return self.text


def test_a_filter_holds_patterns_only_while_it_uses_them():
    spec = PathSpec(include=["a/*"])
    old = PathLike("b/*")
    spec.include.append(old)
    assert spec.allowed("b/x.csv")
    old_watch = weakref.ref(old)
    del old
    spec.include = ["c/*"]  # the next call compiles the new list and lets the old one go
    assert spec.allowed("c/x.csv") and not spec.allowed("b/x.csv")
    assert old_watch() is None

    current = PathLike("*/d/*")
    spec.exclude.append(current)
    assert not spec.allowed("c/d/x.csv") and spec.allowed("c/x.csv")
    current_watch = weakref.ref(current)
    del current, spec
    gc.collect()
    assert current_watch() is None


def test_dropped_filters_leave_nothing_behind():
    before = len(t._matchers)
    specs = [PathSpec(include=[f"d{i}/*"], exclude=[f"*/x{i}"]) for i in range(1_000)]
    assert all(spec.allowed(f"d{i}/a.csv") for i, spec in enumerate(specs))
    assert len(t._matchers) == before + 1_000
    del specs
    gc.collect()
    assert len(t._matchers) == before


@pytest.mark.parametrize(
    "members",
    [{"__eq__": lambda self, other: True},  # and so no hash: cannot be a dictionary key
     {"__eq__": lambda self, other: True, "__hash__": lambda self: 0}],
    ids=["unhashable", "all-equal"],
)
def test_filters_with_their_own_equality(members):
    cls = type("Custom", (PathSpec,), members)
    a, b = cls(include=["a/*"]), cls(include=["b/*"])
    for _ in range(2):
        assert a.allowed("a/x.csv") and not a.allowed("b/x.csv")
        assert b.allowed("b/x.csv") and not b.allowed("a/x.csv")
    a.include.append("c/*")
    assert a.allowed("c/x.csv") and a.extract_table_name_and_path("c/x") == ("c/*", "c/x")


def test_copies_compile_their_own_patterns():
    spec = PathSpec(include=["a/*"])
    clone = copy.copy(spec)  # shares the lists, skips the constructor
    clone.include = ["b/*"]
    assert spec.allowed("a/x.csv") and not spec.allowed("b/x.csv")
    assert clone.allowed("b/x.csv") and not clone.allowed("a/x.csv")


# The whole filter against the rules written plainly -----------------------------------------

class Reference:
    """The filter's rules in plain Python over fnmatch and os.path."""

    def __init__(self, include="*", exclude=None, file_types=None, default_extension=None):
        self.include = ([include] if isinstance(include, str)
                        else list(include.values()) if isinstance(include, dict) else list(include))
        self.exclude = list(exclude) if exclude else []
        self.file_types = file_types if file_types else SUPPORTED
        self.default_extension = default_extension

    def allowed(self, path):
        if not any(fnmatch.fnmatch(path, p) for p in self.include):
            return False
        if any(fnmatch.fnmatch(path, p) for p in self.exclude):
            return False
        return self._check_file_type(path) or self._is_default_extension_allowed(path)

    def _check_file_type(self, path):
        return os.path.splitext(path)[1].strip(".") in self.file_types

    def _is_default_extension_allowed(self, path):
        return os.path.splitext(path)[1] == "" and self.default_extension is None

    def extract_table_name_and_path(self, path):
        for p in self.include:
            if fnmatch.fnmatch(path, p):
                return p.split("{table}")[0].strip("/"), path
        return os.path.basename(path), path


def generated_paths(seed, count):
    rnd = random.Random(seed)
    folders = ["data", "exports", "raw", "logs", "tmp", ".cache", "données", "😀", "a.b", "{table}", "", "x1"]
    stems = ["part-0001", "orders", "README", ".hidden", ".", "report.final", "é", "x", "Q9", ""]
    exts = [".csv", ".CSV", ".tsv", ".json", ".parquet", ".avro", ".txt", ".csv.gz", ".", "..", "", "", ".😀"]
    paths = set()
    while len(paths) < count:
        parts = [rnd.choice(folders) for _ in range(rnd.randrange(4))] + [rnd.choice(stems) + rnd.choice(exts)]
        path = "/".join(parts)
        paths.add(rnd.choice(["", "", "", "/"]) + path + rnd.choice(["", "", "", "", "/"]))
    return sorted(paths)


class PlainSubclass(PathSpec):
    pass


class DelegatingSubclass(PathSpec):
    def _check_file_type(self, path):
        return super()._check_file_type(path)

    def _is_default_extension_allowed(self, path):
        return super()._is_default_extension_allowed(path)


END_TO_END_PATHS = generated_paths(11, 2_500)


@pytest.mark.parametrize("cls", [PathSpec, PlainSubclass, DelegatingSubclass],
                         ids=["class", "plain-subclass", "subclass-steps"])
@pytest.mark.parametrize(
    "config",
    [
        {},
        {"default_extension": "csv"},
        {"include": "*/.*", "default_extension": ""},
        {"include": ["data/*", "exports/*/*.csv"], "exclude": ["*/tmp/*", "*/.*"]},
        {"include": {"orders": "raw/{table}/*", "data": "data/{table}*", "all": "*"}},
        {"file_types": ["json", "csv"], "exclude": ["*.json"]},
        {"include": ["[!.]*/*.[ct]sv", "logs/?*/*", "*[é😀]*"], "exclude": ["*[0-9].*", "*/[!a-z]*"]},
        {"include": ["données/*", "😀*", "/*"], "exclude": ["*/é*"], "file_types": ["parquet"],
         "default_extension": "parquet"},
    ],
    ids=["defaults", "default-extension", "hidden-only", "include-exclude", "mapping-with-table",
         "file-types", "sets-and-marks", "non-ascii"],
)
def test_filter_agrees_with_the_rules(cls, config):
    spec, ref = cls(**config), Reference(**config)
    assert 0 < sum(map(ref.allowed, END_TO_END_PATHS)) < len(END_TO_END_PATHS)  # both answers come up
    for path in END_TO_END_PATHS:
        for op in ("allowed", "_check_file_type", "_is_default_extension_allowed", "extract_table_name_and_path"):
            got, expected = getattr(spec, op)(path), getattr(ref, op)(path)
            assert got == expected and type(got) is type(expected), (op, path)


# Every way through the module against the plain evaluator and fnmatch -------------------------
#
# One filter, built for each way `allowed` can take through the module: a plain call on a plain
# filter is answered from what its first call recorded; a call by keyword reads the attributes
# as they are (the plain evaluator); other steps, tuples, file types that are not plain str,
# patterns that are not text and patterns in another iterable each make a way of their own.

class Patterns:
    """An iterable of patterns that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = list(items)

    def __iter__(self):
        return iter(self.items)


def _by_position(spec, path):
    return spec.allowed(path)


def _by_keyword(spec, path):
    return spec.allowed(path=path)


def _tuples(spec):
    spec.include, spec.exclude = tuple(spec.include), tuple(spec.exclude)


def _file_types_not_plain(spec):
    spec.file_types = [Text(t) for t in spec.file_types]  # equal, but compared by the interpreter


def _patterns_not_text(spec):
    spec.include = [PathLike(p) for p in spec.include]
    spec.exclude = [PathLike(p) for p in spec.exclude]


def _patterns_iterable(spec):
    spec.include, spec.exclude = Patterns(spec.include), Patterns(spec.exclude)


def _changed_after_answers(spec):
    """Answer as another filter first, then take this one's attributes."""
    configured = vars(spec).copy()
    spec.__init__(include=["*", "x"], exclude=["*/tmp/*"], default_extension="json")
    assert spec.allowed("data/a.csv") and spec.allowed("data/b.csv")
    vars(spec).update(configured)


WAYS = {
    "recorded": (PathSpec, None, _by_position),
    "plain-evaluator": (PathSpec, None, _by_keyword),
    "steps-as-methods": (DelegatingSubclass, None, _by_position),
    "tuples": (PathSpec, _tuples, _by_position),
    "file-types-not-plain": (PathSpec, _file_types_not_plain, _by_position),
    "patterns-not-text": (PathSpec, _patterns_not_text, _by_position),
    "patterns-iterable": (PathSpec, _patterns_iterable, _by_position),
    "changed-after-answers": (PathSpec, _changed_after_answers, _by_position),
}

# Glob parts: the paths' own words (so that matches are common), stars, "?", sets, a literal
# that no path of one byte a code point holds, and a piece longer than a packed glob spells in
# place.
GLOB_PARTS = ["*", "*", "*", "?", "/", ".", "data", "a", "tmp", ".csv", ".json", "é", "€", "😀", "[a-z]",
              "[!.]", "[é😀]", "{table}", "l" * 300]
PATH_WORDS = ["data", "a", "tmp", "é", "€", "😀", "x", ".", "/", "l" * 300, ".csv", ".json", ".parquet",
              ".txt", ".csv.gz", ""]


def _path_like(glob, rnd):
    """A path the glob would match read literally, often with a slip, so that near misses come up."""
    out = []
    for part in re.findall(r"\[[^]]*\]|.", glob, flags=re.S):
        if part == "*":
            out.extend(rnd.choice(PATH_WORDS) for _ in range(rnd.randrange(3)))
        elif part == "?" or part.startswith("["):
            out.append(rnd.choice("aé😀./"))
        else:
            out.append(part)
    if out and rnd.random() < 0.3:
        del out[rnd.randrange(len(out))]
    return "".join(out) + rnd.choice(["", "", ".csv", ".txt", "/"])


def _paths_for(config, seed):
    rnd = random.Random(seed)
    paths = {"/".join(rnd.choice(PATH_WORDS) for _ in range(rnd.randrange(4))) for _ in range(6)}
    for glob in config["include"] + config["exclude"]:
        paths.update(_path_like(glob, rnd) for _ in range(5))
    return sorted(paths)


FILTERS = st.fixed_dictionaries({
    "include": st.lists(st.lists(st.sampled_from(GLOB_PARTS), max_size=5).map("".join), max_size=4),
    "exclude": st.lists(st.lists(st.sampled_from(GLOB_PARTS), max_size=5).map("".join), max_size=3),
    "file_types": st.one_of(st.none(), st.lists(st.sampled_from(SUPPORTED), max_size=3)),
    "default_extension": st.sampled_from([None, "csv"]),
})


def test_every_way_agrees_with_the_plain_evaluator_and_fnmatch():
    seen = collections.Counter()

    @settings(max_examples=1_000, deadline=None, derandomize=True, database=None,
              suppress_health_check=list(HealthCheck))
    @given(FILTERS, st.integers())
    def check(config, seed):
        paths = _paths_for(config, seed)
        ref = Reference(**config)
        plain = PathSpec(**config)
        specs = {}
        for way, (cls, change, _) in WAYS.items():
            specs[way] = cls(**config)
            if change:
                change(specs[way])
        for path in paths:
            expected = ref.allowed(path)
            assert plain.allowed(path=path) is expected, ("plain-evaluator", config, path)
            for way, (_, _, call) in WAYS.items():
                assert call(specs[way], path) is expected, (way, config, path)
            assert plain._check_file_type(path) is ref._check_file_type(path), (config, path)
            assert plain._is_default_extension_allowed(path) is ref._is_default_extension_allowed(path)
            assert plain.extract_table_name_and_path(path) == ref.extract_table_name_and_path(path)
            seen[expected] += 1
            widest = max(map(ord, path), default=0)
            seen[f"{1 if widest < 0x100 else 2 if widest < 0x10000 else 4} bytes a code point"] += 1
        seen["long glob"] += any(len(g) > 255 for g in config["include"] + config["exclude"])

    check()
    # Both answers, paths of one, two and four bytes a code point, and long globs all came up.
    assert all(seen[key] > 50 for key in (True, False, "1 bytes a code point", "2 bytes a code point",
                                          "4 bytes a code point", "long glob")), seen


class HashesAs:
    """A dict key that hashes like `name` and runs `when_compared` the first time it is compared."""

    def __init__(self, name, when_compared):
        self.name, self.when_compared = name, when_compared

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        when_compared, self.when_compared = self.when_compared, lambda: None
        when_compared()
        return False


def test_python_code_while_a_filter_is_read():
    """Looking a step's name up in the instance dict compares it with a key of the same hash,
    which makes many more filters meanwhile (more than the other tests keep alive at once): the
    module's table of filters grows under the call."""
    spec = PathSpec(include=["a/*"], exclude=["*/tmp/*"])
    assert spec.allowed("a/x.csv")
    others = []
    vars(spec)[HashesAs("_check_file_type", lambda: others.extend(
        PathSpec(include=[f"o{i}/*"]) for i in range(5_000)))] = "changed"
    for _ in range(2):
        assert spec.allowed("a/x.csv") and not spec.allowed("a/tmp/x.csv") and not spec.allowed("b/x.csv")
    assert len(others) == 5_000 and all(o.allowed(f"o{i}/x.csv") for i, o in enumerate(others))


# extract_table_name_and_path ----------------------------------------------------------------

@pytest.mark.parametrize(
    "include, path, table",
    [
        ("*", "data/a.csv", "*"),
        ("*", "", "*"),
        ("exports/*.csv", "exports/a.csv", "exports/*.csv"),
        ("raw/{table}", "raw/orders", "orders"),
        ("raw/{table}", "raw/{table}", "raw"),
        ("/raw/{table}/*", "/raw/{table}/x", "raw"),
        ("{table}/*", "{table}/x", ""),
        ("a/{table}/{table}", "a/{table}/{table}", "a"),
        ("//x//", "//x//", "x"),
        ("/*/", "/a/", "*"),
        (["a/*", "*"], "a/x", "a/*"),
        (["b/*", "*"], "a/x", "*"),
        ([Text("/s/*")], "/s/x", "s/*"),
        ("nomatch", "data/sub/file.csv", "file.csv"),
        ("nomatch", "dir/", ""),
        ("nomatch", "plain", "plain"),
        ("nomatch", "/", ""),
        ("nomatch", "", ""),
        ("nomatch", "a/😀\udc80", "😀\udc80"),
        ([], "x/y", "y"),
    ],
)
def test_table_name(include, path, table):
    result = PathSpec(include=include).extract_table_name_and_path(path)
    assert result == (table, path) and type(result) is tuple
    assert result[1] is path and type(result[0]) is str


def test_table_name_ignores_exclude_and_file_types():
    spec = PathSpec(include=["data/*", "*"], exclude=["*.csv"], file_types=["json"], default_extension="x")
    assert not spec.allowed("data/a.csv")
    assert spec.extract_table_name_and_path("data/a.csv") == ("data/*", "data/a.csv")


def test_stub_declares_the_class():
    stub = pathlib.Path(t.__file__).with_name("tirolen.pyi").read_text()
    for name in ["SUPPORTED_FILE_TYPES", "SUPPORTED_COMPRESSIONS", "class PathSpec", "def allowed",
                 "def _check_file_type", "def _is_default_extension_allowed", "def extract_table_name_and_path",
                 "def _normalize_and_validate_patterns", "def _validate_file_types"]:
        assert name in stub
    assert typing.get_type_hints(PathSpec.allowed) == {"path": str, "return": bool}
