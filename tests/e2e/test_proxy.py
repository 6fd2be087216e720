"""The portal through an outbound HTTP proxy ([Portal] Proxy).

The REST calls and the WebSocket (wss, TLS end to end through a CONNECT
tunnel, the certificate checked against the test CA) go through the proxy;
the POS terminal is always reached directly. The proxy is Debian's
tinyproxy with BasicAuth, or a scripted one for the refusals tinyproxy
cannot be made to give.
"""

from __future__ import annotations

import base64
import re
import signal
import urllib.request

import pytest

from harness import (AGENT_ID, LOOPBACK, Reply, agent_config, agent_detail, free_port,
                     status_url, wait_until)
from proxy_harness import ScriptedProxy, Tinyproxy

USER = "shop"
PASSWORD = "s3cret-Pw"


@pytest.fixture
def tinyproxy(tmp_path, tls_portal):
    proxy = Tinyproxy(tmp_path / "tinyproxy", USER, PASSWORD,
                      connect_ports=[tls_portal.port, tls_portal.tls_port])
    proxy.start()
    yield proxy
    proxy.stop()


def proxied_config(portal, proxy_url: str, **kwargs) -> dict:
    sections = agent_config(portal, **kwargs)
    sections["Portal"]["Proxy"] = proxy_url
    return sections


def answers(portal, conn: int | None = None) -> dict[str, dict]:
    return {m.data["requestId"]: m.data for m in portal.messages(conn=conn)
            if m.type == "request_response"}


def send_requests(portal, pos, ids: list[str]) -> None:
    conn = portal._current()

    async def send_all() -> None:
        import json
        for rid in ids:
            await conn.ws.send_str(json.dumps({
                "type": "request", "requestId": rid,
                "payload": {"method": "GET", "url": f"{pos.base_url}/api/echo/{rid}"}}))

    portal.call(send_all(), timeout=30)


def test_portal_traffic_goes_through_the_proxy_and_terminal_traffic_never_does(
        agent, tls_portal, pos, tinyproxy):
    portal = tls_portal
    portal.script("details", Reply(200, agent_detail("UNASSIGNED")),
                  Reply(200, agent_detail("UNASSIGNED")))
    for i in range(100):
        pos.route("GET", f"/api/echo/r{i:03d}", Reply(200, f"answer r{i:03d}"))
    sections = proxied_config(portal, tinyproxy.url(USER, PASSWORD))
    agent.write_config(sections)
    agent.start()

    # Registration, the wait for assignment and the wss connection.
    agent.wait_for_log("Registration successful! Agent ID: " + AGENT_ID, timeout=15)
    agent.wait_for_log("Still unassigned...", timeout=15)
    agent.wait_for_log("Agent assigned!", timeout=15)
    portal.wait_for_connection(1, timeout=15)
    portal.wait_for_ws("connect", conn=1, timeout=15)
    assert agent.config_path.read_text().count(AGENT_ID) == 1

    ids = [f"r{i:03d}" for i in range(100)]
    send_requests(portal, pos, ids)
    portal.wait_for_ws_count(1, 1 + 100, timeout=60)
    got = answers(portal, conn=1)
    assert sorted(got) == ids
    for rid in ids:
        assert got[rid]["success"] is True
        assert (got[rid]["payload"]["status"], got[rid]["payload"]["body"]) == (200, f"answer {rid}")

    # The proxy named without its password: in the log and on the status page.
    agent.wait_for_log(f"Portal proxy: http://{USER}:***@{LOOPBACK}:{tinyproxy.port}")
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with direct.open(status_url(sections), timeout=5) as resp:
        page = resp.read().decode()
    row = re.search(r'id="portal-proxy">(.*?)</td>', page)
    assert row and row.group(1) == f"{LOOPBACK}:{tinyproxy.port}", page
    assert PASSWORD not in page

    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit() == 0
    assert PASSWORD not in agent.output()

    # What the proxy saw: tunnels to the portal's two ports only, one per
    # connection the portal accepted; nothing for the terminal.
    requests = tinyproxy.requests()
    assert requests, tinyproxy.log_text()
    assert all(method == "CONNECT" for method, _ in requests), requests
    targets = [target for _, target in requests]
    rest_target = f"{LOOPBACK}:{portal.port}"
    wss_target = f"{LOOPBACK}:{portal.tls_port}"
    assert set(targets) <= {rest_target, wss_target}, targets
    assert targets.count(wss_target) == len(portal.connections) == 1
    assert targets.count(rest_target) == len(set(portal.rest_peers)) >= 1
    assert not any(str(pos.port) in target for target in targets)
    assert len(pos.recorded()) >= 100  # reached directly


def test_proxy_stopped_mid_connection_and_started_again_loses_nothing(
        agent, tls_portal, pos, tinyproxy):
    portal = tls_portal
    pos.route("GET", "/api/slow", Reply(200, "slow answer", delay=1.5))
    agent.write_config(proxied_config(portal, tinyproxy.url(USER, PASSWORD), agent_id=AGENT_ID))
    agent.start()
    portal.wait_for_ws("connect", conn=1, timeout=15)

    portal.send_ws({"type": "request", "requestId": "r-slow",
                    "payload": {"method": "GET", "url": pos.base_url + "/api/slow"}})
    pos.wait_for_request("/api/slow", timeout=10)
    tinyproxy.stop()  # the tunnel is cut while the terminal works
    portal.wait_for_disconnect(1, timeout=10)
    agent.wait_for_log("Queued message (requestId=r-slow, type=request_response)", timeout=10)
    assert "r-slow" not in answers(portal)

    tinyproxy.start()
    portal.wait_for_ws("connect", conn=2, timeout=30)
    replayed = portal.wait_for_ws(lambda m: m.type == "request_response", conn=2, timeout=15)
    assert replayed.data["requestId"] == "r-slow"
    assert replayed.data["payload"]["body"] == "slow answer"
    # The queue drops a delivered answer from its file once the write is done.
    wait_until(lambda: agent.queue_path.read_text() == "", 10, "the queue file emptied")

    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit() == 0
    wss = [t for m, t in tinyproxy.requests() if t == f"{LOOPBACK}:{portal.tls_port}"]
    assert len(wss) == len(portal.connections) == 2


def test_wrong_password_is_a_clear_error(agent, tls_portal, tinyproxy):
    agent.write_config(proxied_config(tls_portal, tinyproxy.url(USER, "wrong-pass")))
    agent.start()
    assert agent.wait_exit(15) == 1
    # Debian's tinyproxy refuses a wrong BasicAuth password with 401.
    expected = (f"Registration failed: failed to contact portal: Post "
                f"\"{tls_portal.api_url}/api/agents/register\": proxy "
                f"http://{USER}:***@{LOOPBACK}:{tinyproxy.port} refused CONNECT to "
                f"{LOOPBACK}:{tls_portal.port}: HTTP 401 Unauthorized")
    assert expected in agent.messages(), agent.tail()
    assert "wrong-pass" not in agent.output()
    assert tls_portal.recorded() == []


@pytest.mark.parametrize("status, text", [
    (407, " refused CONNECT to {wss}: HTTP 407 Proxy Authentication Required"),
    (403, " refused CONNECT to {wss}: HTTP 403 Forbidden"),
    (502, " refused CONNECT to {wss}: HTTP 502 Bad Gateway"),
    (0, ": CONNECT {wss}: timed out after 2s"),
    (b"SSH-2.0-OpenSSH_9.2\r\n\r\n", ': CONNECT {wss}: not an HTTP answer: "SSH-2.0-OpenSSH_9.2"'),
    (b"HTTP/1.1 200 OK\r\n\r\n\x16\x03\x01", ": CONNECT {wss}: the proxy sent data ahead of the portal"),
], ids=["407", "403", "502", "no-answer", "not-http", "data-ahead"])
def test_refused_websocket_tunnel_names_the_proxy_and_its_status(agent, tls_portal, status,
                                                                 text):
    wss = f"{LOOPBACK}:{tls_portal.tls_port}"
    proxy = ScriptedProxy(refuse={tls_portal.tls_port: status})
    try:
        sections = proxied_config(tls_portal, proxy.url(USER, PASSWORD), agent_id=AGENT_ID)
        sections["Portal"]["ConnectionTimeout"] = "2"
        agent.write_config(sections)
        agent.start()
        line = agent.wait_for_log("Connection failed: ", timeout=15)
        named = f"proxy http://{USER}:***@{LOOPBACK}:{proxy.port}"
        assert line == (f"Connection failed: failed to connect to portal: {named}"
                        f"{text.format(wss=wss)}. Retrying in 5s...")
        assert PASSWORD not in agent.output()
        # The REST calls were tunnelled by the same proxy, with the same
        # credentials.
        assert tls_portal.recorded("details")
        expected_auth = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        assert proxy.auth and set(proxy.auth) == {expected_auth}
        assert tls_portal.connections == []
    finally:
        agent.kill()
        proxy.close()


def test_unreachable_proxy_is_named(agent, tls_portal):
    port = free_port()
    agent.write_config(proxied_config(tls_portal, f"http://{USER}:{PASSWORD}@{LOOPBACK}:{port}"))
    agent.start()
    assert agent.wait_exit(15) == 1
    line = agent.wait_for_log("Registration failed: ")
    assert line.startswith(
        f"Registration failed: failed to contact portal: Post "
        f"\"{tls_portal.api_url}/api/agents/register\": proxy "
        f"http://{USER}:***@{LOOPBACK}:{port} unreachable: "), line
    assert PASSWORD not in agent.output()


@pytest.mark.parametrize("value, reason", [
    ("proxy.shop.lan:3128", "no scheme"),
    (f"https://{USER}:{PASSWORD}@127.0.0.1:3128", 'the scheme must be http, not "https"'),
    (f"http://{USER}:{PASSWORD}@127.0.0.1", "no port"),
    ("http://127.0.0.1:3128/proxy.pac", "no path, query or fragment"),
], ids=["no-scheme", "https", "no-port", "path"])
def test_malformed_proxy_is_a_start_up_error(agent, tls_portal, value, reason):
    agent.write_config(proxied_config(tls_portal, value))
    agent.start()
    assert agent.wait_exit(15) == 1
    line = agent.wait_for_log("Invalid portal proxy ([Portal] Proxy): ")
    assert reason in line and "http://[user:password@]host:port" in line, line
    assert PASSWORD not in agent.output()
    assert tls_portal.recorded() == []  # no direct connection instead


def test_proxy_settings_of_the_environment_are_never_used(agent, tls_portal, pos, tinyproxy,
                                                          monkeypatch):
    url = tinyproxy.url(USER, PASSWORD)
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                 "all_proxy"):
        monkeypatch.setenv(name, url)
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    pos.route("GET", "/api/env", Reply(200, "direct"))
    sections = agent_config(tls_portal)  # no [Portal] Proxy
    agent.write_config(sections)
    agent.start()
    tls_portal.wait_for_ws("connect", conn=1, timeout=15)
    tls_portal.send_ws({"type": "request", "requestId": "r-env",
                        "payload": {"method": "GET", "url": pos.base_url + "/api/env"}})
    answer = tls_portal.wait_for_ws(lambda m: m.type == "request_response", timeout=10)
    assert answer.data["payload"]["body"] == "direct"
    assert tinyproxy.requests() == [], tinyproxy.log_text()
    direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with direct.open(status_url(sections), timeout=5) as r:
        page = r.read().decode()
    assert re.search(r'id="portal-proxy">none \(direct\)</td>', page), page
    agent.send_signal(signal.SIGTERM)
    assert agent.wait_exit() == 0


def test_certificate_is_checked_end_to_end_through_the_tunnel(agent, tls_portal, tinyproxy,
                                                             monkeypatch):
    """Without the test CA the portal's certificate is not trusted: the TLS
    handshake through the tunnel fails, as it would directly."""
    monkeypatch.delenv("SSL_CERT_FILE")
    agent.write_config(proxied_config(tls_portal, tinyproxy.url(USER, PASSWORD),
                                      agent_id=AGENT_ID))
    agent.start()
    line = agent.wait_for_log("Connection failed: ", timeout=15)
    assert line.startswith("Connection failed: failed to connect to portal: tls handshake: "
                           "certificate verify failed"), line
    assert tls_portal.connections == []
    assert (("CONNECT", f"{LOOPBACK}:{tls_portal.tls_port}") in tinyproxy.requests())
