"""test_news.py: news feed records."""
import json
import re
from datetime import datetime, timezone
from types import SimpleNamespace
from typing import List, Optional

import pydantic
import pytest

import brindlex.services.news.schemas.news as news
from brindlex.services.news.schemas.solvane import BaseModel

R = ...  # required

FIELDS = {
    "NewsMetadata": [
        ("version", str, R, "Version of the news feed format"),
        ("lastUpdated", datetime, R, "When the news was last updated"),
        ("totalItems", int, R, "Total number of news items"),
    ],
    "NewsItem": [
        ("id", str, R, "Unique identifier for the news item"),
        ("title", str, R, "Title of the news item"),
        ("date", str, R, "Publication date in YYYY-MM-DD format"),
        ("category", str, R, "Category of the news item"),
        ("content", str, R, "Markdown content of the news item"),
        ("featured", bool, False, "Whether this item is featured"),
        ("author", str, R, "Author of the news item"),
        ("tags", List[str], [], "Tags associated with the news item"),
    ],
    "NewsResponse": [
        ("metadata", news.NewsMetadata, R, "News feed metadata"),
        ("categories", List[str], R, "Available news categories"),
        ("items", List[news.NewsItem], R, "List of news items"),
    ],
    "NewsContent": [
        ("content", Optional[str], None, "The markdown content of the news item"),
        ("error", Optional[str], None, "Error message if news fetch failed"),
        ("timestamp", Optional[datetime], None, "When this news content was retrieved"),
    ],
}

DOCS = {
    "NewsMetadata": "\n    Metadata for news feed.\n    ",
    "NewsItem": "\n    Individual news item.\n    ",
    "NewsResponse": "\n    Complete news response structure.\n    ",
    "NewsContent": "\n    Pydantic model for news content returned from the API.\n"
                   "    Legacy model for backward compatibility.\n    ",
}

ITEM = {"id": "n-1", "title": "Hello", "date": "2025-01-10", "category": "release",
        "content": "# Hi", "author": "team"}
META = {"version": "1.0", "lastUpdated": "2025-01-15T00:00:00Z", "totalItems": 1}


def shape(cls):
    return [(n, f.annotation, R if f.is_required() else f.default, f.description)
            for n, f in cls.model_fields.items()]


def test_module():
    assert news.__file__.endswith(".so")
    assert [n for n in vars(news) if not n.startswith("__")] == [
        "BaseModel", "Field", "Optional", "List", "datetime", *FIELDS]
    assert news.BaseModel is BaseModel and news.Field is pydantic.Field


@pytest.mark.parametrize("name", list(FIELDS))
def test_record_shape(name):
    cls = getattr(news, name)
    assert cls.__bases__ == (BaseModel,)
    assert (cls.__module__, cls.__qualname__) == (news.__name__, name)
    assert cls.__doc__ == DOCS[name]
    assert shape(cls) == FIELDS[name]
    assert cls.model_config.get("from_attributes") is True
    schema = cls.model_json_schema()
    own = schema.get("$defs", {}).get(name, schema)
    assert own["description"] == "\n".join(line.strip() for line in DOCS[name].strip().split("\n"))
    assert {k: p.get("description") for k, p in own["properties"].items()} == {
        f[0]: f[3] for f in FIELDS[name]}


@pytest.mark.parametrize("name", ["NewsMetadata", "NewsItem", "NewsResponse"])
def test_no_config_of_their_own(name):
    assert "Config" not in vars(getattr(news, name))


def test_content_example():
    config = vars(news.NewsContent)["Config"]
    assert config.__bases__ == (object,)
    assert [k for k in vars(config) if not k.startswith("__")] == ["json_schema_extra"]
    example = config.json_schema_extra["example"]
    assert list(example) == ["content", "timestamp"]
    assert example["timestamp"] == "2025-01-15T00:00:00Z"
    lines = example["content"].split("\n")
    assert len(lines) == 11 and not example["content"].endswith("\n")
    assert re.fullmatch(r"### Brindlex \S+ Released", lines[2])
    assert lines[:2] + lines[3:] == [
        "## Latest Brindlex Updates", "",
        "*January 10, 2025*", "",
        "Major update with improved model deployment, enhanced UI, and better performance monitoring.", "",
        "### New Model Support",
        "*January 5, 2025*", "",
        "Added support for **Llama 3.3**, **DeepSeek V3**, and **Qwen 2.5** series models.",
    ]
    assert news.NewsContent.model_json_schema()["example"] == example
    # the example documents only: it is not a default
    assert news.NewsContent().model_dump() == {"content": None, "error": None, "timestamp": None}


def test_item_defaults_are_per_record():
    a, b = news.NewsItem(**ITEM), news.NewsItem(**ITEM)
    assert (a.featured, a.tags) == (False, [])
    a.tags.append("x")
    assert b.tags == [] and news.NewsItem(**ITEM).tags == []


@pytest.mark.parametrize("missing", [f[0] for f in FIELDS["NewsItem"] if f[2] is R])
def test_item_required(missing):
    with pytest.raises(pydantic.ValidationError) as e:
        news.NewsItem(**{k: v for k, v in ITEM.items() if k != missing})
    assert [err["loc"] for err in e.value.errors()] == [(missing,)]


@pytest.mark.parametrize("date", ["10/01/2025", "soon", ""], ids=["slashes", "word", "empty"])
def test_item_date_is_free_text(date):
    assert news.NewsItem(**{**ITEM, "date": date}).date == date


def test_metadata_keys_are_camel_case():
    m = news.NewsMetadata.model_validate(META)
    assert (m.lastUpdated, m.totalItems) == (datetime(2025, 1, 15, tzinfo=timezone.utc), 1)
    with pytest.raises(pydantic.ValidationError) as e:
        news.NewsMetadata.model_validate({"version": "1.0", "last_updated": META["lastUpdated"],
                                          "total_items": 1})
    assert {err["loc"] for err in e.value.errors()} == {("lastUpdated",), ("totalItems",)}


def test_response_nests_records():
    r = news.NewsResponse.model_validate({"metadata": META, "categories": ["release"], "items": [ITEM, ITEM]})
    assert type(r.metadata) is news.NewsMetadata
    assert [type(i) for i in r.items] == [news.NewsItem] * 2


@pytest.mark.parametrize("data, loc", [
    pytest.param({"metadata": META, "categories": [], "items": [{**ITEM, "featured": "maybe"}]},
                 ("items", 0, "featured"), id="item-bad-flag"),
    pytest.param({"metadata": META, "categories": [], "items": [{"id": "x"}]}, ("items", 0, "title"),
                 id="item-incomplete"),
    pytest.param({"metadata": {**META, "totalItems": "many"}, "categories": [], "items": []},
                 ("metadata", "totalItems"), id="metadata-bad-count"),
    pytest.param({"metadata": META, "items": []}, ("categories",), id="no-categories"),
])
def test_response_refused(data, loc):
    with pytest.raises(pydantic.ValidationError) as e:
        news.NewsResponse.model_validate(data)
    assert e.value.errors()[0]["loc"] == loc


def test_json_form():
    r = news.NewsResponse.model_validate({"metadata": META, "categories": ["c"], "items": [ITEM]})
    data = json.loads(r.model_dump_json())
    assert list(data) == ["metadata", "categories", "items"]
    assert data["metadata"] == {"version": "1.0", "lastUpdated": "2025-01-15T00:00:00Z", "totalItems": 1}
    assert list(data["items"][0]) == [f[0] for f in FIELDS["NewsItem"]]
    assert news.NewsResponse.model_validate_json(r.model_dump_json()) == r


def test_content_from_attributes():
    c = news.NewsContent.model_validate(SimpleNamespace(content="# x", timestamp=datetime(2025, 1, 1)))
    assert (c.content, c.error, c.timestamp) == ("# x", None, datetime(2025, 1, 1))


@pytest.mark.parametrize(
    "files, error, message",
    [
        pytest.param({}, "ModuleNotFoundError", "No module named 'brindlex.services.news.schemas.solvane'",
                     id="solvane-missing"),
        pytest.param({"solvane.py": '"""A sibling module without the base model."""\n'}, "ImportError",
                     "cannot import name 'BaseModel' from 'brindlex.services.news.schemas.solvane' "
                     "({root}/brindlex.services.news.schemas/solvane.py)", id="solvane-without-BaseModel"),
    ],
)
def test_import_fails_as_a_python_module_would(import_failure, files, error, message):
    got = import_failure("brindlex.services.news.schemas.news", {"brindlex.services.news.schemas": files})
    assert got == {"type": error, "message": message, "name": "brindlex.services.news.schemas.solvane",
                   "chained": None, "loaded": False}
