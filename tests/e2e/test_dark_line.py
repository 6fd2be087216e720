"""A line that goes dark while answers are on their way, end to end.

A shop's DSL or 4G line often dies without a reset: packets are dropped and
nothing answers, so the kernel takes every answer the agent writes into its
send buffer and the write succeeds. These tests make such a line for real:
the agent, the fake portal and the fake terminal run in a network namespace
of their own, and nftables drops every packet to and from the portal's port
(or the proxy's, when the agent goes through one) in both directions on the
namespace's loopback. The terminal's traffic is not touched.

Each case counts, at the portal, the answers that never arrived and those
that arrived twice: none may be lost; a duplicate is allowed (the portal's
TCP may have taken an answer whose acknowledgement the dark line then
swallowed).

Needs CAP_SYS_ADMIN, iproute2 and nftables (scripts/setup.sh installs them);
without them the tests are skipped."""

from __future__ import annotations

import json
import shutil
import signal
import subprocess
import time
from collections import Counter

import pytest

from conftest import PORTAL_TOKEN
from harness import AGENT_ID, FakePOS, FakePortal, Reply, agent_config, wait_until
from proxy_harness import Tinyproxy
from test_slow_link import network_namespace

TABLE = "tolvane_dark"
# How long the agent may take to give a dark connection up, and then to
# deliver everything once the line is back (reconnect back-off included).
GIVE_UP_BOUND = 120
DELIVERY_BOUND = 90
# The terminal's answers come this long after the requests, so the line can
# go dark in between.
TERMINAL_DELAY = 2.0


def _nft(script: str) -> None:
    done = subprocess.run(["nft", "-f", "-"], input=script, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"nft: {done.stderr.strip()}\n{script}")


class DarkLine:
    """nftables in the test's namespace: go_dark() drops every packet to or
    from `port`, existing connections and new ones alike; light() lets
    everything through again."""

    def __init__(self, port: int) -> None:
        if shutil.which("nft") is None:
            pytest.skip("nft not installed (scripts/setup.sh installs nftables)")
        self.port = port
        self.dark_since: float | None = None
        try:
            _nft(f"table inet {TABLE} {{\n"
                 "  chain out { type filter hook output priority 0; policy accept; }\n"
                 "}\n")
        except (OSError, RuntimeError) as e:
            pytest.skip(f"cannot use nftables in the namespace: {e}")

    def rule(self, match: str) -> None:
        _nft(f"add rule inet {TABLE} out tcp dport {self.port} {match} drop\n"
             f"add rule inet {TABLE} out tcp sport {self.port} {match} drop\n")

    def go_dark(self) -> None:
        self.rule("")
        self.dark_since = time.monotonic()

    def light(self) -> None:
        _nft(f"flush chain inet {TABLE} out\n")


@pytest.fixture
def netns():
    with network_namespace():
        yield


@pytest.fixture
def pos(netns):
    server = FakePOS(token=PORTAL_TOKEN).start()
    yield server
    server.stop()


def tally(portal: FakePortal, ids: list[str]) -> tuple[list[str], int]:
    """The answers among `ids` the portal never saw, and how many it saw
    more than once (over all connections)."""
    seen = Counter(m.data.get("requestId") for m in portal.messages()
                   if m.type == "request_response")
    lost = [i for i in ids if seen[i] == 0]
    duplicates = sum(seen[i] - 1 for i in ids if seen[i] > 1)
    return lost, duplicates


def report(case: str, lost: list[str], duplicates: int, gave_up_after: float | None) -> None:
    given = "-" if gave_up_after is None else f"{gave_up_after:.1f}s"
    print(f"\ndark-line case={case} lost={len(lost)} duplicates={duplicates} "
          f"given_up_after={given}")


def wait_all_delivered(portal: FakePortal, ids: list[str]) -> None:
    try:
        wait_until(lambda: not tally(portal, ids)[0], DELIVERY_BOUND,
                   "every answer at the portal")
    except AssertionError:
        pass  # the assertion below says what is missing


def portal_gives_up(portal: FakePortal) -> None:
    """While the line is still dark, the portal gives its side of the dead
    connections up too, as its own limits would during a real outage: what
    the agent's kernel may still retransmit after the line is back then
    finds no socket there, and only what the agent sends again arrives."""

    async def abort_all() -> None:
        for conn in list(portal.connections):
            transport = conn.request.transport
            if not conn.closed and transport is not None:
                transport.abort()

    portal.call(abort_all())
    wait_until(lambda: all(c.closed for c in portal.connections), 10,
               "the portal to close its side")


def back_up(portal: FakePortal, line: "DarkLine") -> None:
    portal_gives_up(portal)
    line.light()


def wait_given_up(agent, line: DarkLine, before: int) -> float:
    """Waits until the agent has given the dark connection up; returns the
    seconds since the line went dark."""
    wait_until(lambda: agent.count_log("Error reading message") > before, GIVE_UP_BOUND,
               "the agent to give the dark connection up")
    return time.monotonic() - line.dark_since


def request(portal: FakePortal, pos: FakePOS, request_id: str, path: str) -> None:
    portal.send_ws({"type": "request", "requestId": request_id,
                    "payload": {"method": "GET", "url": pos.base_url + path}})


def start_connected(agent, portal: FakePortal, proxy_url: str | None = None) -> None:
    sections = agent_config(portal, agent_id=AGENT_ID)
    if proxy_url is not None:
        sections["Portal"]["Proxy"] = proxy_url
    agent.write_config(sections)
    agent.start()
    portal.wait_for_ws("connect", timeout=30)


def answered_in_the_dark(agent, portal, pos, line: DarkLine, ids: list[str]) -> None:
    """The portal asks for `ids`; once the terminal has them all, the line
    goes dark; the terminal answers TERMINAL_DELAY later, into the dark."""
    done_before = agent.count_log("Request proxy completed")
    paths = {f"/api/{i}" for i in ids}
    for i in ids:
        pos.route("GET", f"/api/{i}", Reply(200, {"id": i}, delay=TERMINAL_DELAY))
        request(portal, pos, i, f"/api/{i}")
    wait_until(lambda: len([r for r in pos.recorded() if r.path in paths]) >= len(ids), 10,
               "the terminal to have every request")
    line.go_dark()
    wait_until(lambda: agent.count_log("Request proxy completed") >= done_before + len(ids), 20,
               "the agent to write every answer")


@pytest.mark.parametrize("before", [0, 5], ids=["all-10-in-the-dark", "5-before-5-during"])
def test_answers_written_into_a_dark_line_are_delivered_later(agent, portal, pos, before):
    """`before` answers are delivered while the line is up; the rest are
    written after it went dark. None is lost: the unacknowledged ones are
    queued when the connection is given up, and replayed on the next one."""
    line = DarkLine(portal.port)
    start_connected(agent, portal)
    live = [f"live-{n}" for n in range(before)]
    dark = [f"dark-{n}" for n in range(10 - before)]
    for i in live:
        pos.route("GET", f"/api/{i}", Reply(200, {"id": i}))
        request(portal, pos, i, f"/api/{i}")
    wait_until(lambda: not tally(portal, live)[0], 10, "the live answers")

    answered_in_the_dark(agent, portal, pos, line, dark)
    gave_up = wait_given_up(agent, line, 0)
    back_up(portal, line)
    wait_all_delivered(portal, live + dark)
    lost, duplicates = tally(portal, live + dark)
    report(f"live{before}-dark{len(dark)}", lost, duplicates, gave_up)
    assert lost == [], agent.tail(60)
    # Acknowledged answers are never sent again.
    assert tally(portal, live)[1] == 0, agent.tail(60)
    assert agent.count_log("Requeued unacknowledged answer (requestId=dark-") == len(dark), \
        agent.tail(60)
    # The kernel gives up on data left unacknowledged for 30 s, well before
    # the 40 s idle limit would.
    assert gave_up < 38, agent.tail(60)
    wait_until(lambda: agent.queue_path.read_bytes() == b"", 15, "the queue file emptied")


def queue_line(request_id: str, body: str) -> str:
    return json.dumps({"type": "request_response", "requestId": request_id, "success": True,
                       "payload": {"body": body, "headers": {"Content-Type": "text/plain"},
                                   "status": 200}}, separators=(",", ":")) + "\n"


def test_a_replay_cut_by_a_dark_line_keeps_what_was_not_acknowledged(agent, portal, pos):
    """The queue file holds 20 answers of about 1.5 KiB. The line goes dark
    in the middle of their replay: packets of the connection pass until it
    has carried about five of them, then none does, and no new connection
    gets through. What the portal's TCP did not acknowledge stays in the
    file and is replayed once the line is back."""
    ids = [f"queued-{n:02d}" for n in range(20)]
    agent.queue_path.write_text("".join(queue_line(i, i + "-" + "x" * 1400) for i in ids))
    line = DarkLine(portal.port)
    try:
        # The upgrade and "connect" take well under 2 KiB; five answers more.
        line.rule("ct original bytes > 10000")
        subprocess.run(["sysctl", "-qw", "net.netfilter.nf_conntrack_acct=1"], check=True,
                       capture_output=True)
    except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
        pytest.skip(f"cannot match on connection byte counts: {e}")
    start_connected(agent, portal)
    line.dark_since = time.monotonic()
    # From here on no new connection passes either.
    line.rule("ct state new")
    agent.wait_for_log("Replaying 20 queued messages", timeout=10)
    gave_up = wait_given_up(agent, line, 0)
    back_up(portal, line)
    wait_all_delivered(portal, ids)
    lost, duplicates = tally(portal, ids)
    report("replay20", lost, duplicates, gave_up)
    assert lost == [], agent.tail(60)
    # The cut came inside the replay: some answers went through before it,
    # the others were written into the dark and queued again.
    on_first = {m.data.get("requestId") for m in portal.messages(conn=1)
                if m.type == "request_response"}
    assert 0 < len(on_first) < len(ids), on_first
    assert agent.count_log("Requeued unacknowledged answer (requestId=queued-") > 0, \
        agent.tail(60)
    # In order: what the portal first saw of each answer follows the file.
    first_seen = []
    for m in portal.messages():
        rid = m.data.get("requestId") if m.type == "request_response" else None
        if rid in ids and rid not in first_seen:
            first_seen.append(rid)
    assert first_seen == ids, first_seen
    wait_until(lambda: agent.queue_path.read_bytes() == b"", 15, "the queue file emptied")


def test_a_stop_in_the_dark_queues_what_was_not_acknowledged(agent, portal, pos):
    """SIGTERM while ten answers sit unacknowledged in a dark connection: the
    stop queues them before the process ends, and the next start replays
    them once the line is back."""
    line = DarkLine(portal.port)
    start_connected(agent, portal)
    ids = [f"dark-stop-{n}" for n in range(10)]
    answered_in_the_dark(agent, portal, pos, line, ids)
    time.sleep(0.5)
    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit(30) == 0, agent.tail(60)
    queued = ([json.loads(x)["requestId"] for x in agent.queue_path.read_text().splitlines()]
              if agent.queue_path.exists() else [])
    lost_at_stop = [i for i in ids if i not in queued]
    back_up(portal, line)
    agent.proc = None
    agent.start()
    wait_all_delivered(portal, ids)
    lost, duplicates = tally(portal, ids)
    report("sigterm", lost, duplicates, None)
    assert lost_at_stop == [], agent.tail(60)
    assert queued == ids, queued
    assert lost == [], agent.tail(60)


def test_a_dark_line_to_the_proxy_loses_no_answer(agent, portal, pos, tmp_path):
    """The agent reaches the portal through a CONNECT proxy (tinyproxy), and
    the line between the agent and the proxy goes dark. The acknowledgement
    comes from the proxy, the next TCP hop: what it did not acknowledge is
    queued and replayed through the proxy once the line is back."""
    try:
        proxy = Tinyproxy(tmp_path / "tinyproxy", "shop", "secret", connect_ports=[portal.port])
    except FileNotFoundError as e:
        pytest.skip(str(e))
    proxy.start()
    try:
        line = DarkLine(proxy.port)
        start_connected(agent, portal, proxy.url("shop", "secret"))
        ids = [f"dark-proxy-{n}" for n in range(10)]
        answered_in_the_dark(agent, portal, pos, line, ids)
        gave_up = wait_given_up(agent, line, 0)
        back_up(portal, line)
        wait_all_delivered(portal, ids)
        lost, duplicates = tally(portal, ids)
        report("proxy", lost, duplicates, gave_up)
        assert lost == [], agent.tail(60)
        assert len(portal.connections) >= 2
    finally:
        proxy.stop()
