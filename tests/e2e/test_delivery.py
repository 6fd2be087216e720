"""Answers queued on disk survive a kill -9 in the middle of their replay."""

from __future__ import annotations

import json
import os
import random
import signal

from harness import AGENT_ID, AgentProcess, FakePortal, Reply, Timeout, agent_config, wait_until

ANSWERS = 20
RUNS = 25
# Large enough that the replay takes a while on the wire, so the kills land
# before, during and after it.
BODY_BYTES = 96 * 1024


def queued_answer(request_id: str) -> str:
    return json.dumps({"type": "request_response", "requestId": request_id, "success": True,
                       "payload": {"body": request_id + ":" + "x" * BODY_BYTES,
                                   "headers": {"Content-Type": "text/plain"}, "status": 200}},
                      separators=(",", ":"))


def answers_on(portal: FakePortal, conn: int) -> list[str]:
    return [m.data["requestId"] for m in portal.messages(conn=conn)
            if m.type == "request_response"]


def start_and_wait_connected(agent: AgentProcess, portal: FakePortal) -> int:
    """Starts the agent; returns the index of its portal connection."""
    conn = len(portal.connections) + 1
    agent.proc = None
    agent.start()
    portal.wait_for_connection(conn, timeout=15)
    return conn


def replay_done(agent: AgentProcess, portal: FakePortal, conn: int) -> None:
    """Waits until the agent has finished replaying on connection conn: the
    reader starts only after the replay, so the pong to a ping sent now comes
    after every replayed answer."""
    portal.wait_for_ws("connect", conn=conn, timeout=15)
    marker = f"barrier-{conn}"
    portal.send_ws({"type": "ping", "requestId": marker})
    portal.wait_for_ws(lambda m: m.type == "pong" and m.data.get("requestId") == marker,
                       conn=conn, timeout=30)


def test_kill_during_replay_loses_no_answer(agent, portal):
    agent.write_config(agent_config(portal, agent_id=AGENT_ID))
    rng = random.Random(20261217)
    lost = duplicates = cut_short = 0
    for run in range(RUNS):
        expected = [f"r{run:02d}-{i:02d}" for i in range(ANSWERS)]
        agent.queue_path.write_text("".join(queued_answer(i) + "\n" for i in expected))

        first = start_and_wait_connected(agent, portal)
        # Kill once the portal has seen a random number of the answers (0:
        # as soon as the agent has connected).
        seen = rng.randint(0, ANSWERS)
        try:
            portal.wait_for_ws_count(first, 1 + seen, timeout=15)  # "connect" first
        except Timeout:
            pass
        os.kill(agent.proc.pid, signal.SIGKILL)
        agent.proc.wait(10)
        # Once the portal has seen the connection end it has handled every
        # frame that reached it.
        portal.wait_for_disconnect(first, timeout=10)
        before = answers_on(portal, first)
        assert before == expected[:len(before)], f"run {run}: out of order before the kill"
        cut_short += len(before) < ANSWERS

        second = start_and_wait_connected(agent, portal)
        replay_done(agent, portal, second)
        after = answers_on(portal, second)
        # The restart sends what the killed run had not confirmed as sent:
        # the queue from some point no later than where delivery stopped.
        start = ANSWERS - len(after)
        assert after == expected[start:], f"run {run}: replayed {after}"
        lost += max(0, start - len(before))
        duplicates += max(0, len(before) - start)
        # The file drops the replayed lines once the portal's TCP has
        # acknowledged them.
        wait_until(lambda: agent.queue_path.read_bytes() == b"", 10,
                   f"run {run}: the queue file emptied")

        agent.send_signal(signal.SIGTERM)
        assert agent.wait_exit() == 0

    print(f"\nkill -9 during replay: {RUNS} runs of {ANSWERS} answers, "
          f"{cut_short} killed before all were on the wire, {lost} lost, "
          f"{duplicates} sent twice")
    assert lost == 0


def test_queue_beyond_a_lowered_capacity_is_replayed_whole(agent, portal):
    """A queue file holding more answers than [Queue] MaxSize (the capacity
    was lowered since it was written) is loaded and replayed whole, oldest
    first, and nothing is left on the disk afterwards."""
    sections = agent_config(portal, agent_id=AGENT_ID)
    sections["Queue"]["MaxSize"] = "1"
    agent.write_config(sections)
    expected = ["old-1", "old-2", "old-3"]
    agent.queue_path.write_text("".join(queued_answer(i) + "\n" for i in expected))

    conn = start_and_wait_connected(agent, portal)
    replay_done(agent, portal, conn)
    assert answers_on(portal, conn) == expected
    agent.wait_for_log("Loaded 3 queued messages from disk")
    assert agent.count_log("left out") == 0
    wait_until(lambda: agent.queue_path.read_bytes() == b"", 10, "the queue file to be emptied")
    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit() == 0


def test_unreadable_queue_file_is_moved_aside_and_kept(agent, portal, pos):
    """A queue file that exists but cannot be read (a directory in its place:
    the tests run as root, whom permissions do not stop) is moved aside under
    a name that says so, with a warning naming both paths; it is never
    written over, and answers queued afterwards go to a new file."""
    agent.write_config(agent_config(portal, agent_id=AGENT_ID))
    agent.queue_path.mkdir()
    (agent.queue_path / "evidence").write_text("kept")

    conn = start_and_wait_connected(agent, portal)
    warning = agent.wait_for_log("WARNING: Offline queue file ")
    aside = [p for p in agent.workdir.iterdir() if p.name.startswith("queue.jsonl.unreadable-")]
    assert len(aside) == 1, warning
    assert f"{agent.queue_path} cannot be read" in warning
    assert warning.endswith(f"moved aside to {aside[0]}")
    assert (aside[0] / "evidence").read_text() == "kept"

    # An answer for a connection that is gone lands in a new queue file.
    portal.wait_for_ws("connect", conn=conn, timeout=15)
    agent.wait_for_log("Connection acknowledged by server")
    pos.route("GET", "/api/slow", lambda rec: Reply(200, {"q": rec.query}, delay=1.0))
    portal.send_ws({"type": "request", "requestId": "after-move",
                    "payload": {"method": "GET", "url": f"{pos.base_url}/api/slow"}})
    pos.wait_for_request("/api/slow", timeout=10)
    portal.drop_ws()
    agent.wait_for_log("Queued message (requestId=after-move, type=request_response)")
    assert agent.queue_path.is_file()
    assert [json.loads(l)["requestId"] for l in agent.queue_path.read_text().splitlines()] == \
        ["after-move"]
    assert (aside[0] / "evidence").read_text() == "kept"
    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit(30) == 0
