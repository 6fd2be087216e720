#!/usr/bin/python3
"""A stand-in agent for testing the benchmark's checks: it speaks the agent's
side of the WebSocket protocol and proxies "request" messages to the terminal
the way the agent must, except for one deliberate fault.

    bench_agent_stub.py --fault NAME -config path/to/config.ini

It reads only the [Portal] URL from the configuration, skips registration,
and connects at once with a fixed agent ID.
"""

from __future__ import annotations

import argparse
import asyncio
import configparser
import json

import aiohttp

FAULTS = ("none", "text_as_json", "body_as_text", "drop_one", "truncate_large", "post_fails")


def agent_json(value) -> str:
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def body_value(raw: bytes, fault: str):
    """The answer's "body": the JSON value of a body that is one JSON text,
    else the bytes as a string."""
    text = raw.decode("utf-8", "replace")
    if fault == "body_as_text":
        return text
    try:
        return json.loads(text)
    except ValueError:
        if fault == "text_as_json":
            # A lenient reader that stops after the first value.
            try:
                return json.JSONDecoder().raw_decode(text)[0]
            except ValueError:
                pass
        return text


async def answer(ws, http: aiohttp.ClientSession, msg: dict, fault: str, number: int) -> None:
    p = msg.get("payload") or {}
    method = p.get("method") or "GET"
    if fault == "drop_one" and number == 40:  # in the second scenario
        return
    if fault == "post_fails" and method == "POST":
        await ws.send_str(agent_json({"type": "request_response", "requestId": msg["requestId"],
                                      "success": False, "error": "request failed: refused"}))
        return
    data = None if p.get("body") is None else agent_json(p["body"]).encode()
    headers = dict(p.get("headers") or {})
    if p.get("contentType") and "Content-Type" not in headers:
        headers["Content-Type"] = p["contentType"]
    async with http.request(method, p["url"], data=data, headers=headers) as resp:
        raw = await resp.read()
        status = resp.status
        first: dict[str, str] = {}
        for name, value in resp.headers.items():
            first.setdefault(name, value)
    if fault == "truncate_large":
        raw = raw[:512 * 1024]
    reply = {"type": "request_response", "requestId": msg["requestId"], "success": True,
             "payload": {"status": status, "headers": first, "body": body_value(raw, fault)}}
    await ws.send_str(agent_json(reply))


async def run(url: str, fault: str) -> None:
    tasks = set()
    async with aiohttp.ClientSession(auto_decompress=False) as http:
        async with http.ws_connect(f"{url}?agentId=stub-agent", max_msg_size=0) as ws:
            await ws.send_str(agent_json({"type": "connect", "payload": {
                "version": "1.0.0", "fingerprint": "stub", "hostname": "stub", "os": "linux",
                "arch": "amd64", "posBaseUrl": ""}}))
            number = 0
            async for frame in ws:
                if frame.type != aiohttp.WSMsgType.TEXT:
                    break
                msg = json.loads(frame.data)
                if msg.get("type") == "request":
                    number += 1
                    task = asyncio.create_task(answer(ws, http, msg, fault, number))
                    tasks.add(task)
                    task.add_done_callback(tasks.discard)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--fault", choices=FAULTS, default="none")
    parser.add_argument("-config", required=True)
    args = parser.parse_args()
    config = configparser.ConfigParser(interpolation=None)
    config.read(args.config)
    url = config["Portal"]["URL"]
    if not url.startswith("ws://127.0.0.1:"):
        raise SystemExit(f"refusing a portal that is not on 127.0.0.1: {url}")
    asyncio.run(run(url, args.fault))


if __name__ == "__main__":
    main()
