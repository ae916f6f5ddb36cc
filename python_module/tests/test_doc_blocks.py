"""Every ```python block of README.md and docs/*.md runs, read from the files
themselves, so the guide cannot drift from the module.

How a page is written so that it can be checked:
- The blocks of one page run in order in one namespace, as a reader meets
  them: a later block may use what an earlier one defined.
- A ```text block that follows a python block (with nothing but blank lines
  between them) is what that block prints, exactly. A line holding only
  "..." stands for any number of lines, none included.
- A python block without such a text block must print nothing.
"""

import contextlib
import dataclasses
import io
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
ANY_LINES = "..."

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.M | re.S)


@dataclasses.dataclass
class Block:
    page: pathlib.Path
    line: int  # of the block's first code line
    code: str
    expected: str | None  # what it prints, when the page shows it

    @property
    def name(self):
        return f"{self.page.relative_to(ROOT)}:{self.line}"


def page_blocks(page):
    """The python blocks of a page, each with the text block that follows it."""
    text = page.read_text(encoding="utf-8")
    fences = list(FENCE.finditer(text))
    blocks = []
    for i, fence in enumerate(fences):
        if fence.group(1) != "python":
            continue
        expected = None
        if i + 1 < len(fences):
            after = fences[i + 1]
            if after.group(1) == "text" and not text[fence.end():after.start()].strip():
                expected = after.group(2)
        line = text.count("\n", 0, fence.start()) + 2
        blocks.append(Block(page, line, fence.group(2), expected))
    return blocks


BLOCKS = [block for page in PAGES for block in page_blocks(page)]


def run_block(block, namespace):
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(block.code, block.name, "exec"), namespace)
    return printed.getvalue()


def output_matches(expected, printed):
    """Line by line, with "..." lines standing for any run of lines."""
    want, got = expected.splitlines(), printed.splitlines()
    # reachable[j]: the lines of `want` read so far can produce got[:j].
    reachable = [True] + [False] * len(got)
    for line in want:
        if line == ANY_LINES:
            for j in range(1, len(got) + 1):
                reachable[j] = reachable[j] or reachable[j - 1]
        else:
            reachable = [False] + [reachable[j] and got[j] == line for j in range(len(got))]
    return reachable[-1]


@pytest.mark.parametrize("expected, printed, matches", [
    ("a\nb\n", "a\nb\n", True),
    ("a\nb\n", "a\nc\n", False),
    ("a\nb\n", "a\nb\nc\n", False),
    ("a\n...\nd\n", "a\nb\nc\nd\n", True),
    ("a\n...\nd\n", "a\nd\n", True),
    ("a\n...\nd\n", "a\nb\nc\n", False),
    ("...\n", "", True),
])
def test_an_ellipsis_line_stands_for_any_run_of_lines(expected, printed, matches):
    assert output_matches(expected, printed) is matches


@pytest.mark.parametrize("page, blocks", [
    ("```python\nprint(1)\n```\n\n```text\n1\n```\n", [(2, "print(1)\n", "1\n")]),
    ("```python\nx = 1\n```\nprose\n```text\n1\n```\n", [(2, "x = 1\n", None)]),
    ("```text\n1\n```\n```python\nx = 1\n```\n", [(5, "x = 1\n", None)]),
    ("```python\na\n```\n```python\nb\n```\n```text\nc\n```\n",
     [(2, "a\n", None), (5, "b\n", "c\n")]),
])
def test_a_text_block_right_after_a_python_block_is_its_output(tmp_path, page, blocks):
    path = tmp_path / "page.md"
    path.write_text(page, encoding="utf-8")
    assert [(b.line, b.code, b.expected) for b in page_blocks(path)] == blocks


def test_every_python_fence_is_collected():
    # A fence the reader misses (an indented one, a missing newline) would go
    # unchecked.
    for page in PAGES:
        written = page.read_text(encoding="utf-8").count("```python")
        assert len(page_blocks(page)) == written, page.name
    assert len(BLOCKS) > 1


def built_in_text(name):
    source = (ROOT / "language" / "src" / "defaults.cc").read_text(encoding="utf-8")
    return re.search(name + r' = R"kst\((.*?)\)kst"', source, re.S).group(1)


@pytest.mark.parametrize("page, name", [
    ("event-schemas.md", "DEFAULT_EVENT_SCHEMA"),
    ("macros-and-providers.md", "DEFAULT_MACROS"),
])
def test_the_guide_quotes_the_built_in_texts_as_they_are(page, name):
    text = (ROOT / "docs" / page).read_text(encoding="utf-8")
    quoted = [fence.group(2) for fence in FENCE.finditer(text)]
    assert built_in_text(name) in quoted


def heading_anchor(heading):
    """The anchor a markdown renderer gives a heading, as GitHub makes it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def test_every_link_between_pages_reaches_a_page_and_heading():
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if "://" in target:
                continue
            path, _, anchor = target.partition("#")
            linked = (page.parent / path).resolve() if path else page
            assert linked.exists(), f"{page.name}: {target}"
            if anchor:
                # A comment line in a code block is no heading.
                prose = FENCE.sub("", linked.read_text(encoding="utf-8"))
                headings = re.findall(r"^#+ (.*)$", prose, re.M)
                assert anchor in {heading_anchor(h) for h in headings}, f"{page.name}: {target}"


# The namespace each page has reached, and the index of its last block run, so
# that a page's blocks run once each in order; a block run alone (-k) first
# runs the blocks before it.
_sessions = {}


def page_namespace(block):
    blocks = page_blocks(block.page)
    index = next(i for i, b in enumerate(blocks) if b.line == block.line)
    session = _sessions.get(block.page)
    if session is None or session["done"] != index - 1:
        session = {"namespace": {"__name__": "__doc_block__"}, "done": -1}
        for earlier in blocks[:index]:
            with contextlib.suppress(Exception):
                run_block(earlier, session["namespace"])
    session["done"] = index
    _sessions[block.page] = session
    return session["namespace"]


@pytest.mark.parametrize("block", BLOCKS, ids=[block.name for block in BLOCKS])
def test_python_block_runs_and_prints_what_the_page_shows(block):
    printed = run_block(block, page_namespace(block))
    if block.expected is None:
        assert printed == "", f"{block.name} prints, but the page shows no text block after it"
    else:
        assert output_matches(block.expected, printed), (
            f"{block.name} printed:\n{printed}\nthe page shows:\n{block.expected}")
