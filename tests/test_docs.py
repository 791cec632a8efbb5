"""The documentation's links and the repository paths it names lead somewhere.

Every relative link of README.md and docs/*.md must reach a file or folder of the repository,
and its #anchor a heading of the page it names (as GitHub makes anchors from headings); every
path in backticks that begins at a top folder of the repository (tools/..., tests/..., src/...)
must exist. Placeholders (<name>, {provider}, NAME, globs) are left alone, and so is what fenced
code blocks hold.
"""
import collections
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
DOCS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

# What a path in backticks may begin with to be checked: the repository's own top folders and
# files (not .venv or build/, which a checkout makes).
TOP = ("bench/", "cmake/", "docs/", "host/", "include/", "src/", "tests/", "tools/", ".ci/")
TOP_FILES = {"README.md", "pyproject.toml", "constraints.txt", "CMakeLists.txt", ".clang-format", ".gitignore"}
PLACEHOLDER = re.compile(r"[<>{}*$]|NAME|\.\.\.")

FENCE = re.compile(r"^(```|~~~)")
HEADING = re.compile(r"^(#{1,6})\s+(.*?)\s*#*\s*$")
LINK = re.compile(r"(?<!!)\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)")
CODE = re.compile(r"(`+)(.+?)\1")


def prose_lines(text):
    """(line number, line) of what lies outside fenced code blocks."""
    fenced = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line.lstrip()):
            fenced = not fenced
            continue
        if not fenced:
            yield number, line


def slug(heading):
    """The anchor GitHub gives a heading: its text in lower case, without punctuation but
    hyphens and underscores, spaces made hyphens."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link counts by its text
    return re.sub(r"[^\w\- ]", "", text.lower()).replace(" ", "-")


def anchors(text):
    """Every anchor of a page; a repeated heading gets -1, -2 ... as on GitHub."""
    seen = collections.Counter()
    found = set()
    for _, line in prose_lines(text):
        m = HEADING.match(line)
        if m:
            base = slug(m.group(2))
            found.add(f"{base}-{seen[base]}" if seen[base] else base)
            seen[base] += 1
    return found


def link_problems(page, text):
    """What is wrong with the relative links of `text`, the contents of `page`."""
    problems = []
    for number, line in prose_lines(text):
        for target in LINK.findall(CODE.sub("", line)):
            if re.match(r"[a-z][a-z0-9+.-]*:", target):  # https:, mailto: ...
                continue
            path, _, anchor = target.partition("#")
            where = f"{page.relative_to(ROOT)}:{number}: {target}"
            if not path:  # this page's own heading
                if anchor not in anchors(text):
                    problems.append(f"{where}: no heading #{anchor}")
                continue
            goal = (page.parent / path).resolve()
            if not goal.exists():
                problems.append(f"{where}: no {path}")
            elif not goal.is_relative_to(ROOT):
                problems.append(f"{where}: outside the repository")
            elif anchor and (goal.suffix != ".md" or anchor not in anchors(goal.read_text(encoding="utf-8"))):
                problems.append(f"{where}: no heading #{anchor}")
    return problems


def named_paths(text):
    """(line number, path) of every checkable repository path in backticks."""
    for number, line in prose_lines(text):
        for _, code in CODE.findall(line):
            words = code.split()
            if not words:
                continue
            word = words[0]  # a command names its program first: `tools/test --step format`
            if (word.startswith(TOP) or word in TOP_FILES) and not PLACEHOLDER.search(word):
                yield number, word


def path_problems(page, text):
    return [f"{page.relative_to(ROOT)}:{number}: no {path}" for number, path in named_paths(text)
            if not (ROOT / path).exists()]


@pytest.mark.parametrize("page", DOCS, ids=[str(p.relative_to(ROOT)) for p in DOCS])
def test_links_lead_somewhere(page):
    assert link_problems(page, page.read_text(encoding="utf-8")) == []


@pytest.mark.parametrize("page", DOCS, ids=[str(p.relative_to(ROOT)) for p in DOCS])
def test_named_paths_exist(page):
    assert path_problems(page, page.read_text(encoding="utf-8")) == []


def test_every_doc_is_reachable_from_the_readme():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    linked = {(ROOT / t.partition("#")[0]).resolve() for _, line in prose_lines(readme)
              for t in LINK.findall(line)}
    assert [p.name for p in DOCS[1:] if p.resolve() not in linked] == []


@pytest.mark.parametrize(
    "heading, anchor",
    [
        ("Sharing and limits", "sharing-and-limits"),
        ("What protects a lab's server", "what-protects-a-labs-server"),
        ("The steps of `tools/test`", "the-steps-of-toolstest"),
        ("Notebook labs (JupyterHub)", "notebook-labs-jupyterhub"),
        ("Parquet schema and row count (`brasque`)", "parquet-schema-and-row-count-brasque"),
        ("Sign-in at an outside identity service", "sign-in-at-an-outside-identity-service"),
        ("The [kit](docs/kit.md) and `kit::Task`", "the-kit-and-kittask"),
        ("social-auth-core releases", "social-auth-core-releases"),
    ],
)
def test_anchor_of_a_heading(heading, anchor):
    assert slug(heading) == anchor


# What the checks find in a page of their own: each case a page's text and what is reported.
CASES = [
    ("[ok](../README.md) [ok](#a-heading) [folder](../tools)\n# A heading\n", []),
    ("[gone](docs/nowhere.md)\n", ["docs/x.md:1: docs/nowhere.md: no docs/nowhere.md"]),
    ("[anchor](#missing)\n# Present\n", ["docs/x.md:1: #missing: no heading #missing"]),
    ("[twice](#same-1)\n# Same\n# Same\n", []),
    ("[other page](../README.md#no-such-part)\n",
     ["docs/x.md:1: ../README.md#no-such-part: no heading #no-such-part"]),
    ("```sh\n[in code](nowhere.md) `tools/nothing`\n```\n", []),
    ("`[not a link](nowhere.md)` and [web](https://example.com/x)\n", []),
    ("run `tools/test --step lint`, `tools/nothing here`\n", ["docs/x.md:1: no tools/nothing"]),
    ("`tests/<folder>`, `build/dev-NAME/pkg`, `src/*.cpp`, `<root>/data`, `host/brindlex/`\n", []),
]


@pytest.mark.parametrize("text, expected", CASES,
                         ids=["fine", "missing-file", "missing-anchor", "repeated-heading", "anchor-elsewhere",
                              "fenced-code", "code-and-web", "commands", "placeholders"])
def test_checks_report_what_is_wrong(text, expected):
    page = ROOT / "docs" / "x.md"
    assert link_problems(page, text) + path_problems(page, text) == expected
