"""The two pages a person looks at, in a real browser: the development
portal's page (send a request through the agent, read the answer) and the
agent's status page. Headless Chromium from Debian, driven by Selenium; each
test saves a screenshot under build/test-artifacts/.

The demo set-up is the one scripts/run.sh starts: the POS simulator, the
development portal and the agent, all on 127.0.0.1. The browser is kept on
loopback too: every other host goes to a dead proxy and does not resolve.
"""

from __future__ import annotations

import json
import re
import shutil
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

from harness import REPO_ROOT, AgentProcess, agent_binary, free_port, wait_until

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

TOOLS = REPO_ROOT / "tools" / "devportal"
ARTIFACTS = REPO_ROOT / "build" / "test-artifacts"
TOKEN = "devtoken"
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")

pytestmark = pytest.mark.skipif(CHROMIUM is None or CHROMEDRIVER is None,
                                reason="chromium and chromium-driver are not installed")


def _spawn(log: Path, script: str, *args: str) -> subprocess.Popen:
    return subprocess.Popen([sys.executable, str(TOOLS / script), *args],
                            stdout=open(log, "wb"), stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)


def _listening(port: int) -> bool:
    import socket
    try:
        socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
        return True
    except OSError:
        return False


@pytest.fixture
def demo(tmp_path):
    """POS simulator, development portal and a freshly registering agent."""
    binary = agent_binary()
    if not binary.is_file():
        pytest.skip(f"agent binary not found at {binary}")
    pos_port, portal_port, status_port = free_port(), free_port(), free_port()
    procs = [
        _spawn(tmp_path / "possim.log", "possim.py", "--port", str(pos_port), "--token", TOKEN),
        _spawn(tmp_path / "portal.log", "portal.py", "--port", str(portal_port),
               "--pos-port", str(pos_port), "--pos-token", TOKEN, "--assign-delay", "0.5"),
    ]
    agent = AgentProcess(binary, tmp_path / "agent")
    try:
        for port in (pos_port, portal_port):
            wait_until(lambda: _listening(port), 10, f"port {port}")
        agent.write_config({
            "Portal": {"URL": f"ws://127.0.0.1:{portal_port}/ws",
                       "APIURL": f"http://127.0.0.1:{portal_port}",
                       "HeartbeatInterval": "5", "StatusPollInterval": "1"},
            "Queue": {"FilePath": "queue.jsonl"},
            "Logging": {"Console": "true"},
            "Status": {"Listen": f"127.0.0.1:{status_port}"},
        })
        agent.start()
        agent.wait_for_log("Sent connect message to portal", timeout=20)
        yield {"portal": f"http://127.0.0.1:{portal_port}",
               "status": f"http://127.0.0.1:{status_port}", "agent": agent}
    finally:
        agent.kill()
        for p in procs:
            p.terminate()
            p.wait(5)


@pytest.fixture
def browser():
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    opts = Options()
    opts.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1100,1000", "--no-first-run", "--disable-extensions",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--metrics-recording-only",
                # Nothing but loopback: other hosts neither resolve nor connect.
                "--proxy-server=http://127.0.0.1:9",
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"):
        opts.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=opts)
    driver.set_page_load_timeout(20)
    yield driver
    driver.quit()


def screenshot(driver, name: str) -> Path:
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / name
    driver.save_screenshot(str(path))
    return path


def send_from_portal_page(driver, portal: str, method: str, url: str) -> str:
    driver.get(portal + "/")
    Select(driver.find_element(By.ID, "method")).select_by_visible_text(method)
    field = driver.find_element(By.ID, "url")
    field.clear()
    field.send_keys(url)
    driver.find_element(By.CSS_SELECTOR, "#f button[type=submit]").click()
    out = driver.find_element(By.ID, "out")
    WebDriverWait(driver, 30).until(lambda d: out.text.startswith("HTTP "))
    return out.text


def test_devportal_page_sends_a_request_and_shows_the_answer(demo, browser):
    answer = send_from_portal_page(browser, demo["portal"], "GET", "/api/transactions")
    assert answer.startswith("HTTP 200"), answer
    assert '"status": 200' in answer, answer
    # The agents list is filled in by the page's own script.
    agents = browser.find_element(By.ID, "agents")
    WebDriverWait(browser, 10).until(lambda d: agents.text.strip().startswith("["))
    assert screenshot(browser, "devportal.png").stat().st_size > 0


def test_status_page_shows_the_agent_and_its_requests(demo, browser):
    send_from_portal_page(browser, demo["portal"], "GET", "/api/transactions?limit=5")
    browser.get(demo["status"] + "/")
    assert browser.title == "Tolvane agent"
    connection = browser.find_element(By.ID, "connection")
    assert connection.text.startswith("Connected to the portal since"), connection.text
    # The page's own styles apply under its Content-Security-Policy.
    assert connection.value_of_css_property("background-color") == "rgba(217, 242, 221, 1)"
    # The agent ID, the agent's credential with the portal, is not shown.
    assert browser.find_elements(By.ID, "agent-id") == []
    code = re.search(r"Agent Code: (\S+)", "\n".join(demo["agent"].messages())).group(1)
    assert browser.find_element(By.ID, "agent-code").text == code
    first = browser.find_elements(By.CSS_SELECTOR, "#requests tbody tr")[0]
    cells = [td.text for td in first.find_elements(By.TAG_NAME, "td")]
    assert cells[1:4] == ["GET", "/api/transactions", "200"], cells
    assert cells[5] == "live"

    # The page reloads itself: a request sent meanwhile (here straight to
    # the portal's admin API) shows up without any action in the browser.
    rows_before = len(browser.find_elements(By.CSS_SELECTOR, "#requests tbody tr"))
    req = urllib.request.Request(demo["portal"] + "/admin/send", method="POST",
                                 data=json.dumps({"method": "GET", "url": "/api/receipt",
                                                  "headers": {}}).encode(),
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=30) as res:
        assert res.status == 200
    WebDriverWait(browser, 15).until(
        lambda d: len(d.find_elements(By.CSS_SELECTOR, "#requests tbody tr")) > rows_before)
    newest = browser.find_elements(By.CSS_SELECTOR, "#requests tbody tr")[0].text
    assert "/api/receipt" in newest, newest
    assert screenshot(browser, "status-page.png").stat().st_size > 0
