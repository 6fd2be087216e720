"""A small fleet of agents against one portal that restarts (tools/fleet):
the portal cuts every connection at once and turns upgrades away for a
while. With ReconnectJitter on, the agents' attempts spread over seconds;
with it off, they arrive in one burst. Everything is counted from the fleet
portal's own log of upgrade attempts, not from the tool's summary."""

from __future__ import annotations

import os
import subprocess
from collections import defaultdict
from pathlib import Path

import pytest

from harness import agent_binary

# The agents here are sanitizer builds, heavier than the product: a fleet of
# this size shows the spread and stays light on the machine.
N = 40


def fleet_binary() -> Path:
    """tolvane_fleet is built next to the agent."""
    return agent_binary().parent / "tolvane_fleet"


class Fleet:
    """What the portal logged: every upgrade attempt after the cut, in
    seconds since the cut."""

    def __init__(self, log: Path):
        self.attempts: list[tuple[float, str, bool]] = []
        cut = None
        for line in log.read_text().splitlines():
            fields = line.split()
            when = float(fields[0])
            if fields[1] == "cut":
                cut = when
            elif fields[1] == "upgrade" and cut is not None:
                self.attempts.append((when - cut, fields[3], fields[2] == "accepted"))
        assert cut is not None, "the portal logged no cut"
        self.by_agent: dict[str, list[tuple[float, bool]]] = defaultdict(list)
        for when, agent, accepted in self.attempts:
            self.by_agent[agent].append((when, accepted))

    def firsts(self) -> list[float]:
        return sorted(tries[0][0] for tries in self.by_agent.values())

    def busiest(self, width: float = 0.1) -> int:
        """The most attempts in any window of `width` seconds."""
        times = sorted(t for t, _, _ in self.attempts)
        best, lo = 0, 0
        for hi, t in enumerate(times):
            while t - times[lo] >= width:
                lo += 1
            best = max(best, hi - lo + 1)
        return best


def run_fleet(tmp_path: Path, *args: str) -> tuple[subprocess.CompletedProcess, Fleet]:
    fleet, agent = fleet_binary(), agent_binary()
    if not agent.is_file():
        pytest.skip(f"agent binary not found at {agent} (build it, or set TOLVANE_BIN)")
    if not fleet.is_file():
        pytest.skip(f"fleet simulation not found at {fleet} (build the tolvane_fleet target)")
    log = tmp_path / "attempts.log"
    # A failed run keeps the agents' directories in $TMPDIR: the test's own.
    env = dict(os.environ, TMPDIR=str(tmp_path))
    result = subprocess.run(
        [str(fleet), "--agent", str(agent), "--agents", str(N), "--attempt-log", str(log),
         "--status-ports", "23000", "--deadline", "150", *args],
        cwd=tmp_path, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=200)
    out = result.stdout.decode() + result.stderr.decode()
    assert result.returncode == 0, out
    assert f"All {N} back" in out, out
    return result, Fleet(log)


def every_agent_back(fleet: Fleet) -> None:
    assert len(fleet.by_agent) == N
    for agent, tries in fleet.by_agent.items():
        assert tries[-1][1], f"{agent}: {tries}"
        assert all(not ok for _, ok in tries[:-1]), f"{agent}: {tries}"


def test_jitter_spreads_the_reconnects_of_a_fleet(tmp_path):
    _, fleet = run_fleet(tmp_path, "--jitter", "on", "--down", "3")
    every_agent_back(fleet)
    firsts = fleet.firsts()
    # The first wait after a lost connection: drawn between 2.5 and 5 s.
    assert firsts[0] >= 2.45 and firsts[-1] <= 6.0, firsts
    assert firsts[-1] - firsts[0] >= 1.5, firsts
    assert fleet.busiest() <= N // 4, (fleet.busiest(), firsts)
    # Refused before the portal's return (3 s): the next wait is drawn from
    # the doubled delay, between 5 and 10 s.
    for agent, tries in fleet.by_agent.items():
        for (t0, ok), (t1, _) in zip(tries, tries[1:]):
            assert not ok and t0 < 3.05, (agent, tries)
            assert 4.95 <= t1 - t0 <= 11.0, (agent, tries)


def test_without_jitter_the_fleet_comes_back_in_one_burst(tmp_path):
    """The measurement sees a burst when there is one: every agent waits
    exactly 5 s after the cut."""
    _, fleet = run_fleet(tmp_path, "--jitter", "off", "--down", "3")
    every_agent_back(fleet)
    firsts = fleet.firsts()
    assert firsts[0] >= 4.95 and firsts[-1] <= 6.5, firsts
    assert all(len(tries) == 1 for tries in fleet.by_agent.values())
    assert fleet.busiest() >= N // 2, (fleet.busiest(), firsts)


def test_jitter_spreads_the_retry_after_a_refused_first_attempt(tmp_path):
    """The portal is back at once but turns away each agent's first attempt:
    the second attempts are spread too, each 5 to 10 s after the first."""
    _, fleet = run_fleet(tmp_path, "--jitter", "on", "--down", "0", "--refuse-first")
    for agent, tries in fleet.by_agent.items():
        assert [ok for _, ok in tries] == [False, True], (agent, tries)
        assert 4.95 <= tries[1][0] - tries[0][0] <= 11.0, (agent, tries)
    seconds = sorted(tries[1][0] for tries in fleet.by_agent.values())
    assert len(seconds) == N
    assert seconds[-1] - seconds[0] >= 2.0, seconds
    assert fleet.busiest() <= N // 4, fleet.busiest()
