"""The agent behind a slow uplink, end to end.

The test runs in a network namespace of its own, in which the loopback
interface carries what the agent sends to the portal at 1 Mbit/s (an htb
class with a small queue, chosen by the portal's port; the terminal's
traffic is not slowed). The fake portal, the fake terminal and the agent
all live in that namespace, so the agent meets a link on which a long
answer takes longer than its write time limit (30 s) and its idle limit
(40 s) to go out, while bytes keep moving all along.

Creating the namespace needs CAP_SYS_ADMIN and iproute2 (scripts/setup.sh
installs it); without them the tests are skipped."""

from __future__ import annotations

import contextlib
import ctypes
import json
import os
import subprocess
from typing import Iterator

import pytest

from conftest import PORTAL_TOKEN
from harness import AGENT_ID, FakePOS, Reply, agent_config, wait_until

MIB = 1024 * 1024
CLONE_NEWNET = 0x40000000
UPLINK = "1mbit"
UPLINK_BYTES_PER_SECOND = 125_000
# Long enough on the uplink that writing it outlasts both the write limit
# and the idle limit by a margin, even after the socket buffers have taken
# their share: about 50 s.
LONG_ANSWER = 6 * MIB

_libc = ctypes.CDLL(None, use_errno=True)


def _run(*cmd: str) -> None:
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {done.stderr.strip()}")


@contextlib.contextmanager
def network_namespace() -> Iterator[None]:
    """Moves the calling thread into a new network namespace with only the
    loopback interface (up, with an ordinary 1500-byte MTU), and back at the
    end. Threads and processes started meanwhile stay in it. Skips the test
    when namespaces or iproute2 are not available."""
    try:
        original = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    except OSError as e:
        pytest.skip(f"network namespaces not available: {e}")
    try:
        if _libc.unshare(CLONE_NEWNET) != 0:
            pytest.skip("cannot create a network namespace: "
                        f"{os.strerror(ctypes.get_errno())} (needs CAP_SYS_ADMIN)")
        try:
            _run("ip", "link", "set", "lo", "up", "mtu", "1500")
            # One segment per packet, as on a real link.
            _run("ip", "link", "set", "lo", "gso_max_size", "1500")
        except (OSError, RuntimeError) as e:
            pytest.skip(f"cannot set up the namespace's loopback (iproute2): {e}")
        yield
    finally:
        if _libc.setns(original, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "cannot return to the original network namespace")
        os.close(original)


def slow_uplink(port: int, rate: str = UPLINK) -> None:
    """Traffic to `port` on the namespace's loopback goes at `rate`, through a
    queue of 30 packets like a small router's; everything else is not
    slowed."""
    for cmd in (
        "qdisc add dev lo root handle 1: htb default 20 r2q 1",
        f"class add dev lo parent 1: classid 1:10 htb rate {rate} ceil {rate}",
        "class add dev lo parent 1: classid 1:20 htb rate 10gbit",
        "qdisc add dev lo parent 1:10 handle 10: pfifo limit 30",
        f"filter add dev lo parent 1: protocol ip prio 1 u32 match ip dport {port} 0xffff "
        "flowid 1:10",
    ):
        try:
            _run("tc", *cmd.split())
        except (OSError, RuntimeError) as e:
            pytest.skip(f"cannot shape the namespace's loopback (tc): {e}")


@pytest.fixture
def netns():
    with network_namespace():
        yield


@pytest.fixture
def pos(netns):
    """The terminal, inside the namespace (the conftest's portal builds on it,
    so it is inside too)."""
    server = FakePOS(token=PORTAL_TOKEN).start()
    yield server
    server.stop()


def answer_text(request_id: str, body: str) -> str:
    return json.dumps({"type": "request_response", "requestId": request_id, "success": True,
                       "payload": {"body": body, "headers": {"Content-Type": "text/plain"},
                                   "status": 200}}, separators=(",", ":"))


def on_the_wire(size: int) -> float:
    """Seconds that `size` bytes take on the uplink."""
    return size / UPLINK_BYTES_PER_SECOND


@pytest.mark.parametrize("path", ["live", "replay"])
def test_long_answer_on_slow_uplink_is_delivered_whole(agent, portal, pos, path):
    """live: a terminal answer that takes about 50 s to write goes out on the
    connection it was asked on. replay: the queue file holds that long answer
    and ten small ones; the replay after the connect delivers all of them,
    in order, on the first connection, and the file ends up empty.

    Either way the connection is never dropped: the write limit counts from
    the last byte the socket took, and a message going out keeps the idle
    limit from firing although the portal sends nothing meanwhile."""
    portal.max_msg_size = 0
    slow_uplink(portal.port)
    body = "x" * LONG_ANSWER
    small = [f"small-{i:02d}" for i in range(10)]
    expected = ["long"] + (small if path == "replay" else [])
    if path == "replay":
        agent.queue_path.write_text(answer_text("long", body) + "\n" + "".join(
            answer_text(i, i) + "\n" for i in small))
    else:
        pos.route("GET", "/api/long", Reply(200, body, content_type="text/plain"))
    agent.write_config(agent_config(portal, agent_id=AGENT_ID))
    agent.start()
    portal.wait_for_ws("connect", timeout=30)
    if path == "live":
        portal.send_ws({"type": "request", "requestId": "long",
                        "payload": {"method": "GET", "url": pos.base_url + "/api/long"}})

    bound = on_the_wire(LONG_ANSWER) * 2 + 30
    portal.wait_for_ws(lambda m: m.type == "request_response"
                       and m.data.get("requestId") == expected[-1], timeout=bound)
    answers = [m.data for m in portal.messages(conn=1) if m.type == "request_response"]
    assert [a["requestId"] for a in answers] == expected, agent.tail()
    assert answers[0]["success"] is True
    assert answers[0]["payload"]["body"] == body
    for a in answers[1:]:
        assert a["payload"]["body"] == a["requestId"]
    assert len(portal.connections) == 1, agent.tail()
    assert agent.count_log("Reconnecting") == 0, agent.tail()
    assert agent.count_log("Connection lost, queuing response") == 0, agent.tail()
    if path == "replay":
        # Delivered answers leave the file once the queue has rewritten it.
        wait_until(lambda: agent.queue_path.read_bytes() == b"", 10, "the queue file emptied")
    # Still up and reading afterwards.
    portal.send_ws({"type": "ping", "requestId": "after"})
    portal.wait_for_ws(lambda m: m.type == "pong" and m.data.get("requestId") == "after",
                       timeout=30)
