#!/usr/bin/python3
"""A POS terminal simulator for local development.

Serves a small HTTP API on 127.0.0.1 that looks enough like a POS terminal
for the agent and the development portal:

  GET  /api/status        {"status":"ready"}        (the agent's status check)
  GET  /api/transactions  a list of recent transactions
  POST /api/sale          echoes the JSON body with a new sale id (201)
  GET  /api/receipt       a plain-text receipt
  GET  /api/slow?seconds=N  answers after N seconds (default 3)

Every endpoint wants "Authorization: Bearer <token>" when a token is set
(--token, default "devtoken"); a wrong or missing token gets 401.

    python3 tools/devportal/possim.py --port 3566 --token devtoken
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import sys
import time

from aiohttp import web

TRANSACTIONS = [
    {"id": "tx-1001", "amount": 12.5, "currency": "EUR", "status": "approved"},
    {"id": "tx-1002", "amount": 3.2, "currency": "EUR", "status": "approved"},
    {"id": "tx-1003", "amount": 47.0, "currency": "EUR", "status": "declined"},
]


def log(text: str) -> None:
    print(f"{time.strftime('%H:%M:%S')} [possim] {text}", flush=True)


def make_app(token: str, terminal: str = "SIM-1") -> web.Application:
    sale_ids = itertools.count(1)

    @web.middleware
    async def auth(request: web.Request, handler):
        expected = f"Bearer {token}"
        given = request.headers.get("Authorization")
        if token and given != expected:
            log(f"{request.method} {request.path_qs} -> 401 (Authorization: {given!r})")
            return web.json_response({"error": "unauthorized"}, status=401)
        response = await handler(request)
        log(f"{request.method} {request.path_qs} -> {response.status}")
        return response

    async def status(request: web.Request) -> web.Response:
        return web.json_response({"status": "ready", "terminal": terminal})

    async def transactions(request: web.Request) -> web.Response:
        return web.json_response({"terminal": terminal, "transactions": TRANSACTIONS})

    async def sale(request: web.Request) -> web.Response:
        try:
            body = await request.json()
        except (ValueError, UnicodeDecodeError):
            return web.json_response({"error": "body must be JSON"}, status=400)
        return web.json_response(
            {"id": f"sale-{next(sale_ids)}", "status": "approved", "request": body},
            status=201)

    async def receipt(request: web.Request) -> web.Response:
        text = (f"{terminal}  RECEIPT\n"
                "1 x Coffee        2.80\n"
                "1 x Croissant     1.90\n"
                "TOTAL             4.70 EUR\n")
        return web.Response(text=text, content_type="text/plain")

    async def slow(request: web.Request) -> web.Response:
        try:
            seconds = float(request.query.get("seconds", "3"))
        except ValueError:
            seconds = 3.0
        await asyncio.sleep(min(max(seconds, 0.0), 120.0))
        return web.json_response({"waited": seconds})

    app = web.Application(middlewares=[auth])
    app.router.add_get("/api/status", status)
    app.router.add_get("/api/transactions", transactions)
    app.router.add_post("/api/sale", sale)
    app.router.add_get("/api/receipt", receipt)
    app.router.add_get("/api/slow", slow)
    return app


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description="POS terminal simulator (127.0.0.1 only)")
    parser.add_argument("--port", type=int, default=3566, help="port to listen on (3566)")
    parser.add_argument("--token", default="devtoken",
                        help='bearer token to require; "" accepts any request')
    parser.add_argument("--terminal", default="SIM-1", help="terminal name in answers")
    args = parser.parse_args(argv)
    log(f"POS simulator on http://127.0.0.1:{args.port} (token {args.token!r})")
    web.run_app(make_app(args.token, args.terminal), host="127.0.0.1", port=args.port,
                print=None, access_log=None)
    return 0


if __name__ == "__main__":
    sys.exit(main())
