"""The benchmark (tools/bench) in its smoke mode: every scenario at a tiny
scale through the built agent, every answer checked. And the checks
themselves: against a stand-in agent with one deliberate fault, the bench
must fail."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from harness import agent_binary

STUB = Path(__file__).resolve().parent / "bench_agent_stub.py"


def bench_binary() -> Path:
    """tolvane_bench is built next to the agent."""
    return agent_binary().parent / "tolvane_bench"


def run_bench(agent: Path, cwd: Path) -> subprocess.CompletedProcess:
    bench = bench_binary()
    if not bench.is_file():
        pytest.skip(f"benchmark not found at {bench} (build the tolvane_bench target)")
    # A failed run keeps the agent's files in $TMPDIR: here, the test's own directory.
    env = dict(os.environ, TMPDIR=str(cwd))
    return subprocess.run([str(bench), "--smoke", "--agent", str(agent)], cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=240)


def test_smoke_through_the_agent(tmp_path):
    agent = agent_binary()
    if not agent.is_file():
        pytest.skip(f"agent binary not found at {agent} (build it, or set TOLVANE_BIN)")
    result = run_bench(agent, tmp_path)
    out, err = result.stdout.decode(), result.stderr.decode()
    assert result.returncode == 0, f"stdout:\n{out}\nstderr:\n{err[-6000:]}"
    assert "smoke: passed" in out


@pytest.mark.parametrize("fault, complaint", [
    ("none", None),
    # "JSON followed by text" read as its leading JSON object.
    ("text_as_json", "body differs from the terminal's /text/65536"),
    # JSON bodies handed back as strings instead of values.
    ("body_as_text", "body differs from the terminal's /json/128"),
    ("truncate_large", "body differs from the terminal's /json/1048576"),
    ("post_fails", "answer is not a success"),
    ("drop_one", "answer(s) missing at the deadline"),
])
def test_bench_fails_on_a_wrong_answer(tmp_path, fault, complaint):
    wrapper = tmp_path / "stub-agent"
    wrapper.write_text(f'#!/bin/sh\nexec {sys.executable} {STUB} --fault {fault} "$@"\n')
    wrapper.chmod(0o755)
    result = run_bench(wrapper, tmp_path)
    err = result.stderr.decode()
    if complaint is None:
        assert result.returncode == 0, err[-6000:]
    else:
        assert result.returncode == 1, err[-6000:]
        assert complaint in err
