"""tolvane -check: the configuration as the agent reads it, its problems,
and a connection test of the portal and the POS terminal; it writes
nothing and ends with 0 (ready) or 1 (not ready)."""

from __future__ import annotations

import socket
import subprocess
from pathlib import Path

import pytest

from harness import AGENT_ID, LOOPBACK, REPO_ROOT, agent_config, render_ini
from proxy_harness import Tinyproxy
from test_command_line import can_isolate


def run_check(agent, *args: str, offline: bool = False) -> subprocess.CompletedProcess:
    cmd = [str(agent.binary), "-check", *args]
    if offline and can_isolate():
        # A network namespace of its own with only loopback up: the
        # production portal's name does not even resolve there.
        cmd = ["unshare", "-rn", "sh", "-c", 'ip link set lo up 2>/dev/null; exec "$@"', "sh",
               *cmd]
    return subprocess.run(cmd, cwd=agent.workdir, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=60, start_new_session=True)


def snapshot(directory: Path) -> dict[str, bytes]:
    return {p.name: p.read_bytes() for p in directory.iterdir()
            if p.is_file() and p.name != "tolvane"}


@pytest.mark.parametrize("via_proxy", [False, True], ids=["direct", "through-tinyproxy"])
def test_all_good_reports_ready_and_writes_nothing(agent, tls_portal, pos, tmp_path, via_proxy):
    sections = agent_config(tls_portal, agent_id=AGENT_ID)
    proxy = None
    if via_proxy:
        proxy = Tinyproxy(tmp_path / "tinyproxy", "shop", "pw-123",
                          connect_ports=[tls_portal.port, tls_portal.tls_port]).start()
        sections["Portal"]["Proxy"] = proxy.url("shop", "pw-123")
    try:
        agent.write_config(sections)
        before = snapshot(agent.workdir)
        res = run_check(agent)
        out = res.stdout.decode()
        assert res.returncode == 0, out + res.stderr.decode()
        assert res.stderr == b""
        lines = out.splitlines()
        assert "Problems: none" in lines and lines[-1] == "Result: ready", out
        # Every setting, where it came from; secrets only as set / not set.
        assert f"  URL                = {tls_portal.ws_url}  [file]" in lines, out
        assert "  ReconnectInterval  = 10s  [default]" in lines, out
        assert "  ReconnectJitter    = false  [default]" in lines, out
        assert "  HeartbeatInterval  = 1s  [file]" in lines, out
        assert "  BearerToken = not set  [file]" in lines, out
        assert "  Listen = " + sections["Status"]["Listen"] + "  [file]" in lines, out
        assert "  Name        = Tolvane  [default]" in lines, out
        via = f" through proxy http://shop:***@{LOOPBACK}:{proxy.port}" if proxy else ""
        tests = {line.split()[0] + " " + line.split()[1]: line for line in lines
                 if line.startswith("  portal ") or line.startswith("  POS ")}
        assert tests["portal TCP"].split()[2] == "ok", out
        assert tests["portal TCP"].endswith(f"{tls_portal.ws_url}{via}"), out
        assert tests["portal TLS"].split()[2] == "ok", out
        assert tests["portal REST"].split()[2] == "ok", out
        assert tests["portal REST"].endswith(
            f"GET {tls_portal.api_url}/api/agents/{AGENT_ID}{via}: agent status ASSIGNED"), out
        assert tests["POS status"].split()[2] == "ok", out
        assert f"GET {pos.base_url}/api/status (the portal's terminal): HTTP 200" in out
        assert "pw-123" not in out
        # Nothing written, nothing registered, no WebSocket opened.
        assert snapshot(agent.workdir) == before
        assert [r.route for r in tls_portal.recorded()] == ["details"]
        assert tls_portal.connections == []
        if proxy:
            targets = {t for _, t in proxy.requests()}
            assert targets == {f"{LOOPBACK}:{tls_portal.port}",
                               f"{LOOPBACK}:{tls_portal.tls_port}"}, proxy.log_text()
    finally:
        if proxy:
            proxy.stop()


def taken_port() -> socket.socket:
    s = socket.socket()
    s.bind((LOOPBACK, 0))
    s.listen(1)
    return s


# Each case breaks a good configuration one way and names the line that
# must report it. {api}, {ws}, {listen} and {dir} are filled in.
BROKEN = {
    "unknown-section": (lambda c: c.update({"Portl": {"URL": "x"}}),
                        "[Portl]: unknown section; the agent reads nothing from it"),
    "section-case": (lambda c: c.update({"logging": {"Console": "true"}}),
                     "[logging]: unknown section; the agent reads nothing from it (names are "
                     "case-sensitive: [Logging]?)"),
    "unknown-key": (lambda c: c["Portal"].update({"Colour": "blue"}),
                    "[Portal] Colour: unknown key; the agent ignores it"),
    "key-case": (lambda c: c["POS"].update({"timeout": "5"}),
                 "[POS] timeout: unknown key; the agent ignores it (names are case-sensitive: "
                 "Timeout?)"),
    "duration-unit": (lambda c: c["Portal"].update({"HeartbeatInterval": "45s"}),
                      "[Portal] HeartbeatInterval = 45s: not a whole number of seconds (no unit, "
                      "no blank); the agent uses the default 30s"),
    "number-blank": (lambda c: c["Queue"].update({"MaxSize": "1 000"}),
                     "[Queue] MaxSize = 1 000: not a whole number; the agent uses the default "
                     "1000"),
    "zero-period": (lambda c: c["Portal"].update({"StatusPollInterval": "0"}),
                    "[Portal] StatusPollInterval = 0: a period must be positive; the agent uses "
                    "the default 5s"),
    "flag-word": (lambda c: c["Logging"].update({"DebugPOS": "Y"}),
                  "[Logging] DebugPOS = Y: not a yes/no word (true, false, yes, no, on, off, 1, "
                  "0); the agent uses the default false"),
    "jitter-word": (lambda c: c["Portal"].update({"ReconnectJitter": "sometimes"}),
                    "[Portal] ReconnectJitter = sometimes: not a yes/no word (true, false, yes, "
                    "no, on, off, 1, 0); the agent uses the default false"),
    "api-no-scheme": (lambda c: c["Portal"].update({"APIURL": "{api_hostport}"}),
                      "[Portal] APIURL = {api_hostport}: no scheme (write it as "
                      "https://portal.example.com)"),
    "ws-no-host": (lambda c: c["Portal"].update({"URL": "wss:///ws"}),
                   "[Portal] URL = wss:///ws: no host (write it as wss://portal.example.com/ws)"),
    "ws-as-https": (lambda c: c["Portal"].update({"URL": "https://{api_hostport}/ws"}),
                    "[Portal] URL = https://{api_hostport}/ws: the scheme must be wss or ws, not "
                    "https"),
    "ws-upper-case-no-host": (lambda c: c["Portal"].update({"URL": "WSS:///ws"}),
                              "[Portal] URL = WSS:///ws: no host (write it as "
                              "wss://portal.example.com/ws)"),
    "api-no-slashes": (lambda c: c["Portal"].update({"APIURL": "https:{api_hostport}"}),
                       "[Portal] APIURL = https:{api_hostport}: no scheme (write it as "
                       "https://portal.example.com)"),
    "pos-not-a-url": (lambda c: c["POS"].update({"BaseURL": "http://{api_hostport}/a%zz"}),
                      "[POS] BaseURL = http://{api_hostport}/a%zz: not a URL the agent can read "
                      "(write it as http://192.168.1.50:3566)"),
    "pos-no-scheme": (lambda c: c["POS"].update({"BaseURL": "127.0.0.1:3566"}),
                      "[POS] BaseURL = 127.0.0.1:3566: no scheme (write it as "
                      "http://192.168.1.50:3566)"),
    "proxy-no-port": (lambda c: c["Portal"].update({"Proxy": "http://shop:pw-123@127.0.0.1"}),
                      "[Portal] Proxy: invalid proxy URL \"http://shop:***@127.0.0.1\": no port "
                      "(write it as http://[user:password@]host:port); the agent would not start"),
    "queue-dir": (lambda c: c["Queue"].update({"FilePath": "no/such/dir/queue.jsonl"}),
                  "[Queue] FilePath = no/such/dir/queue.jsonl: the agent could not write its "
                  "queue: directory {dir}/no/such/dir: No such file or directory"),
    "log-dir": (lambda c: c["Logging"].update({"File": "gone/agent.log"}),
                "[Logging] File = gone/agent.log: the agent could not open its log and would not "
                "start: directory gone: No such file or directory"),
    "status-port-taken": (lambda c: c["Status"].update({"Listen": "{taken}"}),
                          "[Status] Listen = {taken}: the status page could not start: "),
}


# A value may hold any byte but a line feed; a control character printed as
# it stands would be acted on by the operator's terminal (an escape sequence
# can clear the screen or rewrite the lines above). -check shows them
# escaped, in the settings and in the problems alike.
@pytest.mark.parametrize("raw, shown", [("\x1b[2J", "\\x1b[2J"), ("\x07", "\\x07"),
                                        ("\x7f", "\\x7f"), ("\x1b]0;x\x07", "\\x1b]0;x\\x07")],
                         ids=["clear-screen", "bell", "delete", "title"])
def test_control_characters_are_shown_escaped(agent, tls_portal, raw, shown):
    sections = agent_config(tls_portal, agent_id=AGENT_ID)
    sections["Service"] = {"Description": f"Agent{raw}desk"}
    sections["Logging"]["DebugPOS"] = f"Y{raw}"
    agent.config_path.write_bytes(render_ini(sections).encode())
    res = run_check(agent)
    out = res.stdout.decode()
    assert res.returncode == 1, out
    assert f"  Description = Agent{shown}desk  [file]" in out.splitlines(), out
    assert f"  - [Logging] DebugPOS = Y{shown}: not a yes/no word" in out, out
    assert not any(c in out for c in "\x1b\x07\x7f\r\t"), repr(out)


@pytest.mark.parametrize("case", list(BROKEN))
def test_broken_configuration_names_its_problem(agent, tls_portal, pos, case):
    change, expected = BROKEN[case]
    holder = taken_port()
    try:
        fill = {"api_hostport": f"{LOOPBACK}:{tls_portal.port}",
                "taken": f"{LOOPBACK}:{holder.getsockname()[1]}",
                "dir": str(agent.workdir)}
        sections = agent_config(tls_portal, agent_id=AGENT_ID)
        change(sections)
        for keys in sections.values():
            for key, value in keys.items():
                keys[key] = value.format(**fill)
        text = render_ini(sections)
        agent.config_path.write_text(text)  # may point nowhere usable: no loopback guard
        before = snapshot(agent.workdir)
        res = run_check(agent)
        out = res.stdout.decode()
        assert res.returncode == 1, out
        problems = [line[4:] for line in out.splitlines() if line.startswith("  - ")]
        wanted = expected.format(**fill)
        assert any(p.startswith(wanted) for p in problems), f"{wanted!r} not in {problems}"
        assert len(problems) == 1, problems
        assert out.splitlines()[-1].startswith("Result: not ready (1 problem, "), out
        assert "pw-123" not in out
        assert snapshot(agent.workdir) == before
        assert agent.config_path.read_text() == text
        assert not (agent.workdir / "no").exists() and not (agent.workdir / "gone").exists()
        assert "register" not in [r.route for r in tls_portal.recorded()]
    finally:
        holder.close()


def test_unreachable_terminal_and_portal_fail_their_tests(agent, tmp_path):
    """No problem in the file, but nothing answers: the tests fail, each
    with its reason."""
    from harness import free_port
    port = free_port()
    sections = agent_config(api_url=f"http://{LOOPBACK}:{port}", ws_url=f"ws://{LOOPBACK}:{port}/ws",
                            agent_id=AGENT_ID, pos_base_url=f"http://{LOOPBACK}:{free_port()}")
    agent.write_config(sections)
    res = run_check(agent)
    out = res.stdout.decode()
    assert res.returncode == 1, out
    assert "Problems: none" in out
    lines = {l.split()[0] + " " + l.split()[1]: l.split()[2] for l in out.splitlines()
             if l.startswith("  portal ") or l.startswith("  POS ")}
    assert lines == {"portal TCP": "FAILED", "portal TLS": "skipped", "portal REST": "FAILED",
                     "POS status": "FAILED"}, out
    assert f"dial tcp {LOOPBACK}:{port}: connection refused" in out
    assert "POS terminal unreachable: " in out
    assert out.splitlines()[-1] == "Result: not ready (0 problems, 3 failed tests)"


def test_sample_configuration_of_a_fresh_install(agent):
    """The sample config as installed: nothing wrong in the file; the
    production portal cannot be reached from this machine's private network
    namespace."""
    if not can_isolate():
        pytest.skip("needs a private network namespace (unshare -rn)")
    sample = (REPO_ROOT / "config.sample.ini").read_text()
    agent.config_path.write_text(sample)
    before = snapshot(agent.workdir)
    res = run_check(agent, offline=True)
    out = res.stdout.decode()
    print(out)
    assert res.returncode == 1
    assert "Problems: none" in out
    assert "  portal REST  skipped" in out and "  POS status   skipped" in out
    assert snapshot(agent.workdir) == before


def test_untrusted_portal_certificate_fails_the_tls_test(agent, tls_portal, monkeypatch):
    monkeypatch.delenv("SSL_CERT_FILE")
    agent.write_config(agent_config(tls_portal, agent_id=AGENT_ID))
    res = run_check(agent)
    out = res.stdout.decode()
    assert res.returncode == 1, out
    tls = next(l for l in out.splitlines() if l.startswith("  portal TLS"))
    assert tls.split()[2] == "FAILED" and "certificate verify failed" in tls, out
    assert out.splitlines()[-1] == "Result: not ready (0 problems, 1 failed test)"
