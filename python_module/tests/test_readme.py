"""The Python usage shown in the README runs and prints what it says."""

import contextlib
import io
import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_python_usage_runs():
    (code,) = re.findall(r"```python\n(.*?)```", README.read_text(encoding="utf-8"), re.S)
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(code, str(README), "exec"), {})
    lines = printed.getvalue().splitlines()
    assert "True [] []" in lines
    assert "Allow" in lines
    assert lines[-5:] == ["@0 (time point 0): true", "@10 (time point 1): true",
                          "@20 (time point 2): true", "@30 (time point 3): false",
                          "@100 (time point 4): true"]
